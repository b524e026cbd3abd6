// Service pictures of voices, fetched once per id and version for the page's life.
import { callCommand } from "../bridge.js";
import { facePath, voiceArt } from "./index.js";

const urls = $state({});
// eslint-disable-next-line svelte/prefer-svelte-reactivity -- only the urls are rendered
const requested = new Set();

function objectUrl(bytes) {
  const blob = bytes instanceof Blob ? bytes : new Blob([bytes]);
  return URL.createObjectURL(blob);
}

export function pictureUrl(id, version, shared) {
  if (!version) return null;
  const key = `${id}:${version}`;
  if (!requested.has(key)) {
    requested.add(key);
    callCommand("voice_picture", { voiceId: id, version, shared: shared ?? null })
      .then((bytes) => {
        urls[key] = objectUrl(bytes);
      })
      .catch(() => {});
  }
  return urls[key] ?? null;
}

export function voicePortrait(voice) {
  if (!voice) return null;
  if (voice.picture) {
    const url = pictureUrl(voice.id, voice.picture, voice.shared);
    if (url) return { img: url };
  }
  const face = facePath(voice.id);
  if (face) return { img: face };
  const svg = voiceArt(voice);
  return svg ? { svg } : null;
}

export { shrinkPicture } from "./shrink.js";
