// The demonstration's canned content: a voice catalogue, the effect voices the program ships,
// devices, community mixes, custom-voice jobs and recordings.
import { defaultMix } from "../lib/mixer.svelte.js";

// [id, name, genre, colour, description]
const AI_VOICES = [
  ["aurora", "Aurora", "Natural", "#ff6f91", "Bright and friendly, a morning-show host."],
  ["juniper", "Juniper", "Fantasy", "#7fe0a8", "Cheerful storyteller from the woods."],
  ["marlowe", "Marlowe", "Heroic", "#e0b15a", "A detective who has seen it all."],
  ["pixie", "Pixie", "Cute", "#c48bff", "Tiny, quick and full of sparkle."],
  ["titan", "Titan", "Cool", "#4ef0ff", "Big metal friend with a warm hum."],
  ["sable", "Sable", "Cool", "#9b7bff", "Low and smoky, for late-night streams."],
  ["bramble", "Bramble", "Fantasy", "#8fc46a", "A hedge wizard with mud on his boots."],
  ["cinder", "Cinder", "Villain", "#ff7a45", "Warm ashes and a cold smile."],
  ["dovetail", "Dovetail", "Natural", "#f4c9a8", "Soft-spoken, calm and close."],
  ["ember", "Ember", "Heroic", "#ff9f4a", "Rallies the team before the boss fight."],
  ["fable", "Fable", "Fantasy", "#b69cff", "Reads bedtime stories to dragons."],
  ["gale", "Gale", "Cool", "#7fd6ff", "Quick words, sharper wit."],
  ["hazel", "Hazel", "Natural", "#c9a36b", "Your neighbour who always has tea on."],
  ["indigo", "Indigo", "Cool", "#6f7dff", "Midnight radio, one caller at a time."],
  ["jasper", "Jasper", "Heroic", "#d98c5f", "A knight who takes his oath seriously."],
  ["kestrel", "Kestrel", "Natural", "#9fd4b0", "Clear and steady, made for tutorials."],
  ["lumen", "Lumen", "Cute", "#ffe37a", "A lantern spirit who giggles a lot."],
  ["mosswick", "Mosswick", "Fantasy", "#7aa36b", "An old tree that finally speaks."],
  ["nova", "Nova", "Cool", "#ff8ad8", "Pop-star energy, stage lights on."],
  ["onyx", "Onyx", "Villain", "#8a8fa8", "Quiet menace in a velvet chair."],
  ["pepper", "Pepper", "Cute", "#ff6b6b", "Loud, proud and very small."],
  ["quill", "Quill", "Natural", "#c6b38e", "A librarian who loves a good pause."],
  ["rook", "Rook", "Villain", "#6b6f80", "Plays chess with your nerves."],
  ["saffron", "Saffron", "Natural", "#ffb347", "Warm, sunny and a little husky."],
  ["thistle", "Thistle", "Cute", "#d9a0ff", "Prickly outside, sweet inside."],
  ["umber", "Umber", "Heroic", "#b5835a", "A desert ranger with few words."],
  ["vesper", "Vesper", "Villain", "#a06bff", "Evening bells and bad intentions."],
  ["wick", "Wick", "Cute", "#ffd27a", "A candle who is afraid of the dark."],
  ["yarrow", "Yarrow", "Fantasy", "#e7e08a", "A healer who hums while she works."],
  ["zephyr", "Zephyr", "Cool", "#9ff0e0", "Breezy, easy, never in a hurry."],
  ["atlas", "Atlas", "Heroic", "#5fa8ff", "Carries the whole raid on his back."],
  ["briar", "Briar", "Villain", "#c45a7a", "Thorns in every compliment."],
  ["calla", "Calla", "Natural", "#f2f2e6", "Gentle and precise, a news reader."],
  ["dusk", "Dusk", "Cool", "#7a6bb5", "Half asleep, fully charming."],
  ["echo", "Echo", "Fantasy", "#8fd0ff", "A nymph who always has the last word."],
  ["flint", "Flint", "Heroic", "#a8a29a", "Gravel voice, heart of gold."],
  ["gossamer", "Gossamer", "Cute", "#ffc4e1", "A fairy on her first day of work."],
  ["harbor", "Harbor", "Natural", "#6fb5c9", "A sea captain telling it straight."],
  ["ivy", "Ivy", "Cute", "#8ee08a", "A sprout with big plans."],
  ["jinx", "Jinx", "Villain", "#ff5cae", "Trouble, giggling in the vents."],
  ["koa", "Koa", "Natural", "#c98f5f", "Laid-back surfer, always stoked."],
  ["lark", "Lark", "Cute", "#ffe9a8", "Sings every sentence a little."],
  ["merit", "Merit", "Heroic", "#ffcf5c", "A coach who believes in you."],
  ["nettle", "Nettle", "Villain", "#9ccf5a", "Sting first, apologise never."],
  ["orrin", "Orrin", "Fantasy", "#b59a7a", "A dwarf who misses his mine."],
  ["pike", "Pike", "Cool", "#5fc9b5", "Cool under pressure, clutch every time."],
  ["quartz", "Quartz", "Fantasy", "#e0e8ff", "A crystal golem with perfect diction."],
  ["rune", "Rune", "Fantasy", "#8a7aff", "Speaks in riddles and reverb."],
];

