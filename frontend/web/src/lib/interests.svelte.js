// The onboarding answers and how well a voice matches them.
import { readInterests, writeInterests } from "./storage.js";

const PATTERNS = {
  deep: /\bdeep|\blow\b|bass|baritone|giant|ogre|booming/i,
  high: /\bhigh|squeak|bright|tiny|chipmunk/i,
  female: /\b(woman|women|girl|she|her|female|lady)\b/i,
  male: /\b(man|men|guy|he|his|male|boy)\b/i,
  anime: /anime|cute|idol/i,
  game: /game|hero|villain|warrior|knight|masked|soldier|arcade/i,
  cartoon: /cartoon|silly|goofy|squeak|chipmunk|fun\b/i,
  movie: /narrat|trailer|announc|villain|hero|deep/i,
  robot: /robot|machine|android|synth|metal/i,
  monster: /monster|demon|beast|ogre|goblin|creature|abyss|legion/i,
  old: /\bold|elder|grand|aged|wizard/i,
  kid: /\bkid|child|young|little|teen/i,
  accent: /accent|british|irish|scottish|southern|australian|cockney/i,
  funny: /funny|silly|goofy|cartoon|squeak|chipmunk|fun\b/i,
  fantasy: /wizard|elf|goblin|fantasy|dragon|witch|ogre/i,
  natural: /natural|warm|clear|calm|friendly|everyday/i,
};

const IMPLIED = {
  pranks: ["funny", "cartoon"],
  roleplay: ["fantasy", "game"],
  streaming: ["anime", "game"],
  gaming: ["game", "monster"],
  privacy: ["natural"],
  calls: ["natural"],
  videos: ["movie", "funny"],
};

export const interestsState = $state(readInterests());

export function saveInterests({ reasons, wanted }) {
  interestsState.reasons = [...reasons];
  interestsState.wanted = [...wanted];
  writeInterests({ reasons: [...reasons], wanted: [...wanted] });
}

export function hasInterests(i = interestsState) {
  return i.reasons.length > 0 || i.wanted.length > 0;
}

export function voiceMatchScore(voice, i = interestsState) {
  const text = `${voice.category ?? ""} ${voice.genre ?? ""} ${voice.name ?? ""} ${voice.description ?? ""}`;
  const hit = (id) => PATTERNS[id]?.test(text) ?? false;
  let score = 0;
  for (const id of i.wanted) if (hit(id)) score += 1;
  const implied = [];
  for (const r of i.reasons)
    for (const id of IMPLIED[r] ?? []) if (!implied.includes(id) && !i.wanted.includes(id)) implied.push(id);
  for (const id of implied) if (hit(id)) score += 0.5;
  return score;
}
