// The Make a voice screen's state and work while it is shown: the job list and its polling,
// the form, takes from the microphone, recordings and models sent to the service, pictures
// and listening.
import { callCommand } from "../lib/bridge.js";
import { track as sendEvent } from "../lib/track.js";
import { shrinkPicture } from "../lib/art/pictures.svelte.js";
import {
  JOB_COLORS,
  FILE_MAX,
  TAKE_LIMIT,
  errorMessage,
  UNREADABLE,
  limitsOf,
  minutesText,
  newlyReady,
  pickModelFiles,
  pollDelay,
  recordingToWav,
  tooShortText,
  uploadInChunks,
} from "../lib/makeVoice.js";

const jobPath = (id, action) => `/custom/${encodeURIComponent(id)}/${action}`;

export function createMakeVoice({
  call = callCommand,
  track = sendEvent,
  toWav = recordingToWav,
  shrink = shrinkPicture,
  makeAudio = (url) => new Audio(url),
  objectUrl = (bytes, type) => URL.createObjectURL(new Blob([bytes], { type })),
} = {}) {
  const s = $state({
    signedIn: false,
    jobs: [],
    limits: limitsOf(null),
    reading: "",
    loaded: false,
    error: "",
    busy: false,
    form: null, // {kind, engine, name, description, error, busy}
    take: null, // {job, part, level, seconds}
    takes: {}, // job id -> {consent, reading}: WAV bytes recorded in this visit
    recordings: {}, // job id -> {name, seconds, trimmed, wav}
    models: {}, // job id -> {pth, index}
    progress: {}, // job id -> per cent
    uploading: null,
    pictureBusy: null,
    pictures: {}, // "<job>:<version>" -> address
    takeError: "",
    takeJob: null, // the job the take line speaks of
    playing: null, // "take:<job>", "<part>:<job>" or "upload:<job>"
  });

  let pollTimer = null;
  let levelTimer = null;
  let closed = false;
  let audio = null;
  let account = null;
  // Refreshes answer in the order they were asked; an older one is never applied last.
  let generation = 0;

  // --- the list ------------------------------------------------------------------------------
  async function refresh() {
    if (!s.signedIn) return;
    const mine = ++generation;
    try {
      const r = await call("custom_call", { method: "GET", path: "/custom", body: null });
      if (mine !== generation || closed) return;
      if (!Array.isArray(r?.jobs)) throw UNREADABLE;
      const before = s.jobs;
      const jobs = r.jobs.filter((j) => j && typeof j === "object");
      s.jobs = jobs;
      s.limits = limitsOf(r?.quota);
      s.reading = typeof r?.reading === "string" ? r.reading : "";
      s.error = "";
      if (s.loaded && newlyReady(before, jobs)) call("refresh_my_voices").catch(() => {});
    } catch (err) {
      if (mine !== generation || closed) return;
      s.error = errorMessage(err);
    }
    s.loaded = true;
  }

  function schedule() {
    clearTimeout(pollTimer);
    if (closed || !s.signedIn) return;
    pollTimer = setTimeout(async () => {
      await refresh();
      schedule();
    }, pollDelay(s.jobs));
  }

  async function reload() {
    await refresh();
    schedule();
  }

  // The signed-in account (its e-mail, or none); a change empties the list and reads it again.
  function setAccount(email) {
    const next = email || null;
    if (next === account) return;
    account = next;
    s.signedIn = !!next;
    s.jobs = [];
    s.loaded = false;
    s.error = "";
    clearTimeout(pollTimer);
    if (next) reload();
  }

  function replaceJob(job) {
    if (!job || typeof job !== "object") return;
    if (job.status === "cancelled") s.jobs = s.jobs.filter((j) => j.id !== job.id);
    else s.jobs = s.jobs.map((j) => (j.id === job.id ? job : j));
  }

  // --- the form ------------------------------------------------------------------------------
  function openForm(kind) {
    s.form = { kind, engine: "neural", name: "", description: "", error: "", busy: false };
  }
  function closeForm() {
    s.form = null;
  }

  async function startJob() {
    const f = s.form;
    if (!f || f.busy) return;
    f.busy = true;
    f.error = "";
    const body = {
      kind: f.kind,
      name: f.name.trim(),
      description: f.description.trim(),
      color: JOB_COLORS[s.jobs.length % JOB_COLORS.length],
    };
    if (f.kind === "upload") body.engine = f.engine;
    try {
      const r = await call("custom_call", { method: "POST", path: "/custom", body });
      if (r?.job) s.jobs = [r.job, ...s.jobs.filter((j) => j.id !== r.job.id)];
      if (r?.quota) s.limits = limitsOf(r.quota);
      track("make_voice_started", { kind: f.kind, engine: f.kind === "upload" ? f.engine : "neural" });
      s.form = null;
      schedule();
    } catch (err) {
      f.error = errorMessage(err);
      f.busy = false;
    }
  }

  // --- job actions ---------------------------------------------------------------------------
  async function act(job, action, body = null) {
    if (s.busy) return;
    s.busy = true;
    try {
      const r = await call("custom_call", { method: "POST", path: jobPath(job.id, action), body });
      replaceJob(r?.job);
      if (r?.quota) s.limits = limitsOf(r.quota);
      if (action === "delete" && job.status === "ready" && job.voiceId) {
        await call("remove_voice", { voiceId: job.voiceId }).catch(() => {});
        await call("refresh_my_voices").catch(() => {});
      }
      track(`make_voice_${action}`, { kind: job.kind, takes: job.takes ?? 0 });
      schedule();
    } catch (err) {
      s.error = errorMessage(err);
    } finally {
      s.busy = false;
    }
  }

  async function submit(job) {
    if (s.busy) return;
    s.busy = true;
    s.takeError = "";
    s.takeJob = job.id;
    try {
      const r = await call("custom_call", { method: "POST", path: jobPath(job.id, "submit"), body: null });
      replaceJob(r?.job);
      track("make_voice_recorded", {});
      schedule();
    } catch (err) {
      s.takeError = errorMessage(err);
    } finally {
      s.busy = false;
    }
  }

  // --- takes ---------------------------------------------------------------------------------
  function pollLevel() {
    levelTimer = setTimeout(async () => {
      const t = s.take;
      if (!t || t.stopping) return;
      let r = null;
      try {
        r = await call("record_level");
      } catch {
        r = null;
      }
      if (s.take !== t || t.stopping) return;
      if (Array.isArray(r) && r.length >= 2) {
        t.level = 0.6 * t.level + 0.4 * Number(r[0]);
        t.seconds = Number(r[1]);
        if (t.seconds >= TAKE_LIMIT) {
          stopTake();
          return;
        }
      }
      pollLevel();
    }, 100);
  }

  async function record(job, part, inputId) {
    if (s.take) return;
    s.takeError = "";
    s.takeJob = job.id;
    stopAudio();
    s.take = { job: job.id, part, level: 0, seconds: 0, stopping: false, starting: true, upload: true };
    const t = s.take; // the state's own proxy, so that the checks below compare like with like
    try {
      await call("record_start", { inputId: inputId || null });
    } catch (err) {
      if (s.take === t) s.take = null;
      s.takeError = errorMessage(err);
      return;
    }
    if (s.take !== t) return;
    t.starting = false;
    // Stopped while starting: stop as soon as the recorder runs.
    if (t.stopping) {
      t.stopping = false;
      return stopTake({ upload: t.upload });
    }
    pollLevel();
  }

  // upload: false when the screen goes away (nothing is sent then).
  async function stopTake({ upload = true } = {}) {
    const t = s.take;
    if (!t || t.stopping) return;
    t.stopping = true;
    t.upload = upload;
    clearTimeout(levelTimer);
    if (t.starting) return; // record() finishes the stop once the start answered
    let bytes;
    try {
      bytes = await call("record_stop");
    } catch (err) {
      if (s.take === t) s.take = null;
      if (upload) s.takeError = errorMessage(err);
      return;
    }
    if (s.take === t) s.take = null;
    if (!upload) return;
    const short = tooShortText(t.part, t.seconds);
    if (short) {
      s.takeError = short;
      return;
    }
    try {
      await call("custom_upload", bytes, { headers: { job: t.job, part: t.part } });
      s.takes[t.job] = { ...(s.takes[t.job] ?? {}), [t.part]: bytes };
    } catch (err) {
      s.takeError = errorMessage(err);
    }
  }

  // --- recordings and models -----------------------------------------------------------------
  async function uploadRecording(job, file) {
    if (!file || s.uploading) return;
    s.takeError = "";
    s.takeJob = job.id;
    if (file.size > FILE_MAX) {
      s.takeError = "That file is too big. Use a recording under 500 MB.";
      return;
    }
    s.uploading = job.id;
    try {
      const { min, max } = s.limits;
      const r = await toWav(await file.arrayBuffer(), { max });
      if (r.length < min - 0.5) {
        throw `That recording is ${Math.round(r.length)} seconds long. It needs at least ${minutesText(min)} of talking.`;
      }
      await call("custom_upload", r.wav, { headers: { job: job.id, part: "upload" } });
      s.recordings[job.id] = { name: file.name, seconds: r.seconds, trimmed: r.trimmed, wav: r.wav };
      track("make_voice_uploaded", {
        seconds: Math.round(r.seconds),
        trimmed: r.trimmed,
        type: file.type || (file.name.split(".").pop() ?? ""),
      });
    } catch (err) {
      s.takeError = errorMessage(err);
    } finally {
      s.uploading = null;
    }
  }

  async function uploadModel(job, files) {
    if (s.uploading) return;
    s.takeError = "";
    s.takeJob = job.id;
    const picked = pickModelFiles(files ?? []);
    if (picked.error) {
      s.takeError = picked.error;
      return;
    }
    const { pth, index } = picked;
    const total = pth.size + (index?.size ?? 0) || 1;
    s.uploading = job.id;
    s.progress[job.id] = 0;
    const progress = (p) => (s.progress[job.id] = p);
    try {
      await uploadInChunks(call, job.id, pth, "model.pth", 0, total, progress);
      if (index) await uploadInChunks(call, job.id, index, "model.index", pth.size, total, progress);
      s.models[job.id] = { pth: pth.name, index: index?.name ?? null };
      track("make_voice_model_uploaded", { mb: Math.round(pth.size / 1048576), index: !!index });
    } catch (err) {
      s.takeError = errorMessage(err);
    } finally {
      s.uploading = null;
      delete s.progress[job.id];
    }
  }

  // --- pictures ------------------------------------------------------------------------------
  // eslint-disable-next-line svelte/prefer-svelte-reactivity -- only consulted, never rendered
  const pictureAsked = new Set();

  // Fetches a job's picture once per id and version; s.pictures holds the address once it came.
  function loadPicture(job) {
    if (!job.picture) return;
    const key = `${job.id}:${job.picture}`;
    if (pictureAsked.has(key) || s.pictures[key]) return;
    pictureAsked.add(key);
    call("custom_picture", { job: job.id })
      .then((bytes) => (s.pictures[key] = objectUrl(bytes, "image/jpeg")))
      .catch((err) => (s.error = errorMessage(err)));
  }

  const pictureOf = (job) => (job.picture ? (s.pictures[`${job.id}:${job.picture}`] ?? null) : null);

  async function setPicture(job, file) {
    if (!file || s.pictureBusy) return;
    s.pictureBusy = job.id;
    try {
      const jpeg = await shrink(file);
      const r = await call("custom_upload", jpeg, { headers: { job: job.id, part: "picture" } });
      const next = r?.job ?? job;
      if (next.picture) s.pictures[`${job.id}:${next.picture}`] = objectUrl(jpeg, "image/jpeg");
      replaceJob(r?.job);
      if (next.status === "ready") call("refresh_my_voices").catch(() => {});
      track("make_voice_picture", { kind: job.kind, ready: next.status === "ready" });
    } catch (err) {
      s.error = errorMessage(err);
    } finally {
      s.pictureBusy = null;
    }
  }

  async function removePicture(job) {
    if (s.pictureBusy) return;
    s.pictureBusy = job.id;
    try {
      const r = await call("custom_call", {
        method: "POST",
        path: jobPath(job.id, "picture/remove"),
        body: null,
      });
      replaceJob(r?.job);
      if ((r?.job ?? job).status === "ready") call("refresh_my_voices").catch(() => {});
    } catch (err) {
      s.error = errorMessage(err);
    } finally {
      s.pictureBusy = null;
    }
  }

  // --- listening -----------------------------------------------------------------------------
  function stopAudio() {
    if (audio) {
      audio.onended = null;
      audio.pause?.();
    }
    audio = null;
    s.playing = null;
  }

  // key: what plays; bytes: kept bytes, or a function that fetches them.
  async function listen(key, bytes) {
    const was = s.playing;
    stopAudio();
    if (was === key) return;
    s.playing = key;
    const mine = {};
    audio = mine;
    try {
      const data = typeof bytes === "function" ? await bytes() : bytes;
      if (audio !== mine) return;
      const a = makeAudio(objectUrl(data, "audio/wav"));
      audio = a;
      a.onended = () => {
        if (audio === a) stopAudio();
      };
      await a.play();
    } catch (err) {
      if (audio === mine || s.playing === key) {
        audio = null;
        s.playing = null;
      }
      s.error = errorMessage(err);
    }
  }

  const listenTake = (job) => listen(`take:${job.id}`, () => call("custom_take", { job: job.id }));

  function open(email) {
    closed = false;
    track("make_voice_opened", { signed_in: !!email });
    setAccount(email);
  }

  // The screen goes away: no more polling, and a take being recorded ends without an upload.
  function close() {
    closed = true;
    clearTimeout(pollTimer);
    clearTimeout(levelTimer);
    stopAudio();
    if (s.take) stopTake({ upload: false });
  }

  return {
    state: s,
    open,
    close,
    setAccount,
    refresh,
    reload,
    openForm,
    closeForm,
    startJob,
    act,
    submit,
    record,
    stopTake,
    uploadRecording,
    uploadModel,
    pictureOf,
    loadPicture,
    setPicture,
    removePicture,
    listen,
    listenTake,
    stopAudio,
  };
}
