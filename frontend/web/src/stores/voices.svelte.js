// The voice list as the back end gives it, sorted, with the user's likes and the like counts.
import { callCommand } from "../lib/bridge.js";
import { readLikedVoices, writeLikedVoices } from "../lib/storage.js";
import { sortVoices } from "../lib/voices.js";
import { genreOf } from "../lib/voiceList.js";
import { track } from "../lib/track.js";
import { settings } from "./settings.svelte.js";
import { downloads } from "./downloads.svelte.js";

export const voices = $state({ list: [], liked: readLikedVoices(), likeCounts: {} });

// Loads the list and lets go of stored choices it no longer offers. False when the list
// could not be read.
export async function loadVoices() {
  let list;
  try {
    list = await callCommand("list_voices");
  } catch {
    return false;
  }
  const sorted = sortVoices(list);
  voices.list = sorted;
  if (!sorted.some((v) => v.id === settings.voiceId && v.downloaded)) settings.voiceId = "natural";
  if (
    settings.category !== "Liked" &&
    settings.category !== "All" &&
    !sorted.some((v) => v.category === settings.category)
  ) {
    settings.category = "All";
  }
  if (
    settings.genre !== "All" &&
    !sorted.some((v) => v.ai && v.id !== "natural" && genreOf(v) === settings.genre)
  ) {
    settings.genre = "All";
  }
  return true;
}

export function setLiked(list) {
  voices.liked = list;
  writeLikedVoices(list);
}

export function toggleLike(id) {
  const on = !voices.liked.includes(id);
  setLiked(on ? [...voices.liked, id] : voices.liked.filter((x) => x !== id));
  const counts = voices.likeCounts;
  counts[id] = Math.max(0, (counts[id] ?? 0) + (on ? 1 : -1));
  callCommand("community_call", { method: "POST", path: "/voice-likes", body: { voice: id, on } })
    .then((r) => {
      if (typeof r?.likes === "number") voices.likeCounts[id] = r.likes;
    })
    .catch(() => {});
  track("voice_liked", { voice: id, liked: on });
}

// The current voice, the voice waiting for its download, and the one the stage shows.
class Chosen {
  current = $derived(voices.list.find((v) => v.id === settings.voiceId) ?? voices.list[0] ?? null);
  pending = $derived(
    downloads.pending ? (voices.list.find((v) => v.id === downloads.pending) ?? null) : null,
  );
  shown = $derived(this.pending || this.current);
}

export const chosen = new Chosen();
