// One keyboard rule for every dialog and the welcome: while one is open, the rest of the page
// is inert (no Tab stop, no click, no key lands there), focus starts inside it and Tab wraps
// within it, Escape goes to the top one only, and focus goes back to what opened it.

const FOCUSABLE =
  "a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled])," +
  ' textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

const stack = [];
let madeInert = [];
let watcher = null;
// The opener of a dialog that just closed, for the one that replaces it in the same update
// (Settings hands over to the guide or to Feedback).
let handoff = null;

export function modalOpen() {
  return stack.length > 0;
}

function usable(el) {
  return !el.closest("[inert]") && el.getClientRects().length > 0;
}

export function focusablesIn(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(usable);
}

// Every sibling of the top modal and of each of its ancestors up to the body.
function shutAround(node) {
  const made = [];
  for (let el = node; el.parentElement && el !== document.body; el = el.parentElement) {
    for (const sib of el.parentElement.children) {
      if (sib === el || sib.inert || sib.tagName === "SCRIPT" || sib.tagName === "STYLE") continue;
      sib.inert = true;
      made.push(sib);
    }
  }
  return made;
}

function apply() {
  for (const el of madeInert) el.inert = false;
  madeInert = [];
  watcher?.disconnect();
  const top = stack.at(-1);
  if (!top) return;
  madeInert = shutAround(top.node);
  // What appears beside it later (a card, a toast) is covered too.
  watcher ??= new MutationObserver(() => apply());
  for (let el = top.node; el.parentElement && el !== document.body; el = el.parentElement) {
    watcher.observe(el.parentElement, { childList: true });
  }
}

function focusInside(node) {
  if (node.contains(document.activeElement) && document.activeElement !== node) return;
  const first = node.querySelector("[autofocus]") ?? focusablesIn(node)[0] ?? node;
  first.focus({ preventScroll: true });
}

function onKey(event) {
  const top = stack.at(-1);
  if (!top || event.defaultPrevented) return;
  if (event.key === "Tab") {
    const list = focusablesIn(top.node);
    if (!list.length) {
      event.preventDefault();
      top.node.focus({ preventScroll: true });
      return;
    }
    const at = list.indexOf(document.activeElement);
    if (event.shiftKey && at <= 0) {
      event.preventDefault();
      list.at(-1).focus();
    } else if (!event.shiftKey && (at === -1 || at === list.length - 1)) {
      event.preventDefault();
      list[0].focus();
    }
  } else if (event.key === "Escape" && top.options.onescape) {
    if (top.options.onescape(event) === false) return;
    event.preventDefault();
    event.stopPropagation();
  }
}

// Focus that reaches the page outside the top modal (the body, once a focused control inside
// went away) is brought back in.
function onFocus(event) {
  const top = stack.at(-1);
  if (top && !top.node.contains(event.target)) focusInside(top.node);
}

function opened() {
  const a = document.activeElement;
  if (a && a !== document.body && a.isConnected) return a;
  return handoff?.isConnected ? handoff : null;
}

// Svelte attachment: `{@attach modal({ onescape })}`. `onescape` answers false to leave the key
// alone.
export function modal(options = {}) {
  return (node) => {
    const entry = { node, options, opener: opened() };
    if (!stack.length) {
      window.addEventListener("keydown", onKey);
      window.addEventListener("focusin", onFocus);
    }
    stack.push(entry);
    if (!node.hasAttribute("tabindex")) node.tabIndex = -1;
    apply();
    focusInside(node);
    // Children that a component renders after its first frame (a list that loads) may hold the
    // first control: try again once they are there.
    requestAnimationFrame(() => {
      if (stack.at(-1) === entry) focusInside(node);
    });
    return () => {
      const i = stack.indexOf(entry);
      if (i >= 0) stack.splice(i, 1);
      const wasTop = i === stack.length;
      apply();
      if (!stack.length) {
        window.removeEventListener("keydown", onKey);
        window.removeEventListener("focusin", onFocus);
        watcher?.disconnect();
      }
      if (!wasTop) return;
      handoff = entry.opener;
      queueMicrotask(() => (handoff = null));
      const top = stack.at(-1);
      if (entry.opener?.isConnected && usable(entry.opener)) entry.opener.focus({ preventScroll: true });
      else if (top) focusInside(top.node);
    };
  };
}

// Svelte attachment for a pop-over that is no modal: when it closes with the focus inside it or
// nowhere, the focus goes back to what opened it.
export function returnsFocus(node) {
  const opener = document.activeElement !== document.body ? document.activeElement : null;
  return () => {
    const a = document.activeElement;
    const lost = !a || a === document.body || node.contains(a) || !a.isConnected;
    if (lost && opener?.isConnected && usable(opener)) opener.focus({ preventScroll: true });
  };
}
