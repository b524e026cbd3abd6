// The first launch's questions: why the user came, which voices interest them, and where the
// microphone setting lies in a few programs. Each option has its colour and a line icon (SVG
// path data on a 24-unit grid).
export const REASONS = [
  {
    id: "gaming",
    label: "Gaming",
    hint: "In-game chat with friends",
    color: "#7fb2ff",
    icon: "M6 9h12a3 3 0 0 1 3 3v2a3 3 0 0 1-5 2l-1-1H9l-1 1a3 3 0 0 1-5-2v-2a3 3 0 0 1 3-3zM8 11v3M6.5 12.5h3M16 12h.01M18 13.5h.01",
  },
  {
    id: "discord",
    label: "Discord",
    hint: "Voice channels and calls",
    color: "#9b8cff",
    icon: "M5 7l3-1 1 1.5h6L16 6l3 1 2 9-4 2-1-2H8l-1 2-4-2zM9.5 12h.01M14.5 12h.01",
  },
  {
    id: "streaming",
    label: "Streaming",
    hint: "Twitch, YouTube, VTubing",
    color: "#ff7ab6",
    icon: "M4 6h16v10H4zM9 20h6M12 16v4M10 9l4 2-4 2z",
  },
  {
    id: "videos",
    label: "Videos & TikToks",
    hint: "Voiceovers and skits",
    color: "#ffb057",
    icon: "M4 7h11v10H4zM15 10l5-3v10l-5-3",
  },
  {
    id: "pranks",
    label: "Pranks",
    hint: "Fool your friends",
    color: "#f2c14e",
    icon: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM8 14s1.5 3 4 3 4-3 4-3M9 9.5h.01M15 9.5h.01",
  },
  {
    id: "roleplay",
    label: "Roleplay",
    hint: "Characters and stories",
    color: "#c48bff",
    icon: "M4 5h7v7a3.5 3.5 0 0 1-7 0zM13 9h7v7a3.5 3.5 0 0 1-7 0zM6 8h.01M9 8h.01M15 12h.01M18 12h.01",
  },
  {
    id: "privacy",
    label: "Privacy",
    hint: "Hide my real voice",
    color: "#7fe0a8",
    icon: "M12 3l7 3v5c0 5-3 8-7 10-4-2-7-5-7-10V6zM9.5 12l2 2 3.5-4",
  },
  {
    id: "calls",
    label: "Calls & meetings",
    hint: "Zoom, Teams, Meet",
    color: "#5fd4e8",
    icon: "M6 4l3 1 1 4-2 1a11 11 0 0 0 6 6l1-2 4 1 1 3-2 2C10 20 4 14 4 6z",
  },
  {
    id: "singing",
    label: "Singing",
    hint: "Covers and music",
    color: "#ff8a7a",
    icon: "M9 18V6l10-2v12M9 18a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0zM19 16a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0z",
  },
  {
    id: "curious",
    label: "Just exploring",
    hint: "Seeing what it can do",
    color: "#a7abbb",
    icon: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM15.5 8.5l-2 5-5 2 2-5z",
  },
];

