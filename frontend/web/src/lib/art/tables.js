// Art of the catalogue's voices, by voice id.

const CATALOGUE_AVATARS = {
  aurora: { hair: "#f4d06f", style: "long", eyes: "#3a7bd5", eye: "round", mouth: "smile", shirt: "#ff6f91", accent: "#fff3b0", extras: ["sparkle"] },
  juniper: { hair: "#5a8f4e", style: "bob", eyes: "#2f5d3a", eye: "happy", mouth: "grin", shirt: "#f2c14e", accent: "#ff8fa8", extras: ["flower"] },
  marlowe: { hair: "#2b2024", style: "slick", eyes: "#3b2a25", eye: "sleepy", mouth: "flat", shirt: "#37415c", accent: "#c0392b", extras: ["bowtie"] },
  pixie: { hair: "#ff8fd8", style: "twin", eyes: "#9b59ff", eye: "round", mouth: "open", shirt: "#7fe0f0", accent: "#ffe066", extras: ["sparkle", "blush"] },
  titan: { hair: "#6b7a8f", style: "none", eyes: "#4ef0ff", eye: "visor", mouth: "flat", shirt: "#3d4b63", skin: "#c9d3df", accent: "#ffb000", extras: ["antenna", "bolts"], blush: false },
  sable: { hair: "#1d1a2e", style: "messy", eyes: "#b48cff", eye: "wink", mouth: "fang", shirt: "#3a2a55", accent: "#b48cff", extras: ["headphones"] },
  wren: { hair: "#a0522d", style: "short", eyes: "#5b3a1e", eye: "dots", mouth: "smile", shirt: "#7fe0a8", accent: "#f2c14e", extras: ["notes"] },
  orion: { hair: "#e8e3d9", style: "spiky", eyes: "#ffcf4a", eye: "glow", mouth: "grin", shirt: "#223a7a", accent: "#ffd166", extras: ["zap"] },
  bramble: { hair: "#6b4226", style: "messy", eyes: "#3b5b2a", eye: "angry", mouth: "tongue", shirt: "#8d6e4a", skin: "#f1c7a8", accent: "#7a5230", extras: ["beard"] },
  coral: { hair: "#ff7a5c", style: "long", eyes: "#1f7a8c", eye: "swirl", mouth: "o", shirt: "#3ee8c4", accent: "#ffffff", extras: ["wizardhat"] },
};

