// Service pictures of voices, fetched once per id and version for the page's life.
import { callCommand } from "../bridge.js";
import { avatarArt, facePath } from "./index.js";

const urls = $state({});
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
  const svg = avatarArt(voice.id);
  return svg ? { svg } : null;
}

function decode(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => resolve({ img, url });
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error("decode"));
    };
    img.src = url;
  });
}

export async function shrinkPicture(file, size = 256) {
  let decoded;
  try {
    decoded = await decode(file);
  } catch {
    throw "That file couldn't be opened as a picture. Try a JPEG or PNG.";
  }
  const { img, url } = decoded;
  try {
    const w = img.naturalWidth;
    const h = img.naturalHeight;
    const side = Math.min(w, h);
    if (!side) throw "That file couldn't be opened as a picture. Try a JPEG or PNG.";
    const canvas = document.createElement("canvas");
    canvas.width = size;
    canvas.height = size;
    const ctx = canvas.getContext("2d");
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(img, (w - side) / 2, (h - side) / 2, side, side, 0, 0, size, size);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.88));
    if (!blob || !blob.size) throw "That picture couldn't be made smaller.";
    return new Uint8Array(await blob.arrayBuffer());
  } finally {
    URL.revokeObjectURL(url);
  }
}
