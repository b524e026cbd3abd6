// Usage events: sent without waiting, failures ignored.
import { callCommand } from "./bridge.js";

export const track = (event, props) => callCommand("track_event", { event, props }).catch(() => {});
