// The sound family of the local control API. The Soundboard registers these while it lives;
// until then the bridge asks the main window to mount it.
import {
  ControlError,
  pushControlEvent,
  registerControlCommand,
  requireNumber,
  requireText,
} from "./control.js";
import { controlList, controlRecord, findSound } from "./soundboard.js";

// board: the store of stores/soundboard.svelte.js; running(): the voice is on.
export function registerSoundCommands(board, running) {
  const known = () => board.allSounds();
  const table = {
    "sound.list": async (args) => {
      const query = typeof args.query === "string" ? args.query : "";
      const limit = args.limit === undefined ? 50 : Math.floor(requireNumber(args, "limit", 1, 200));
      await board.catalogReady;
      const s = board.state;
      return controlList({ mine: s.mine, catalog: s.catalog, pinned: s.pinned }, query, limit);
    },
    "sound.play": async (args) => {
      const id = requireText(args, "id");
      await board.catalogReady;
      const sound = findSound(known(), id);
      if (!sound) throw new ControlError("not_found", `No sound "${id}" (see sound.list)`);
      if (!board.isPlaying(sound.id)) {
        const failed = await board.toggle(sound);
        if (failed) throw new ControlError("failed", failed);
        if (board.isPlaying(sound.id)) pushControlEvent("sound_played", { id: sound.id, name: sound.name });
      }
      return { playing: true, sound: controlRecord(sound), throughVoice: !!running() };
    },
    "sound.stop": async (args) => {
      const id = requireText(args, "id");
      await board.catalogReady;
      const sound = findSound(known(), id);
      if (sound && board.isPlaying(sound.id)) board.stop(sound.id);
      return { ok: true };
    },
    "sound.stop_all": async () => {
      await board.catalogReady;
      board.stopAll();
      return { ok: true };
    },
  };
  const offs = Object.entries(table).map(([name, fn]) => registerControlCommand(name, fn));
  return () => {
    for (const off of offs) off();
  };
}
