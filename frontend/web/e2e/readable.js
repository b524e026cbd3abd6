// Checks of what a user sees in a part of the page: text too faint on what is behind it (WCAG 2
// contrast, below 4.5:1) and content that spills out of its box or off the window.

// Every visible text under the selector whose colour, over the backgrounds it is drawn on, is
// below the ratio; disabled controls are left out, as the guideline leaves them out.
export function faintTexts(page, selector, least = 4.5) {
  return page.evaluate(
    ({ selector, least }) => {
      // Computed colours come as rgb()/rgba(), or as color(srgb …) from color-mix().
      const parse = (c) => {
        const m = c.match(/rgba?\(([^)]+)\)/) ?? c.match(/color\(srgb ([^)]+)\)/);
        if (!m) return [0, 0, 0, 0];
        const p = m[1]
          .split(/[\s,/]+/)
          .filter(Boolean)
          .map(Number);
        const k = c.startsWith("color(") ? 255 : 1;
        return [p[0] * k, p[1] * k, p[2] * k, p.length > 3 ? p[3] : 1];
      };
      const over = (top, under) => {
        const a = top[3];
        return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
      };
      const lum = ([r, g, b]) => {
        const ch = (v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        };
        return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
      };
      // The colour behind an element: its ancestors' backgrounds laid over one another.
      const behind = (el) => {
        const chain = [];
        for (let e = el; e; e = e.parentElement) chain.push(e);
        let bg = [255, 255, 255, 1];
        for (const e of chain.reverse()) {
          const c = parse(getComputedStyle(e).backgroundColor);
          if (c[3] > 0) bg = over(c, bg);
        }
        return bg;
      };
      const root = document.querySelector(selector);
      if (!root) return [{ text: `nothing at ${selector}`, ratio: 0 }];
      const out = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.textContent.trim();
        const el = n.parentElement;
        if (!text || !el || el.closest("[disabled], [aria-hidden=true]")) continue;
        const st = getComputedStyle(el);
        const box = el.getBoundingClientRect();
        if (st.visibility === "hidden" || box.width === 0 || box.height === 0) continue;
        let opacity = 1;
        for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
        const bg = behind(el);
        const fg = parse(st.color);
        const seen = over([fg[0], fg[1], fg[2], fg[3] * opacity], bg);
        const [a, b] = [lum(seen), lum(bg)].sort((x, y) => y - x);
        const ratio = (a + 0.05) / (b + 0.05);
        if (ratio < least) out.push({ text: text.slice(0, 40), ratio: Math.round(ratio * 100) / 100 });
      }
      return out;
    },
    { selector, least },
  );
}

// Elements under the selector that reach past the window or are wider than their box shows.
export function overflowing(page, selector) {
  return page.evaluate((selector) => {
    const root = document.querySelector(selector);
    if (!root) return [`nothing at ${selector}`];
    const out = [];
    const { innerWidth: w, innerHeight: h } = window;
    const r = root.getBoundingClientRect();
    if (r.left < 0 || r.top < 0 || r.right > w + 0.5 || r.bottom > h + 0.5)
      out.push("the panel leaves the window");
    for (const el of [root, ...root.querySelectorAll("*")]) {
      const st = getComputedStyle(el);
      const b = el.getBoundingClientRect();
      if (b.width > 0 && (b.left < r.left - 1 || b.right > r.right + 1))
        out.push(`${el.tagName.toLowerCase()}.${el.className} sticks out of the panel`);
      if (st.overflowX === "visible" || el.clientWidth === 0) continue;
      if (el.scrollWidth > el.clientWidth + 1)
        out.push(`${el.tagName.toLowerCase()}.${el.className} scrolls sideways`);
    }
    return out;
  }, selector);
}
