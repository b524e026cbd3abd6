// Ordering of the voice list: the own voice first, then by category, then by name.
export const CATEGORY_ORDER = ["AI", "Pitch", "Monsters", "Robots", "Aliens", "Places", "Radio", "Fun"];

function categoryRank(category) {
  const i = CATEGORY_ORDER.indexOf(category);
  return i < 0 ? CATEGORY_ORDER.length : i;
}

export function sortVoices(list) {
  if (!Array.isArray(list)) return [];
  return list
    .map((v, i) => ({ v, i }))
    .sort((a, b) => {
      const an = a.v.id === "natural";
      const bn = b.v.id === "natural";
      if (an !== bn) return an ? -1 : 1;
      const r = categoryRank(a.v.category) - categoryRank(b.v.category);
      if (r) return r;
      const n = String(a.v.name ?? "").localeCompare(String(b.v.name ?? ""));
      return n || a.i - b.i;
    })
    .map((x) => x.v);
}

// The voices the speak box and the Speak page can use.
export function speakableVoices(voices) {
  return voices
    .filter((v) => v.downloaded && v.id !== "natural")
    .map((v) => {
      const out = { id: v.id, name: v.name, hasSample: !!v.hasSample };
      if (v.picture) out.picture = v.picture;
      return out;
    });
}

// The speak box speaks with the current voice, else the Speak page's voice, else the first one.
export function chooseSpeakBoxVoice(speakable, currentId, speakVoiceId, toApps) {
  const pick =
    speakable.find((v) => v.id === currentId) ?? speakable.find((v) => v.id === speakVoiceId) ?? speakable[0];
  if (!pick) return null;
  const out = { id: pick.id, name: pick.name, hasSample: pick.hasSample };
  if (pick.picture) out.picture = pick.picture;
  out.toApps = !!toApps;
  return out;
}
