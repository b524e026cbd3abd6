// Session replay comes with its own recorder; until then nothing is recorded and notes go
// nowhere.
export function startReplay() {}

export function replayNote(_name, _data) {}
