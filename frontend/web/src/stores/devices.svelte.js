// The audio devices, the virtual microphone, and where the voice goes with the choices made.
import { callCommand } from "../lib/bridge.js";
import {
  autoOutput,
  goesToApps,
  hearCandidates,
  hearDevice,
  hearDeviceName,
  hearIsSpeakers,
  isHearing,
  keepListed,
  micLabel,
  offerDue,
  outputIsSpeakers,
  outputName,
  vmLost,
} from "../lib/devices.js";
import { isMac } from "../lib/live.js";
import { readFlag } from "../lib/storage.js";
import { settings } from "./settings.svelte.js";
import { session, showError } from "./session.svelte.js";

export const devices = $state({
  inputs: [],
  outputs: [],
  vm: null,
  vmBusy: false,
  vmNote: "",
  vmCameBack: false,
  vmReported: readFlag("vmReported"),
  vmCheckedAt: 0,
});

// The virtual mic's output while the voice is off and the user picked none.
export function applyAutoOutput() {
  const id = autoOutput(settings, session.running, devices.vm, devices.outputs);
  if (id) settings.outputId = id;
}

async function readDevices() {
  try {
    const d = await callCommand("list_devices");
    devices.inputs = Array.isArray(d?.inputs) ? d.inputs : [];
    devices.outputs = Array.isArray(d?.outputs) ? d.outputs : [];
    Object.assign(settings, keepListed(settings, devices.inputs, devices.outputs));
    applyAutoOutput();
  } catch (err) {
    showError(err);
  }
}

// One reload at a time: hovering over a list and focusing it both ask for one. A caller that
// comes while one runs gets a reload that starts after it, since the one running may have read
// the lists before the change that made this caller ask (a device that just went away).
let loading = null;
let next = null;
export function loadDevices() {
  if (!loading) {
    loading = readDevices().finally(() => (loading = null));
    return loading;
  }
  next ??= loading.then(() => {
    next = null;
    return loadDevices();
  });
  return next;
}

export async function readVm() {
  devices.vmCheckedAt = Date.now();
  try {
    devices.vm = await callCommand("virtual_mic_status");
  } catch {
    devices.vm = null;
  }
  applyAutoOutput();
  return devices.vm;
}

export function useVmOutput(id) {
  settings.outputId = id;
  settings.outputPicked = true;
}

// Where the voice goes, worked out from the lists and the choices.
class Routing {
  micLabel = $derived(micLabel(devices.inputs, settings.inputId));
  outName = $derived(outputName(devices.outputs, settings.outputId));
  speakers = $derived(outputIsSpeakers(this.outName));
  toApps = $derived(goesToApps(devices.vm, settings.outputId, this.outName));
  hearList = $derived(hearCandidates(devices.outputs, devices.vm));
  hearDev = $derived(hearDevice(this.hearList, settings.hearDeviceId, this.micLabel));
  hearName = $derived(hearDeviceName(this.hearDev, devices.outputs));
  hearSpeakers = $derived(hearIsSpeakers(this.hearName));
  hearing = $derived(isHearing(this.toApps, settings.hearOn, this.hearName));
  lost = $derived(vmLost(devices.vm, devices.vmBusy, devices.vmReported));
  offer = $derived(offerDue(devices.vm, settings.vmDismissed, this.lost));
  micInApps = $derived(
    devices.vm?.outputId && devices.vm.outputId === settings.outputId ? devices.vm.micName : this.outName,
  );
  echoWarning = $derived(
    !this.toApps && this.speakers
      ? isMac() && settings.echoCancel
        ? "Hear yourself a moment late? That’s the speakers; headphones sound best."
        : "Hearing an echo? Your mic picks up the speakers. Use headphones."
      : "",
  );
}

export const routing = new Routing();