const PHONE = 12_000_000;
const PITCH = 3_473_280;
const DECODER = 23_000_000;

function hex64(seed) {
  let h = 2166136261;
  let out = "";
  for (let i = 0; out.length < 64; i++) {
    h ^= seed.charCodeAt(i % seed.length) + i;
    h = Math.imul(h, 16777619) >>> 0;
    out += h.toString(16).padStart(8, "0");
  }
  return out.slice(0, 64);
}

export const catalog = {
  version: 1,
  voices: AI_VOICES.map(([id, name, genre, color, description], i) => ({
    id,
    name,
    description,
    color,
    category: "AI",
    genre,
    neural: {
      phone: "phone_step.onnx",
      pitch: "pitch_step.onnx",
      decoder: "decoder_step.onnx",
      target_f0: 110 + ((i * 37) % 180),
      spec: {
        version: 1,
        phone_dim: 32,
        pitch_bins: 240,
        pitch_bins_per_octave: 48,
        bands: 48,
        phone_window: 400,
        pitch_window: 1024,
      },
    },
    files: [
      { name: "phone_step.onnx", size: PHONE, sha256: hex64(`${id}/phone`), encrypted: true },
      { name: "pitch_step.onnx", size: PITCH, sha256: hex64(`${id}/pitch`), encrypted: true },
      { name: "decoder_step.onnx", size: DECODER, sha256: hex64(`${id}/decoder`), encrypted: true },
    ],
  })),
};

// The effect voices as the program ships them.
const shipped = import.meta.glob("../../../../resources/voices/*/voice.json", {
  eager: true,
  import: "default",
});
export const effectVoices = Object.values(shipped)
  .filter((v) => Array.isArray(v.effects))
  .sort((a, b) => a.id.localeCompare(b.id))
  .slice(0, 38)
  .map((v) => ({
    id: v.id,
    name: v.name,
    description: v.description,
    color: v.color,
    category: v.category,
    sample: v.sample ?? null,
    effects: v.effects,
  }));

export const installedVoices = [
  {
    id: "natural",
    name: "Your voice",
    description: "Unchanged. Use it to check your mic.",
    color: "#B8B4F0",
    ai: false,
    hasSample: false,
    category: "AI",
    downloaded: true,
    size: 0,
  },
  {
    id: "titan",
    name: "Titan",
    description: "Big metal friend with a warm hum.",
    color: "#4ef0ff",
    ai: true,
    hasSample: true,
    category: "AI",
    genre: "Cool",
    downloaded: true,
    size: 0,
  },
  {
    id: "aurora",
    name: "Aurora",
    description: "Bright and friendly, a morning-show host.",
    color: "#ff6f91",
    ai: true,
    hasSample: true,
    category: "AI",
    genre: "Natural",
    downloaded: true,
    size: 0,
  },
];

export const devices = {
  inputs: [{ id: "demo-mic", name: "Desk Microphone", is_default: true }],
  outputs: [
    { id: "demo-speakers", name: "Speakers", is_default: true },
    { id: "demo-cable", name: "Brindlecast Output", is_default: false },
  ],
};

const DAY = 86_400_000;
const mixOf = (over) => ({ ...defaultMix, ...over });