// Generated avatars of the voices that ship with the program (resources/voices).
export const SHIPPED_AVATARS = {
  alien: { skin: "#9be37a", style: "none", eyes: "#1b1b3a", eye: "round", mouth: "o", shirt: "#7CFC00", accent: "#7CFC00", extras: ["ballantennae"], blush: false },
  android: { skin: "#d8e6ea", hair: "#5EC4C9", style: "slick", eyes: "#5EC4C9", eye: "visor", mouth: "flat", shirt: "#3d5a66", accent: "#5EC4C9", extras: ["bolts", "panel"], blush: false },
  backwards: { hair: "#ff6f91", style: "messy", eyes: "#ff6f91", eye: "swirl", mouth: "wavy", shirt: "#FF6F91", accent: "#ffd166", extras: ["partyhat"] },
  bathroom: { hair: "#4a6b80", style: "short", eye: "happy", mouth: "open", shirt: "#87CEEB", accent: "#87CEEB", extras: ["bubbles", "headband"] },
  canyon: { hair: "#7a4a22", style: "short", eye: "dots", mouth: "o", shirt: "#CD853F", accent: "#a0672e", extras: ["helmet"] },
  cathedral: { hair: "#e8e3d9", style: "long", eye: "sleepy", mouth: "o", shirt: "#CDB38B", accent: "#CDB38B", extras: ["hood", "bell"] },
  cave: { hair: "#3b2a25", style: "messy", eye: "round", mouth: "o", shirt: "#6E6258", accent: "#e3b34f", extras: ["miner"] },
  chipmunk: { skin: "#f3c38f", style: "none", eye: "round", mouth: "grin", shirt: "#E3A04F", accent: "#a8652a", extras: ["mouseears", "blush"] },
  choir: { hair: "#5a3d2b", style: "bob", eye: "happy", mouth: "open", shirt: "#90BE6D", accent: "#f9c74f", extras: ["notes", "bowtie"] },
  deep: { hair: "#1d1a2e", style: "slick", eye: "sleepy", mouth: "flat", shirt: "#3C4A7A", accent: "#2b2024", extras: ["beard"] },
  demon: { skin: "#d9473f", hair: "#2a0f12", style: "spiky", eyes: "#ffcf4a", eye: "glow", mouth: "fang", shirt: "#A3171F", accent: "#ff7a2f", extras: ["flames", "horns"], blush: false },
  dragon: { skin: "#e07a3e", style: "none", eyes: "#ffcf4a", eye: "angry", mouth: "fang", shirt: "#C0461B", accent: "#ffb000", extras: ["wings", "horns", "steam"], blush: false },
  "eight-bit": { hair: "#2b2024", style: "short", mouth: "flat", shirt: "#43AA8B", accent: "#43AA8B", extras: ["pixel"] },
  ghost: { skin: "#eef4fa", style: "none", eye: "dots", mouth: "o", shirt: "#D6E4F0", accent: "#D6E4F0", extras: ["hood", "ghost"], blush: false },
  giant: { skin: "#e9b98f", hair: "#5B4636", style: "messy", eye: "angry", mouth: "grin", shirt: "#5B4636", accent: "#5B4636", extras: ["beard"] },
  glitch: { skin: "#c9d3df", hair: "#33FF99", style: "spiky", eyes: "#33FF99", eye: "visor", mouth: "wavy", shirt: "#1b2030", accent: "#33FF99", extras: ["zap", "bolts"], blush: false },
  gramophone: { hair: "#3b2a25", style: "slick", eye: "sleepy", mouth: "smile", shirt: "#8B5A2B", accent: "#c9a227", extras: ["bowtie", "notes"] },
  helium: { hair: "#9FE3F5", style: "twin", eyes: "#3a7bd5", eye: "round", mouth: "o", shirt: "#9FE3F5", accent: "#ff8fd8", extras: ["sparkle", "blush"] },
  high: { hair: "#F2A7C3", style: "long", eye: "happy", mouth: "open", shirt: "#F2A7C3", accent: "#f2c14e", extras: ["crown"] },
  insect: { skin: "#b5d86a", style: "none", eyes: "#2f5d3a", eye: "glow", mouth: "flat", shirt: "#9ACD32", accent: "#9ACD32", extras: ["bugantennae", "manyeyes"], blush: false },
  "little-one": { hair: "#f4d06f", style: "bob", eye: "round", mouth: "smile", shirt: "#FFD36E", accent: "#ff8fa8", extras: ["blush", "flower"] },
  mainframe: { skin: "#c9d3df", style: "none", eyes: "#4ef0ff", eye: "visor", mouth: "flat", shirt: "#2E6B4F", accent: "#33cc77", extras: ["antenna", "panel", "bolts"], blush: false },
  martian: { skin: "#e08a4e", style: "none", eye: "round", mouth: "o", shirt: "#D2691E", accent: "#ffd166", extras: ["starantennae"], blush: false },
  megaphone: { hair: "#2b2024", style: "short", eye: "angry", mouth: "open", shirt: "#FF4500", accent: "#ffd166", extras: ["headband", "zap"] },
  monotone: { hair: "#8C8C99", style: "slick", eye: "sleepy", mouth: "flat", shirt: "#8C8C99", accent: "#4a4a55", extras: ["tie", "glasses"] },
  monster: { skin: "#7fae5a", hair: "#2f4a1b", style: "messy", eyes: "#ffcf4a", eye: "angry", mouth: "fang", shirt: "#4F7A2E", accent: "#e8e3d9", extras: ["horns"], blush: false },
  ogre: { skin: "#9cb05a", style: "none", eye: "dots", mouth: "tongue", shirt: "#6B8E23", accent: "#8d6e4a", extras: ["bandage"], blush: false },
  "old-radio": { hair: "#e8e3d9", style: "slick", eye: "dots", mouth: "smile", shirt: "#A0522D", accent: "#c9a227", extras: ["headphones"] },
  robot: { skin: "#c9d3df", style: "none", eyes: "#ff5c7a", eye: "visor", mouth: "flat", shirt: "#7A8CA3", accent: "#ffb000", extras: ["antenna", "bolts"], blush: false },
  "sing-song": { hair: "#7a3fa0", style: "long", eye: "happy", mouth: "open", shirt: "#C58BF2", accent: "#C58BF2", extras: ["notes", "sparkle"] },
  stadium: { hair: "#2b2024", style: "short", eye: "happy", mouth: "grin", shirt: "#FF8C00", accent: "#ffffff", extras: ["headband"] },
  starfarer: { hair: "#e8e3d9", style: "short", eyes: "#4ef0ff", eye: "glow", mouth: "smile", shirt: "#4169E1", accent: "#ffd166", extras: ["headset", "moon"] },
  synth: { hair: "#D94CF0", style: "spiky", eyes: "#4ef0ff", eye: "visor", mouth: "smile", shirt: "#2a1d44", accent: "#D94CF0", extras: ["headphones", "zap"] },
  telephone: { hair: "#3b2a25", style: "bob", eye: "round", mouth: "smile", shirt: "#708090", accent: "#ff6f61", extras: ["phone"] },
  "tin-can": { skin: "#d5d8dc", style: "none", eye: "dots", mouth: "o", shirt: "#B5B8BD", accent: "#8c9096", extras: ["helmet", "bolts"], blush: false },
  underwater: { hair: "#1E90FF", style: "long", eyes: "#1E90FF", eye: "swirl", mouth: "o", shirt: "#1E90FF", accent: "#bfe6ff", extras: ["bubbles"] },
  void: { skin: "#2a2a4a", style: "none", eyes: "#b48cff", eye: "glow", mouth: "none", shirt: "#1B1B3A", accent: "#4b3f8c", extras: ["hood", "moon"], blush: false },
  "wah-wah": { hair: "#6b4226", style: "messy", eye: "wink", mouth: "wavy", shirt: "#F3722C", accent: "#ffd166", extras: ["notes"] },
  "walkie-talkie": { hair: "#3b2a25", style: "short", eye: "round", mouth: "flat", shirt: "#556B2F", accent: "#ffb000", extras: ["walkie"] },
  whisper: { hair: "#4b3f8c", style: "long", eye: "sleepy", mouth: "o", shirt: "#B8C0FF", accent: "#B8C0FF", extras: ["moon"] },
  wobble: { hair: "#F9C74F", style: "messy", eyes: "#f3722c", eye: "swirl", mouth: "wavy", shirt: "#F9C74F", accent: "#90BE6D", extras: ["sweat"] },
  zombie: { skin: "#a9c29f", hair: "#3b3b2a", style: "messy", eye: "dots", mouth: "tongue", shirt: "#7D9B76", accent: "#e8e3d9", extras: ["bandage"], blush: false },
};

