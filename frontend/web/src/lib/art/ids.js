// Voices whose portrait and sample line travel with the page; each id has a file under
// public/faces/ (and public/lines/). tools/make-faces.mjs renders the portraits.
export const FACE_IDS = [];
export const LINE_IDS = [];
