// What the Voices screen shows of the voice list: groups, genres, recommendations, cards and the
// bookkeeping of downloads started from the page.
import { CATEGORY_ORDER } from "./voices.js";

export const GENRE_ORDER = ["Mine", "Natural", "Cute", "Heroic", "Cool", "Fantasy", "Other"];

// Genres of catalogue voices whose records carry none, by the id's part before its first "-".
export const BUILTIN_GENRES = {
  aurora: "Natural",
  wren: "Natural",
  sparrow: "Natural",
  coral: "Natural",
  maple: "Natural",
  harbor: "Natural",
  pixie: "Cute",
  bramble: "Cute",
  mochi: "Cute",
  plum: "Cute",
  titan: "Heroic",
  orion: "Heroic",
  marlowe: "Heroic",
  valor: "Heroic",
  sable: "Cool",
  onyx: "Cool",
  vesper: "Cool",
  echo: "Cool",
  juniper: "Fantasy",
  thistle: "Fantasy",
  ember: "Fantasy",
  rune: "Fantasy",
  moth: "Fantasy",
  // The voices that ship with the program.
  bathroom: "Natural",
  canyon: "Natural",
  cathedral: "Natural",
  cave: "Natural",
  stadium: "Natural",
  underwater: "Natural",
  whisper: "Natural",
  monotone: "Natural",
  chipmunk: "Cute",
  helium: "Cute",
  high: "Cute",
  "little-one": "Cute",
  "sing-song": "Cute",
  wobble: "Cute",
  backwards: "Cute",
  "wah-wah": "Cute",
  "eight-bit": "Cute",
  giant: "Heroic",
  deep: "Heroic",
  megaphone: "Heroic",
  choir: "Heroic",
  robot: "Cool",
  android: "Cool",
  synth: "Cool",
  glitch: "Cool",
  mainframe: "Cool",
  "tin-can": "Cool",
  "old-radio": "Cool",
  gramophone: "Cool",
  "walkie-talkie": "Cool",
  telephone: "Cool",
  void: "Cool",
  alien: "Fantasy",
  insect: "Fantasy",
  martian: "Fantasy",
  starfarer: "Fantasy",
  demon: "Fantasy",
  dragon: "Fantasy",
  ghost: "Fantasy",
  monster: "Fantasy",
  ogre: "Fantasy",
  zombie: "Fantasy",
};

const hasGenre = (id) => Object.prototype.hasOwnProperty.call(BUILTIN_GENRES, id);

// The record's own genre, else the table's for the id, else for the part before its first "-".
export function genreOf(voice) {
  if (voice?.genre) return voice.genre;
  const id = String(voice?.id ?? "");
  if (hasGenre(id)) return BUILTIN_GENRES[id];
  const cut = id.indexOf("-");
  const base = cut > 0 ? id.slice(0, cut) : id;
  return hasGenre(base) ? BUILTIN_GENRES[base] : "Other";
}

function genreRank(genre) {
  const i = GENRE_ORDER.indexOf(genre);
  return i < 0 ? GENRE_ORDER.indexOf("Other") : i;
}

function categoryRank(category) {
  const i = CATEGORY_ORDER.indexOf(category);
  return i < 0 ? CATEGORY_ORDER.length : i;
}

const isOwn = (v) => v.id === "natural";

// Group chips: All, Liked (while there are likes or it is open), then the categories present.
export function groupChips(voices, liked, open) {
  const likedSet = new Set(liked);
  const chips = [{ id: "All", label: "All", count: Math.max(0, voices.length - 1) }];
  if (likedSet.size > 0 || open === "Liked") {
    chips.push({ id: "Liked", label: "Liked", count: voices.filter((v) => likedSet.has(v.id)).length });
  }
  const seen = [];
  for (const v of voices) if (!seen.includes(v.category)) seen.push(v.category);
  const ordered = seen
    .map((c, i) => ({ c, i }))
    .sort((a, b) => categoryRank(a.c) - categoryRank(b.c) || a.i - b.i)
    .map((x) => x.c);
  for (const c of ordered) {
    chips.push({
      id: c,
      label: c === "AI" ? "AI voices" : c,
      count: voices.filter((v) => v.category === c && !isOwn(v)).length,
    });
  }
  return chips;
}

// The voices of the open group, reordered by match score while there are interests.
export function groupVoices(voices, group, liked, scores, hasInterests) {
  const likedSet = new Set(liked);
  let list;
  if (group === "All") list = voices.slice();
  else if (group === "Liked") list = voices.filter((v) => likedSet.has(v.id));
  else list = voices.filter((v) => v.category === group || isOwn(v));
  if (!hasInterests) return list;
  return list
    .map((v, i) => ({ v, i }))
    .sort((a, b) => {
      if (isOwn(a.v) !== isOwn(b.v)) return isOwn(a.v) ? -1 : 1;
      return (
        categoryRank(a.v.category) - categoryRank(b.v.category) ||
        (scores[b.v.id] ?? 0) - (scores[a.v.id] ?? 0) ||
        a.i - b.i
      );
    })
    .map((x) => x.v);
}

