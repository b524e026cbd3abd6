// The level trace's geometry: 96 slots, newest at the right.
export const SLOTS = 96;

export const shownLevel = (v) => Math.min(1, 1.25 * Math.sqrt(Math.max(0, Number(v) || 0)));

// Levels per slot; the output history decides the offset for both lists.
export function traceSlots(input, output) {
  const g = SLOTS - output.length;
  const at = (list, e) => (e < g ? 0 : (list[e - g] ?? 0));
  const slots = [];
  for (let e = 0; e < SLOTS; e++)
    slots.push({ input: shownLevel(at(input, e)), output: shownLevel(at(output, e)) });
  return slots;
}

export function drawTrace(ctx, W, H, { input, output, color, running, line, muted }) {
  ctx.clearRect(0, 0, W, H);
  const m = H / 2;
  const w = W / SLOTS;
  const b = Math.max(2, 0.56 * w);
  const bar = (x, h, fill, alpha) => {
    ctx.globalAlpha = alpha;
    ctx.fillStyle = fill;
    ctx.beginPath();
    if (typeof ctx.roundRect === "function") ctx.roundRect(x - b / 2, m - h / 2, b, h, b / 2);
    else ctx.rect(x - b / 2, m - h / 2, b, h);
    ctx.fill();
  };
  if (!running) {
    for (let e = 0; e < SLOTS; e++) bar(e * w + w / 2, 2, line, 1);
    ctx.globalAlpha = 1;
    return;
  }
  const slots = traceSlots(input, output);
  ctx.globalAlpha = 0.16;
  ctx.fillStyle = muted;
  ctx.beginPath();
  ctx.moveTo(0, m);
  for (let e = 0; e < SLOTS; e++) ctx.lineTo(e * w + w / 2, m - slots[e].input * (m - 6));
  ctx.lineTo(W, m);
  for (let e = SLOTS - 1; e >= 0; e--) ctx.lineTo(e * w + w / 2, m + slots[e].input * (m - 6));
  ctx.closePath();
  ctx.fill();
  for (let e = 0; e < SLOTS; e++) {
    bar(e * w + w / 2, Math.max(2, slots[e].output * (H - 12)), color, 0.35 + (0.65 * e) / SLOTS);
  }
  ctx.globalAlpha = 1;
}
