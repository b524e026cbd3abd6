import { beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, reject } from "./fake-shell.js";
import { checkForUpdate, installUpdate, updateState } from "../src/stores/update.svelte.js";

const UPDATE = { version: "0.2.0", current: "0.1.56", notes: "", date: "2026-12-01" };

beforeEach(() => {
  Object.assign(updateState, {
    info: null,
    checking: false,
    upToDate: false,
    installing: false,
    progress: null,
    error: "",
    dismissed: false,
  });
});

describe("update checks", () => {
  it.each([
    // manual, answer, then: info, upToDate, error, dismissed (it starts dismissed)
    [false, UPDATE, UPDATE, false, "", true],
    [true, UPDATE, UPDATE, false, "", false],
    [false, null, null, false, "", true],
    [true, null, null, true, "", false],
    [false, reject("offline"), null, false, "", true],
    [true, reject("offline"), null, false, "offline", true],
  ])("manual %s answered %j", async (manual, answer, info, upToDate, error, dismissed) => {
    installFakeShell({ answers: { check_update: answer } });
    updateState.dismissed = true;
    await checkForUpdate(manual);
    expect(updateState).toMatchObject({ info, upToDate, error, dismissed, checking: false });
  });
});

describe("installing", () => {
  it("follows the download and forgets the update when it fails", async () => {
    let fail;
    const shell = installFakeShell({
      answers: { install_update: () => new Promise((_, r) => (fail = r)) },
    });
    updateState.info = UPDATE;
    const done = installUpdate();
    await expect.poll(() => shell.commands("install_update").length).toBe(1);
    expect(updateState).toMatchObject({ installing: true, progress: 0 });
    shell.dispatch("update_progress", null, { downloaded: 30, total: 120 });
    expect(updateState.progress).toBe(0.25);
    shell.dispatch("update_progress", null, { downloaded: 60, total: null });
    expect(updateState.progress).toBe(null);
    fail("The update didn't install: disk full");
    await done;
    expect(updateState).toMatchObject({
      installing: false,
      info: null,
      error: "The update didn't install: disk full",
    });
    // the progress listener is gone with the installation
    expect(shell.listeners.size).toBe(0);
  });
});
