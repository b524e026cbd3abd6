// The voice as the page knows it from the engine: on, a start or stop under way, the latest
// statistics, and the window's one error line.
export const session = $state({ running: false, busy: false, stats: null, errorLine: "" });

export const errorText = (err) =>
  typeof err === "string" ? err : (err?.message ?? String(err ?? "Something went wrong."));

export function showError(err) {
  session.errorLine = errorText(err);
}