export const AVATARS = { ...SHIPPED_AVATARS, ...CATALOGUE_AVATARS };

// Hand-drawn portraits in a 100 x 100 space: a body layer, a light layer, and the close-up square.
export const DRAWN = {
  titan: {
    crop: [18, 6, 64],
    body:
      '<rect width="100" height="100" fill="#1c2436"/>' +
      '<path d="M14 100 C14 80 30 72 50 72 C70 72 86 80 86 100 Z" fill="#3d4b63"/>' +
      '<rect x="43" y="62" width="14" height="14" fill="#5c6b84"/>' +
      '<rect x="24" y="20" width="52" height="46" rx="14" fill="#c9d3df"/>' +
      '<rect x="31" y="33" width="38" height="12" rx="6" fill="#1b2030"/>' +
      '<rect x="34" y="36" width="32" height="6" rx="3" fill="#4ef0ff"/>' +
      '<rect x="40" y="52" width="20" height="4" rx="2" fill="#6b7a8f"/>' +
      '<path d="M50 20 L50 8" stroke="#6b7a8f" stroke-width="3"/><circle cx="50" cy="7" r="4.5" fill="#ffb000"/>' +
      '<rect x="17" y="36" width="7" height="12" rx="2" fill="#ffb000"/><rect x="76" y="36" width="7" height="12" rx="2" fill="#ffb000"/>',
    light:
      '<path d="M30 24 Q50 18 70 24 L68 28 Q50 23 32 28 Z" fill="#ffffff" opacity="0.35"/>' +
      '<circle cx="48" cy="6" r="1.5" fill="#fff" opacity="0.8"/>' +
      '<rect x="36" y="37" width="10" height="2" rx="1" fill="#e9feff" opacity="0.9"/>',
  },
};

// Line drawings for a 24 x 24 view box, stroked in the text colour.
export const GLYPHS = {
  natural: '<path d="M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3z"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/>',
  robot: '<rect x="5" y="8" width="14" height="11" rx="3"/><path d="M12 8V4"/><circle cx="12" cy="3.5" r="1"/><path d="M9 13h.01M15 13h.01M9.5 16.5h5"/>',
  chipmunk: '<circle cx="12" cy="13" r="6"/><path d="M7.5 8.5 6 5l3.5 1.5M16.5 8.5 18 5l-3.5 1.5M10 12h.01M14 12h.01M11 15.5h2"/>',
  deep: '<path d="M3 12h2l2-6 3 12 3-14 3 16 2-8h3"/>',
  radio: '<rect x="3" y="8" width="18" height="12" rx="2"/><path d="M7 8 17 3"/><circle cx="15.5" cy="14" r="3"/><path d="M6 12h4M6 15h4"/>',
  cave: '<path d="M3 20c0-9 4-15 9-15s9 6 9 15"/><path d="M8 20c0-4 1.8-7 4-7s4 3 4 7"/>',
  alien: '<path d="M12 3c5 0 8 4 8 8s-4 10-8 10-8-6-8-10 3-8 8-8z"/><path d="M7.5 11.5l3 1.5M16.5 11.5l-3 1.5"/>',
  ghost: '<path d="M5 20V10a7 7 0 0 1 14 0v10l-2.5-2-2.3 2-2.2-2-2.2 2-2.3-2z"/><path d="M9.5 10h.01M14.5 10h.01"/>',
  monster: '<path d="M7 8.5 5 3.5l4 2.5M17 8.5l2-5-4 2.5"/><path d="M5 13a7 7 0 0 1 14 0v2.5a5.5 5.5 0 0 1-5.5 5.5h-3A5.5 5.5 0 0 1 5 15.5z"/><path d="M9.5 12.5h.01M14.5 12.5h.01M9.5 16.5l1.2 1 1.3-1 1.3 1 1.2-1"/>',
  whisper: '<path d="M4 12h9M4 8h12M4 16h6"/><path d="M17 14c2 0 3 1 3 2.5S19 19 17 19"/>',
  megaphone: '<path d="M3 10v4l3 1 11 5V4L6 9z"/><path d="M6 15l1.5 5h3L9 16"/><path d="M20 9v6"/>',
};
