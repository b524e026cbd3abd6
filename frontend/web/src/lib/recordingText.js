// How recordings are named and shown: the label's time stamp, names, lengths, days.
const two = (n) => String(n).padStart(2, "0");

export function labelStamp(d = new Date()) {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}.${two(d.getMinutes())}.${two(d.getSeconds())}`;
}

export function elapsedText(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// --- how a recording is shown ------------------------------------------------------------------

// The label's date and time at the end of a file name, with the number a second take of the
// same second gets; at the very start of the name it is the whole name.
const STAMP = /(^|\s+)\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}(\s*\(\d+\))?$/;

export function displayName(file) {
  const base = String(file ?? "").replace(/\.wav$/i, "");
  return base.replace(STAMP, "").trim() || "Recording";
}

// Whole seconds, at least one, as m:ss.
export const lengthText = (seconds) => elapsedText(Math.max(1, Math.round(Number(seconds) || 0)));

const sameDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export const timeText = (ms) => new Date(ms).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });

export function dateOrTimeText(ms, now = new Date()) {
  const d = new Date(ms);
  return sameDay(d, now) ? timeText(ms) : d.toLocaleDateString([], { month: "short", day: "numeric" });
}

export function dayHeading(ms, now = new Date()) {
  const d = new Date(ms);
  if (sameDay(d, now)) return "Today";
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  if (sameDay(d, y)) return "Yesterday";
  const opts = { weekday: "short", month: "short", day: "numeric" };
  if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString([], opts);
}

// Runs of the list (newest first) that fall on one local day.
export function groupByDay(list, now = new Date()) {
  const groups = [];
  let last = null;
  for (const rec of list) {
    const d = new Date(rec.modified);
    if (!last || !sameDay(d, last)) groups.push({ heading: dayHeading(rec.modified, now), items: [] });
    groups.at(-1).items.push(rec);
    last = d;
  }
  return groups;
}

export function totalsText(list) {
  const n = list.length;
  const sum = list.reduce((a, r) => a + (Number(r.seconds) || 0), 0);
  return `${n} ${n === 1 ? "recording" : "recordings"} · ${lengthText(sum)}`;
}