// Genre tabs of the AI group: shown only with two genres or more.
export function genreTabs(groupList, group) {
  if (group !== "AI") return [];
  const own = groupList.filter((v) => !isOwn(v));
  const genres = [...new Set(own.map(genreOf))].sort(
    (a, b) => genreRank(a) - genreRank(b) || a.localeCompare(b),
  );
  if (genres.length < 2) return [];
  return [
    { id: "All", count: Math.max(0, groupList.length - 1) },
    ...genres.map((g) => ({ id: g, count: own.filter((v) => genreOf(v) === g).length })),
  ];
}

export function recommendations(groupList, group, scores, hasInterests) {
  if (group !== "All" || !hasInterests) return [];
  return groupList
    .filter((v) => !isOwn(v) && (scores[v.id] ?? 0) >= 1)
    .map((v, i) => ({ v, i }))
    .sort((a, b) => (scores[b.v.id] ?? 0) - (scores[a.v.id] ?? 0) || a.i - b.i)
    .slice(0, 6)
    .map((x) => x.v);
}

export function cardsShown(groupList, tabs, genre, recommended) {
  if (tabs.length && genre !== "All") return groupList.filter((v) => isOwn(v) || genreOf(v) === genre);
  if (recommended.length) {
    const rec = new Set(recommended.map((v) => v.id));
    return groupList.filter((v) => !rec.has(v.id));
  }
  return groupList;
}

// --- downloads ---------------------------------------------------------------------------------

export function newDownload(old, voice, now) {
  return { done: old?.done ?? 0, total: voice?.size ?? 0, rate: 0, at: now };
}

// Progress events come at most every 50 ms; the rate is sampled over at least 0.2 s and smoothed.
export function applyProgress(entry, event, now) {
  const next = { ...entry };
  const s = (now - entry.at) / 1000;
  if (s > 0.2) {
    const instant = (event.downloaded - entry.done) / s;
    next.rate = entry.rate === 0 ? instant : 0.7 * entry.rate + 0.3 * instant;
    next.at = now;
    next.done = event.downloaded;
  } else if (event.downloaded >= event.total) {
    next.done = event.downloaded;
  }
  next.total = event.total;
  delete next.retry;
  return next;
}

export function applyRetry(entry, event) {
  return { ...entry, retry: { attempt: event.attempt, of: event.of }, rate: 0 };
}

export function percent(entry) {
  if (!entry || !entry.total) return 0;
  return Math.min(100, Math.floor((entry.done / entry.total) * 100));
}

export function timeLeft(entry) {
  if (!entry || !entry.rate || entry.done >= entry.total) return "";
  const s = Math.ceil((entry.total - entry.done) / entry.rate);
  return s < 60 ? `about ${s} s left` : `about ${Math.ceil(s / 60)} min left`;
}

// A failed download as the page keeps it: {code, message}.
export function downloadFailure(err) {
  if (err && typeof err === "object" && typeof err.code === "string") {
    return { code: err.code, message: String(err.message ?? "") };
  }
  return { code: "unknown", message: typeof err === "string" ? err : String(err?.message ?? err ?? "") };
}

// Sample bytes: WAV when they begin with "RI" (RIFF), else MPEG audio.
export function sampleType(bytes) {
  const b =
    bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes?.buffer ?? bytes ?? []);
  return b.length >= 2 && b[0] === 0x52 && b[1] === 0x49 ? "audio/wav" : "audio/mpeg";
}

// --- likes -------------------------------------------------------------------------------------

// Brings the local likes and the service's together; returns what it learnt, stopping at the
// first failure with what was done before it.
export async function reconcileLikes(call, local, update) {
  const got = await call("community_call", { method: "GET", path: "/voice-likes", body: null });
  const counts = { ...(got?.counts ?? {}) };
  const remote = Array.isArray(got?.liked) ? got.liked.filter((x) => typeof x === "string") : [];
  update({ counts: { ...counts } });
  const missing = local.filter((id) => !remote.includes(id));
  if (missing.length) {
    await call("community_call", { method: "POST", path: "/voice-likes", body: { voices: missing } });
    for (const id of missing) counts[id] = (counts[id] ?? 0) + 1;
    update({ counts: { ...counts } });
  }
  const added = remote.filter((id) => !local.includes(id));
  if (added.length) update({ liked: [...local, ...added] });
}
