// Setting up the virtual microphone: install it, then wait for the sound server to list it.
export const CANCELLED_NOTE =
  "Setup was cancelled, so other apps can't hear Brindlecast yet. Choose Set up virtual mic and approve the prompt whenever you're ready.";
export const FINISHING = "Finishing setup…";

function providerNote(provider) {
  if (provider === "BlackHole") {
    return "Your Mac will ask for your password next. That lets Brindlecast add the free BlackHole microphone so Discord and games can hear your voice.";
  }
  if (provider === "Tessaline") {
    return 'Windows will ask "Do you want to allow this app to make changes?" next. Choose Yes to add the virtual microphone so Discord and games can hear your voice.';
  }
  return "";
}

// deps: call, wait(ms), ui {setBusy, setNote, setCameBack, clearError, getVm, readVm,
// loadDevices, useVmOutput, isRunning, stopVoice, startVoice, track, setReported,
// showCameBack, openGuide}
export async function setUpVirtualMic(deps, { reinstall = false, from = "card" } = {}) {
  const { call, wait, ui } = deps;
  const wasRunning = ui.isRunning();
  ui.setBusy(true);
  ui.setNote("");
  ui.setCameBack(false);
  ui.clearError();
  try {
    if (wasRunning) await ui.stopVoice();
    const provider = ui.getVm()?.provider ?? "";
    const note = providerNote(provider);
    if (note) {
      ui.setNote(note);
      await wait(2500);
    }
    await call("install_virtual_mic", { reinstall, from });
    ui.setNote(FINISHING);
    for (let i = 0; i < 30; i++) {
      const vm = await ui.readVm();
      if (vm?.installed && vm.outputId) {
        await ui.loadDevices();
        ui.useVmOutput(vm.outputId);
        ui.setNote("");
        ui.track("virtual_mic_ready", { provider: vm.provider, reinstall, how: "setup", from });
        ui.setReported();
        if (wasRunning) ui.startVoice();
        if (reinstall) ui.showCameBack();
        else if (from !== "onboarding") ui.openGuide("setup_done");
        return true;
      }
      if (i < 29) await wait(1500);
    }
    const name = ui.getVm()?.provider ?? provider;
    ui.track("virtual_mic_not_found", { provider: name });
    ui.setNote(
      `${name} is installed but hasn't appeared yet. Quit and reopen Brindlecast; if it's still missing, restart your computer.`,
    );
    return false;
  } catch (err) {
    const text = typeof err === "string" ? err : String(err?.message ?? err);
    ui.setNote(/cancelled/i.test(text) ? CANCELLED_NOTE : text);
    return false;
  } finally {
    ui.setBusy(false);
  }
}
