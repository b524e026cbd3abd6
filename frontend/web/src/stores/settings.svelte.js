// The main window's lasting choices (the `settings` key), read once when the page loads. The
// main window stores every change.
import { loadSettings } from "../lib/storage.js";

export const settings = $state(loadSettings());
