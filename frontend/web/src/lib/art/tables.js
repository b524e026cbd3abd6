// Art of the catalogue's voices, by voice id.

export const AVATARS = {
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
  monster: '<path d="M5 20V10a7 7 0 0 1 14 0v10l-2.5-2-2.3 2-2.2-2-2.2 2-2.3-2z"/><path d="M9.5 10h.01M14.5 10h.01"/>',
  whisper: '<path d="M4 12h9M4 8h12M4 16h6"/><path d="M17 14c2 0 3 1 3 2.5S19 19 17 19"/>',
  megaphone: '<path d="M3 10v4l3 1 11 5V4L6 9z"/><path d="M6 15l1.5 5h3L9 16"/><path d="M20 9v6"/>',
};
