// The voice as the page knows it from the engine: on, a start or stop under way, the latest
// statistics, and the window's one error line. The statistics arrive 30 times a second and are
// only ever replaced whole, so they are kept raw: a deep proxy would wrap every record and make
// a signal of each of its 200 history levels on first read.
class Session {
  running = $state(false);
  busy = $state(false);
  stats = $state.raw(null);
  errorLine = $state("");
}
export const session = new Session();

export const errorText = (err) =>
  typeof err === "string" ? err : (err?.message ?? String(err ?? "Something went wrong."));

export function showError(err) {
  session.errorLine = errorText(err);
}
