// Where the voice goes: the chosen devices, whether other apps hear it, whether the user hears
// it too, and the virtual microphone's cards.
const SPEAKER =
  /speaker|lautsprecher|haut-parleur|altavoces|alto-falantes|altoparlanti|динамик|hoparlör|głośnik/i;
const NOT_SPEAKER_OUT = /head(phone|set)|earphone|airpods|buds|hdmi|display|virtual|cable/i;
const NOT_SPEAKER_HEAR = /head(phone|set)|earphone|airpods|buds|hdmi|display/i;
export const VIRTUAL = /blackhole|cable|virtual|loopback|soundflower|vb-audio|tessaline|brindlecast/i;

const byId = (list, id) => (id ? list.find((d) => d.id === id) : undefined);
const marked = (list) => list.find((d) => d.is_default);

export function micLabel(inputs, inputId) {
  return byId(inputs, inputId)?.name ?? marked(inputs)?.name ?? "System default";
}

export function outputName(outputs, outputId) {
  return byId(outputs, outputId)?.name ?? marked(outputs)?.name ?? "";
}

export const outputIsSpeakers = (name) => SPEAKER.test(name) && !NOT_SPEAKER_OUT.test(name);
export const hearIsSpeakers = (name) => SPEAKER.test(name) && !NOT_SPEAKER_HEAR.test(name);

export function goesToApps(vm, outputId, name) {
  return (!!vm?.outputId && vm.outputId === outputId) || VIRTUAL.test(name);
}

export function hearCandidates(outputs, vm) {
  return outputs.filter((o) => o.id !== vm?.outputId && !VIRTUAL.test(o.name));
}

// The stored choice, else the output that shares the microphone's "(…)" part (one headset with
// both), else the system default (null).
export function hearDevice(candidates, hearDeviceId, mic) {
  const stored = byId(candidates, hearDeviceId);
  if (stored) return stored;
  const m = /\(([^)]*)\)/.exec(mic);
  if (m) {
    const part = m[1];
    return candidates.find((c) => c.name.includes(part)) ?? null;
  }
  return null;
}

export function hearDeviceName(device, outputs) {
  return device?.name ?? marked(outputs)?.name ?? "System default";
}

export function isHearing(toApps, hearOn, hearName) {
  if (!toApps) return false;
  return hearOn === null || hearOn === undefined ? !hearIsSpeakers(hearName) : !!hearOn;
}

export function vmLost(vm, vmBusy, vmReported) {
  return !!vm?.supported && !vm.installed && !vmBusy && vmReported;
}

export function offerDue(vm, vmDismissed, lost) {
  return !!vm?.supported && !vm.installed && !vmDismissed && !lost;
}

// The lists' update: choices that are no longer listed are forgotten.
export function keepListed(settings, inputs, outputs) {
  const out = {};
  if (settings.inputId && !inputs.some((d) => d.id === settings.inputId)) out.inputId = "";
  if (settings.outputId && !outputs.some((d) => d.id === settings.outputId)) {
    out.outputId = "";
    out.outputPicked = false;
  }
  return out;
}

// The virtual mic's device becomes the output unless the user picked one by hand.
export function autoOutput(settings, running, vm, outputs) {
  if (settings.outputPicked || running || !vm?.installed || !vm.outputId) return null;
  if (outputs.length && !outputs.some((o) => o.id === vm.outputId)) return null;
  return settings.outputId === vm.outputId ? null : vm.outputId;
}
