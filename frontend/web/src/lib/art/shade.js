// Derived tones of one colour: t < 0 darkens toward black, t > 0 lightens toward white.
export function shade(hex, t) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(hex));
  if (!m) return hex;
  const n = Number.parseInt(m[1], 16);
  const out = [16, 8, 0].map((s) => {
    const c = (n >> s) & 255;
    const v = t < 0 ? c * (1 + t) : c + (255 - c) * t;
    return Math.min(255, Math.max(0, Math.round(v)))
      .toString(16)
      .padStart(2, "0");
  });
  return "#" + out.join("");
}
