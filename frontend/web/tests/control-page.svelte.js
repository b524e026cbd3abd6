// A main window's state for the control bridge, reactive like the shell's own.
export function makePage(over = {}) {
  const s = $state({
    running: false,
    voiceId: "natural",
    volume: 100,
    errorLine: "",
    voices: [
      { id: "natural", name: "Natural", category: "Basic", ai: false, downloaded: true },
      { id: "robot", name: "Robot Arm", category: "Fun", ai: false, downloaded: true },
      { id: "aria", name: "Aria", category: "AI", ai: true, downloaded: false },
    ],
    latencyMs: 41.6,
    ...over,
  });
  const picks = [];
  const page = {
    s,
    picks,
    running: () => s.running,
    voice: () => s.voices.find((v) => v.id === s.voiceId) ?? null,
    voices: () => s.voices,
    volume: () => s.volume,
    setVolume: (v) => (s.volume = v),
    latencyMs: () => s.latencyMs,
    errorLine: () => s.errorLine,
    setError: (t) => (s.errorLine = t),
    pickVoice: async (id) => {
      picks.push(id);
      if (s.voices.find((v) => v.id === id)?.downloaded) s.voiceId = id;
    },
    start: async () => {
      if (s.startFails) s.errorLine = s.startFails;
      else s.running = true;
    },
    stop: async () => (s.running = false),
    devices: () => ({
      inputs: [{ id: "mic1", name: "Desk mic", is_default: true }],
      outputs: [{ id: "spk", name: "Speakers", is_default: false }],
      input: "",
      output: "spk",
    }),
  };
  return page;
}
