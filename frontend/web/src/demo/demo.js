// The browser demo replaces the back end with an in-page stand-in; it arrives with its own
// scenarios. Until then an address with ?demo shows the page without a back end.
export async function installDemo() {}