export const INTERESTS = [
  { id: "deep", label: "Deep", hint: "Low and powerful", color: "#7f8cff", icon: "M4 8h16M6 12h12M8 16h8" },
  {
    id: "high",
    label: "High",
    hint: "Light and bright",
    color: "#ffd166",
    icon: "M12 4v3M12 17v3M4 12h3M17 12h3M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z",
  },
  {
    id: "female",
    label: "Female",
    hint: "Women’s voices",
    color: "#ff7ab6",
    icon: "M12 4a5 5 0 1 0 0 10 5 5 0 0 0 0-10zM12 14v7M9 18h6",
  },
  {
    id: "male",
    label: "Male",
    hint: "Men’s voices",
    color: "#5fb8ff",
    icon: "M10 9a5 5 0 1 0 0 10 5 5 0 0 0 0-10zM14 10l6-6M15 4h5v5",
  },
  {
    id: "anime",
    label: "Anime characters",
    hint: "Heroes, idols, cute and cool",
    color: "#ff9ad5",
    icon: "M12 3l2.5 5.5L20 9l-4 4 1 6-5-3-5 3 1-6-4-4 5.5-.5z",
  },
  {
    id: "game",
    label: "Video game characters",
    hint: "Warriors, villains, sidekicks",
    color: "#7fe0a8",
    icon: "M5 19l9-9M14 4l6 6-3 1-4-4zM5 15l4 4",
  },
  {
    id: "cartoon",
    label: "Cartoon characters",
    hint: "Animated and over the top",
    color: "#ffb057",
    icon: "M12 4a8 8 0 1 0 0 16 8 8 0 0 0 0-16zM8 10a1.5 1.5 0 1 0 3 0 1.5 1.5 0 0 0-3 0M13 10a1.5 1.5 0 1 0 3 0 1.5 1.5 0 0 0-3 0M9 15h6",
  },
  {
    id: "movie",
    label: "Movie & TV characters",
    hint: "Narrators, heroes, villains",
    color: "#e0b15a",
    icon: "M4 9h16v10H4zM4 9l3-5 3 5M10 9l3-5 3 5",
  },
  {
    id: "robot",
    label: "Robot",
    hint: "Machines and AI",
    color: "#9fb4c8",
    icon: "M6 8h12v10H6zM12 4v4M9.5 12h.01M14.5 12h.01M9 15.5h6",
  },
  {
    id: "monster",
    label: "Monster",
    hint: "Demons and beasts",
    color: "#ff6b6b",
    icon: "M5 4l3 4h8l3-4v9a7 7 0 0 1-14 0zM9 12h.01M15 12h.01M10 16l2-1 2 1",
  },
  {
    id: "old",
    label: "Old",
    hint: "Wise and weathered",
    color: "#c9a06b",
    icon: "M8 21l1-8M9 13c0-5 2-9 5-9s4 3 3 6l-3 3z",
  },
  {
    id: "kid",
    label: "Kid",
    hint: "Young voices",
    color: "#8ce99a",
    icon: "M12 5a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM6 21a6 6 0 0 1 12 0",
  },
  {
    id: "accent",
    label: "Accents",
    hint: "British, Irish, Southern…",
    color: "#66d9c7",
    icon: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18",
  },
  {
    id: "funny",
    label: "Funny",
    hint: "Silly and goofy",
    color: "#f2c14e",
    icon: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM7 13c1 3 9 3 10 0zM8 9l2 1M16 9l-2 1",
  },
  {
    id: "fantasy",
    label: "Fantasy",
    hint: "Wizards, elves, goblins",
    color: "#b48cff",
    icon: "M12 3l3 8H9zM6 21l3-10h6l3 10zM17 4l1 2 2 1-2 1-1 2-1-2-2-1 2-1z",
  },
  {
    id: "natural",
    label: "Natural",
    hint: "Like a real person",
    color: "#a9cbc5",
    icon: "M5 19c0-9 5-14 14-14 0 9-5 14-14 14zM5 19l8-8",
  },
];

export const APP_GUIDES = [
  {
    id: "discord",
    label: "Discord",
    path: ["User Settings", "Voice & Video", "Input Device"],
    color: "#9b8cff",
    icon: "M5 7l3-1 1 1.5h6L16 6l3 1 2 9-4 2-1-2H8l-1 2-4-2zM9.5 12h.01M14.5 12h.01",
  },
  {
    id: "game",
    label: "A game",
    path: ["Settings", "Audio", "Voice chat", "Input device"],
    color: "#7fb2ff",
    icon: "M6 9h12a3 3 0 0 1 3 3v2a3 3 0 0 1-5 2l-1-1H9l-1 1a3 3 0 0 1-5-2v-2a3 3 0 0 1 3-3zM8 11v3M6.5 12.5h3",
  },
  {
    id: "obs",
    label: "OBS",
    path: ["Sources", "+", "Audio Input Capture", "Device"],
    color: "#a7abbb",
    icon: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 8a2 2 0 1 0 0 4M9 14a2 2 0 1 0 4 0M15 14a2 2 0 1 0-2-3",
  },
  {
    id: "zoom",
    label: "Zoom",
    path: ["Settings", "Audio", "Microphone"],
    color: "#5fb8ff",
    icon: "M3 8h12v8H3zM15 11l6-3v8l-6-3",
  },
  {
    id: "other",
    label: "Something else",
    path: ["Its settings", "Audio or Voice", "Microphone or Input"],
    color: "#7fe0a8",
    icon: "M5 12h.01M12 12h.01M19 12h.01",
  },
];

const SUGGESTED_APP = { discord: "discord", gaming: "game", streaming: "obs", videos: "obs", calls: "zoom" };

export const STEP_NAMES = ["reasons", "interests", "mic"];

// The app whose guide shows: the one tapped, else the one the first fitting reason suggests.
export function shownApp(tapped, reasons) {
  if (tapped) return tapped;
  for (const r of reasons) if (SUGGESTED_APP[r]) return SUGGESTED_APP[r];
  return null;
}

export const METER_BARS = 18;

// The meter: bar i is lit when level × 18 > i; the top bars (i ≥ 14.4) in the warning colour.
export function meterBars(level) {
  const out = [];
  for (let i = 0; i < METER_BARS; i++) out.push({ lit: level * METER_BARS > i, hot: i >= METER_BARS * 0.8 });
  return out;
}

export const smoothLevel = (level, v) => level * 0.5 + Math.sqrt(Math.max(0, Number(v) || 0)) * 0.5;
export const HEARD_ABOVE = 0.05;
// While the microphone step shows, the device list is read again this often, so that a
// microphone plugged in meanwhile appears.
export const DEVICES_EVERY_MS = 2000;