// [name, author, base, likes, uses, days old, mix]
const PRESETS = [
  ["Haunted Lighthouse", "Mara K.", "marlowe", 212, 1380, 40, { room: 0.7, echo: 0.4, pitch: -3 }],
  ["Tiny Shopkeeper", "Oskar", "pixie", 188, 960, 12, { pitch: 5, size: 0.8 }],
  ["Ship's Computer", "Lin", "titan", 164, 2210, 70, { robot: 0.6, retro: 0.3 }],
  ["Cave Troll", "Beatriz", "sable", 141, 740, 5, { pitch: -8, size: 1.3, grit: 0.4 }],
  ["Radio Host 1962", "Jonah", "aurora", 120, 530, 22, { retro: 0.7, filter: "radio" }],
  ["Whispering Forest", "Ama", "juniper", 97, 410, 3, { whisper: true, room: 0.4 }],
  ["Arena Announcer", "Teodor", "ember", 83, 350, 31, { crowd: 0.5, echo: 0.3 }],
  ["Wobbly Ghost", "Priya", "lumen", 61, 220, 1, { wobble: 0.6, room: 0.5 }],
  ["Monotone Bot", "Sam R.", "kestrel", 44, 130, 9, { monotone: true, robot: 0.3 }],
];
const baseName = (id) => AI_VOICES.find((v) => v[0] === id)?.[1] ?? id;

export function presets(now) {
  return PRESETS.map(([name, author, base, likes, uses, days, mix], i) => ({
    id: `preset-${i + 1}`,
    name,
    author,
    base,
    baseName: baseName(base),
    color: AI_VOICES.find((v) => v[0] === base)?.[3] ?? "#ff5c7a",
    mix: mixOf(mix),
    likes,
    uses,
    liked: false,
    mine: false,
    picture: "",
    voice: null,
    createdAt: new Date(now - days * DAY).toISOString(),
  }));
}

export const reading =
  "The lighthouse keeper climbed the spiral stairs each evening, counting the steps out loud. " +
  "Some nights the wind answered back; most nights only the gulls did. She never minded.";

const job = (over) => ({
  engine: null,
  description: "",
  takes: 0,
  progress: 0,
  stage: "",
  error: "",
  voiceId: null,
  seconds: 0,
  consent: "I agree that Brindlecast makes a voice from my recordings. Code words: amber, falcon.",
  shared: false,
  ...over,
});

export function jobs() {
  return [
    job({
      id: "job-4",
      kind: "describe",
      name: "Old sea captain",
      color: "#5fa8ff",
      status: "audition",
      takes: 1,
      description: "A gravelly old sea captain who laughs at storms",
    }),
    job({
      id: "job-3",
      kind: "upload",
      engine: "neural",
      name: "Podcast voice",
      color: "#ffb347",
      status: "training",
      progress: 0.42,
      stage: "Learning your voice",
      seconds: 312,
    }),
    job({
      id: "job-2",
      kind: "own",
      name: "Morning me",
      color: "#7fe0a8",
      status: "ready",
      takes: 2,
      voiceId: "my-morning-me",
    }),
    job({ id: "job-1", kind: "own", name: "Late night", color: "#c48bff", status: "audition", takes: 2 }),
  ];
}

export const quota = { used: 2, limit: 5, upload: { min: 60, max: 600 } };

export const ownVoice = {
  id: "my-morning-me",
  name: "Morning me",
  description: "Your own voice, the way it sounds before coffee.",
  color: "#ffb347",
  ai: true,
  hasSample: false,
  category: "AI",
  genre: "Mine",
  downloaded: true,
  size: 0,
};

export function recordings(now) {
  const at = (daysAgo, h, m) => {
    const d = new Date(now - daysAgo * DAY);
    d.setHours(h, m, 0, 0);
    return d;
  };
  const stamp = (d) =>
    `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")} ` +
    `${String(d.getHours()).padStart(2, "0")}-${String(d.getMinutes()).padStart(2, "0")}`;
  return [
    ["Titan", 0, 20, 14, 48.2],
    ["Aurora", 1, 18, 2, 12.9],
    ["Marlowe", 2, 21, 40, 95.4],
    ["Your voice", 4, 9, 15, 7.1],
    ["Robot", 8, 16, 33, 31.6],
  ].map(([voice, days, h, m, seconds]) => {
    const d = at(days, h, m);
    return { name: `${voice} ${stamp(d)}.wav`, seconds, modified: d.getTime() };
  });
}

export const speakLines = {
  text: "Welcome back to the stream, everyone!",
  history: [
    { voice: "titan", text: "Thanks for the follow!" },
    { voice: "aurora", text: "Good morning, chat." },
    { voice: "marlowe", text: "The case is closed. For now." },
    { voice: "pixie", text: "Boop!" },
  ],
};
