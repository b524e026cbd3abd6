// How Add a sound lists a recording: its name without the label's date and time, when it was
// made and how long it is.
const STAMP = /(^|\s+)\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}(\s*\(\d+\))?$/;

export function recordingName(file) {
  return (
    String(file ?? "")
      .replace(/\.wav$/i, "")
      .replace(STAMP, "")
      .trim() || "Recording"
  );
}

export function recordingLength(seconds) {
  const s = Math.max(1, Math.round(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function recordingWhen(ms, now = new Date()) {
  const d = new Date(ms);
  const today =
    d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today
    ? d.toLocaleTimeString([], { hour: "numeric", minute: "2-digit" })
    : d.toLocaleDateString([], { month: "short", day: "numeric" });
}
