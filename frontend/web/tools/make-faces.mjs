// Renders the portraits under public/faces/ from the page's own generated art: a 320 x 320
// lossy WebP per id of FACE_IDS. Run with `node tools/make-faces.mjs` after changing the art.
import { mkdirSync, writeFileSync } from "node:fs";
import { FACE_IDS } from "../src/lib/art/ids.js";
import { AVATARS, DRAWN } from "../src/lib/art/tables.js";
import { renderAvatar } from "../src/lib/art/avatar.js";
import { shade } from "../src/lib/art/shade.js";
import { launchBrowser } from "../e2e/chromium.js";

const svgFor = (id) => {
  const a = AVATARS[id];
  if (!a) throw new Error(`no art for ${id}`);
  const bg = a.shirt;
  const inner = DRAWN[id]
    ? `<g transform="scale(0.48)">${DRAWN[id].body}${DRAWN[id].light}</g>`
    : `<rect width="48" height="48" fill="url(#bg)"/>${renderAvatar(a)}`;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="320" viewBox="0 0 48 48">` +
    `<defs><radialGradient id="bg" cx="0.5" cy="0.35" r="0.8"><stop offset="0" stop-color="${shade(bg, 0.55)}"/>` +
    `<stop offset="1" stop-color="${shade(bg, -0.35)}"/></radialGradient></defs>${inner}</svg>`
  );
};

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  mkdirSync("public/faces", { recursive: true });
  for (const id of FACE_IDS) {
    const b64 = await page.evaluate(async (svg) => {
      const img = new Image();
      img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = 320;
      canvas.height = 320;
      canvas.getContext("2d").drawImage(img, 0, 0, 320, 320);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/webp", 0.82));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let s = "";
      for (const b of bytes) s += String.fromCharCode(b);
      return btoa(s);
    }, svgFor(id));
    writeFileSync(`public/faces/${id}.webp`, Buffer.from(b64, "base64"));
    console.log(`faces/${id}.webp`);
  }
} finally {
  await browser.close();
}
