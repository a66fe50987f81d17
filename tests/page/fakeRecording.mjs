// The fake engine with devices, latency, arming and inputs, recording takes
// (count-in, wait for note, live "rec_" regions with peak deltas, one
// "recordingComplete" per track), the on-screen keyboard, the MIDI note
// edits and the MIDI editor and tool windows, whose pages call in with their
// own bridge source keys. Takes advance only when a test says so.
import { trackJson } from "./fakeEngine.mjs";
import { RegionsFakeEngine } from "./fakeRegions.mjs";

const editorSource = "#midi-editor-window";
const toolPrefix = "#midi-tool-window:";
const tools = new Set(["eventOperations", "eventList", "notationTrackSettings"]);
const editorMethods = new Set(["midiEditorWindow.ready", "midiEditorWindow.getContext", "midiEditorWindow.request", "midiEditorWindow.forwardKey", "midiEditorWindow.openTool", "midiEditorWindow.closeTool", "midiEditorWindow.close", "midiEditorWindow.beginDrag", "midiEditorWindow.beginResize", "midi.previewNoteOn", "midi.previewNoteOff", "regions.getAll", "transport.getState", "tracks.getAll", "bridge.writeRequestResource", "bridge.dispatchResource"]);
const toolMethods = new Set(["midiToolWindow.getState", "midiToolWindow.ready", "midiToolWindow.request", "midiToolWindow.forwardKey", "midiToolWindow.toEditor", "midiToolWindow.close", "midiToolWindow.beginDrag", "midiToolWindow.beginResize", "regions.getAll", "transport.getState", "tracks.getAll", "bridge.writeRequestResource", "bridge.dispatchResource"]);

export class RecordingFakeEngine extends RegionsFakeEngine {
  constructor() {
    super();
    this.driver = { types: ["ALSA", "JACK"], type: "ALSA", bufferSizes: [128, 256, 512, 1024], buffer: 512, rate: 48000, autoLowLatency: false };
    this.audioDevices = [
      { id: "in:hw:0", name: "Built-in Input", isInput: true, isDefault: true },
      { id: "out:hw:0", name: "Built-in Output", isInput: false, isDefault: true },
    ];
    this.latency = { manualAdjustMs: 0, manualRegionShiftEnabled: false, autoCompensationMs: 5.3 };
    this.calibrationOutcome = { success: false, error: "Could not detect calibration signal. Check that the output is connected to the input and the volume is up." };
    this.rec = { countIn: false, countingIn: false, recording: false, waiting: false, armedAt: 0, elapsedMs: 0, peaks: new Map(), notes: new Map(), startTicks: 0 };
    this.midiRecord = { merge: false, mergeReleaseMode: "latch", waitForNote: false, inputFilter: { mode: "all", types: [] } };
    this.windowCalls = [];
    this.editor = null; // {trackId}
    this.context = null;
    this.openTools = new Map();
    this.playback = new Map();
    this.thruTrack = "";
    this.capture = false;
  }

  transportState() {
    const s = super.transportState();
    // A take waiting for its first note already counts as recording, as in the engine.
    return { ...s, isRecording: this.rec.recording || this.rec.waiting, isCountingIn: this.rec.countingIn, ...(this.rec.countingIn ? { countInBeat: this.rec.countInBeat ?? 1 } : {}), countInEnabled: this.rec.countIn, midiRecord: structuredClone(this.midiRecord), isWaitingForNote: this.rec.waiting };
  }

  async pushToWindows(event, data) {
    for (const [source, push] of this.windowPushes ?? []) if (source === editorSource || source.startsWith(toolPrefix)) await push(event, data);
  }

  async pushRegions(forceFull = false) {
    await super.pushRegions(forceFull);
    if (this.editor) await this.pushToWindows("regionList", this.snapshot(this.listElements()));
  }

  // ------------------------------------------------------------ takes
  armed() {
    return this.tracks.filter((t) => t.armed);
  }

  liveElements() {
    const start = this.rec.startTicks;
    return this.armed().map((t) => {
      const end = start + Math.round(this.rec.elapsedMs / this.ms(1));
      const o = { id: `rec_${t.id}`, trackId: Number(t.id), start: { ticks: start, millis: this.ms(start) }, end: { ticks: end, millis: this.ms(end) }, isRecording: true };
      if (t.type === "midi") o.midiNotes = this.rec.notes.get(String(t.id)) ?? [];
      else {
        const p = this.rec.peaks.get(String(t.id)) ?? { sent: 0, values: [] };
        const fresh = p.values.slice(p.sent);
        if (fresh.length) Object.assign(o, { peaksDelta: true, peaksDeltaOffset: p.sent, waveformPeakMins: fresh.map((v) => -v), waveformPeakMaxes: fresh, waveformPeakIntervalMs: 20, totalPeakCount: p.values.length });
        p.sent = p.values.length;
        this.rec.peaks.set(String(t.id), p);
      }
      return o;
    });
  }

  // Live pushes are full lists with the take's regions at the end.
  async pushLive() {
    const seq = ++this.pushSeq;
    this.base = null;
    await this.push("regionListV2", this.snapshot({ seq, full: [...this.listElements(), ...this.liveElements()] }));
  }

  async endCountIn() {
    this.rec.countingIn = false;
    this.rec.recording = true;
    await this.pushTransport();
  }

  // The take runs on by `ms`: a tone of peak `level` on every armed audio track.
  async advance(ms, level = 0.5) {
    this.rec.elapsedMs += ms;
    for (const t of this.armed()) {
      if (t.type === "midi") continue;
      const p = this.rec.peaks.get(String(t.id)) ?? { sent: 0, values: [] };
      for (let i = 0; i < Math.round(ms / 20); i++) p.values.push(level);
      this.rec.peaks.set(String(t.id), p);
    }
    await this.pushLive();
  }

  async finishTake(discard) {
    const armed = this.armed();
    const started = this.rec.recording;
    this.rec = { ...this.rec, countingIn: false, recording: false, waiting: false, peaks: new Map() };
    const recorded = [];
    if (!discard && started)
      for (const t of armed) {
        const start = this.rec.startTicks;
        const end = start + Math.max(1, Math.round(this.rec.elapsedMs / this.ms(1)));
        const id = this.newId();
        if (t.type === "midi") {
          // The take keeps its notes with ids of their own; the unlooped times were only for the live view.
          const notes = (this.rec.notes.get(String(t.id)) ?? []).map(({ unloopedStartSeconds, unloopedEndSeconds, ...n }, i) => ({ id: `${id}-n${i}`, ...n }));
          this.regions.push({ id, trackId: String(t.id), start, end, offset: 0, midiNotes: notes, midiControllers: [] });
          recorded.push({ createdRegionIds: [id], changedRegionIds: [], regionId: id, trackId: Number(t.id), durationSec: this.rec.elapsedMs / 1000, isAudio: false, wasDiscarded: false });
        } else {
          const clipId = `take-${id}`;
          this.clips.set(clipId, { path: `/tmp/${clipId}.wav`, durationSec: this.rec.elapsedMs / 1000, sampleRate: 48000, channels: 1 });
          this.regions.push({ id, trackId: String(t.id), start, end, offset: 0, clipId, clipGain: 0 });
          recorded.push({ clipId, regionId: id, trackId: Number(t.id), filePath: `/tmp/${clipId}.wav`, durationSec: this.rec.elapsedMs / 1000, isAudio: true, wasDiscarded: false });
        }
      }
    this.rec.notes = new Map();
    this.rec.elapsedMs = 0;
    await this.pushTransport();
    await this.pushRegions(true);
    // The engine always sends these as snapshot references.
    if (discard) await this.push("recordingComplete", this.snapshot({ wasDiscarded: true }));
    for (const r of recorded) await this.push("recordingComplete", this.snapshot(r));
    return this.transportState();
  }

  // ------------------------------------------------------------ requests
  async handle(text, source) {
    if (source === undefined || source === "") return super.handle(text);
    const { method, id, params = {} } = JSON.parse(text);
    this.windowCalls.push({ source, method, params });
    const answer = (result) => JSON.stringify({ id, result });
    const isEditor = source === editorSource;
    const tool = source.startsWith(toolPrefix) ? source.substring(toolPrefix.length) : "";
    if (isEditor ? !editorMethods.has(method) : !toolMethods.has(method))
      return answer({ error: { code: "UNSUPPORTED", message: isEditor ? "This command is not available from the MIDI editor window." : "This command is not available from a MIDI tool window." } });
    if (tool && method.startsWith("midiToolWindow.") && !this.openTools.has(tool)) return answer({ error: { code: "VALIDATION", message: "The MIDI tool window is not open." } });
    const gated = (isEditor && (method.startsWith("midiEditorWindow.") || method.startsWith("midi.preview"))) || method === "midiToolWindow.request" || method === "midiToolWindow.forwardKey";
    if (gated && (!this.editor || String(params.trackId) !== String(this.editor.trackId))) return answer({ error: { code: "VALIDATION", message: "trackId must name the MIDI editor window's own track" } });
    switch (method) {
      case "midiEditorWindow.getContext":
        return answer(this.context ? this.snapshot(this.context) : { context: null });
      case "midiToolWindow.getState":
        // The engine publishes the context as a snapshot inside the state.
        return answer({ context: this.context ? this.snapshot(this.context) : null, params: this.openTools.get(tool) ?? {} });
      case "midiEditorWindow.request":
      case "midiToolWindow.request":
        setTimeout(() => this.push("midiEditorWindowEvent", this.snapshot({ kind: "request", trackId: this.editor.trackId, request: params.request })), 0);
        return answer(true);
      case "midiEditorWindow.forwardKey":
      case "midiToolWindow.forwardKey":
        setTimeout(() => this.push("midiEditorWindowEvent", this.snapshot({ kind: "key", trackId: this.editor.trackId, key: params.key })), 0);
        return answer(true);
      case "midiEditorWindow.openTool":
        if (!tools.has(params.tool)) return answer({ error: { code: "VALIDATION", message: `Unknown MIDI tool window: ${params.tool}` } });
        this.openTools.set(params.tool, params.params ?? {});
        return answer(true);
      case "midiEditorWindow.closeTool":
        this.openTools.delete(params.tool);
        return answer(true);
      case "midiToolWindow.close":
        this.openTools.delete(tool);
        setTimeout(() => this.windowPushes?.get(editorSource)?.("midiToolWindowEvent", { kind: "closed", tool }), 0);
        return answer(true);
      case "midiToolWindow.toEditor":
        setTimeout(() => this.windowPushes?.get(editorSource)?.("midiToolWindowEvent", { kind: "message", tool, message: params.message }), 0);
        return answer(true);
      case "midiEditorWindow.close":
        this.editor = null;
        setTimeout(() => this.push("midiEditorWindowEvent", this.snapshot({ kind: "closed", trackId: params.trackId })), 0);
        return answer(true);
      case "regions.getAll":
      case "transport.getState":
      case "tracks.getAll":
      case "bridge.writeRequestResource":
      case "bridge.dispatchResource": {
        if (method === "bridge.dispatchResource") {
          const carried = JSON.parse(this.requestFiles.get(String(params.resourceFile)) ?? "null");
          if (!carried) return answer({ error: { code: "VALIDATION", message: "Invalid bridge request resource path." } });
          this.requestFiles.delete(String(params.resourceFile));
          return this.handle(JSON.stringify({ method: carried.method, id, params: carried.params }), source);
        }
        return answer(await this.dispatch(method, params));
      }
    }
    return answer(true);
  }

  async dispatch(method, p) {
    const track = () => this.find(p.trackId);
    switch (method) {
      // ---------------------------------------------------------- devices
      case "devices.getDriverSettings":
      case "devices.showDriverControlPanel":
        if (method === "devices.showDriverControlPanel") return { error: { code: "INVALID_STATE", message: "This audio driver has no settings window of its own." } };
        return this.driverSettings();
      case "devices.setBufferSize":
        if (Number(p.bufferSize) > 0) this.driver.buffer = Number(p.bufferSize);
        return this.driverSettings();
      case "devices.setDriverType":
        if (this.driver.types.includes(p.driverType) && p.driverType !== "JACK") this.driver.type = p.driverType;
        else return { error: { code: "INVALID_STATE", message: p.driverType === "JACK" ? 'No audio device could be opened with the "JACK" driver.' : `The audio driver "${p.driverType}" isn't available on this computer.` } };
        return this.driverSettings();
      case "devices.setAutoLowLatencyMonitoring":
        this.driver.autoLowLatency = p.enabled !== false;
        return this.driverSettings();
      case "devices.getAudio":
        return structuredClone(this.audioDevices);
      case "devices.setPreferredInput":
      case "devices.setPreferredOutput":
        return structuredClone(this.audioDevices);
      case "devices.getMidi":
      case "devices.setPreferredMidiInput":
        return [{ id: "all_midi_in", name: "All MIDI inputs", isInput: true, isEnabled: true }, { id: "midi:1", name: "Keystation", isInput: true, isEnabled: false }];
      case "devices.getLatency":
        return { inputLatencyMs: 10.7, outputLatencyMs: 10.7, bufferMs: 10.7, roundTripMs: 21.3, sampleRate: this.driver.rate, bufferSize: this.driver.buffer };
      case "devices.setSessionSampleRate":
        return { success: true, sampleRate: Number(p.sampleRate), sampleRateMismatch: null, error: "" };
      case "latency.getInfo":
        return this.latencyInfo();
      case "latency.setManualAdjust":
        this.latency.manualAdjustMs = Math.max(-500, Math.min(500, Number(p.ms) || 0));
        return this.latencyInfo();
      case "latency.setManualRegionShiftEnabled":
        this.latency.manualRegionShiftEnabled = !!p.enabled;
        return this.latencyInfo();
      case "latency.setLegacyCompensation":
        return this.latencyInfo();
      case "latency.calibrate":
        setTimeout(() => this.push("latencyCalibrationResult", { calibrationRunId: "run-1", calibratedAtMs: Date.now(), ...this.calibrationOutcome }), 30);
        return { started: true };
      case "latency.cancel":
        return { cancelled: true };
      // ---------------------------------------------------------- arming and inputs
      case "tracks.setArm": {
        const t = track();
        if (!t) return this.snapshot(this.notFound());
        const hasInput = t.type === "midi" || (t.inputRouting && t.inputRouting.type !== "none");
        if (p.armed && !hasInput) {
          await this.pushTrackList();
          return this.snapshot({ error: { code: "VALIDATION", message: `${t.name} can't be record-enabled because it has No Input. Choose an input for ${t.name} with the Input menu on its track, then record-enable it again.` } });
        }
        t.armed = !!p.armed;
        await this.pushTrackList();
        await this.pushTransport();
        return this.snapshot(trackJson(t));
      }
      case "tracks.setInputRouting":
      case "tracks.setInputMonitor": {
        const t = track();
        if (!t) return this.snapshot(this.notFound());
        if (method === "tracks.setInputMonitor") t.monitor = !!p.enabled;
        else {
          t.inputRouting = p.routing && typeof p.routing === "object" ? p.routing : null;
          if (t.inputRouting?.type === "none") t.armed = false;
        }
        await this.pushTrackList();
        await this.pushTransport();
        return this.snapshot(trackJson(t));
      }
      case "transport.setCountIn":
        this.rec.countIn = !!p.enabled;
        await this.pushTransport();
        return this.transportState();
      // ---------------------------------------------------------- recording
      case "recording.start": {
        if (this.rec.recording || this.rec.countingIn || this.rec.waiting) return this.finishTake(false);
        if (!this.armed().length) return { error: { code: "INVALID_STATE", message: "Cannot start recording: no active input is assigned to an armed track" } };
        this.rec.startTicks = this.transport.ticks;
        this.rec.elapsedMs = 0;
        this.rec.peaks = new Map();
        this.rec.notes = new Map();
        const waits = this.midiRecord.waitForNote && this.armed().some((t) => t.type === "midi");
        if (waits) this.rec.waiting = true;
        else if (this.rec.countIn) this.rec.countingIn = true;
        else this.rec.recording = true;
        this.transport.playing = !waits;
        await this.pushTransport();
        return this.transportState();
      }
      case "recording.stop":
        return this.finishTake(false);
      case "recording.discard":
        return this.finishTake(true);
      case "recording.setMidiRecordSettings":
        this.midiRecord = { merge: !!p.merge, mergeReleaseMode: p.mergeReleaseMode ?? "latch", waitForNote: !!p.waitForNote, inputFilter: p.inputFilter ?? { mode: "all", types: [] } };
        await this.pushTransport();
        return { success: true };
      case "recording.applyRetrospective": {
        const t = track();
        const played = this.recentlyPlayed ?? [];
        if (!t || !played.length) return { empty: true };
        const id = this.newId();
        this.regions.push({ id, trackId: String(t.id), start: 0, end: 3840, offset: 0, midiNotes: played, midiControllers: [] });
        this.recentlyPlayed = [];
        await this.pushRegions();
        return { createdRegionIds: [id], changedRegionIds: [] };
      }
      case "inputCapture.begin":
        this.capture = true;
        return { success: true };
      case "inputCapture.finish":
        if (!this.capture) return { error: { code: "INVALID_STATE", message: "No native input capture is active" } };
        this.capture = false;
        return { filePath: "/tmp/Tarnvelle Pro/Input Captures/capture-1.wav", durationMs: 1500, sampleRate: 48000, channelCount: 2, sizeBytes: 288044, mimeType: "audio/wav", fileName: "capture-1.wav" };
      case "inputCapture.cancel":
        this.capture = false;
        return { success: true };
      // ---------------------------------------------------------- keyboard
      case "midi.virtualNoteOn": {
        if (this.rec.waiting) {
          this.rec.waiting = false;
          this.rec.recording = true;
          this.transport.playing = true;
          await this.pushTransport();
        }
        if (this.rec.recording)
          for (const t of this.armed().filter((x) => x.type === "midi")) {
            const list = this.rec.notes.get(String(t.id)) ?? [];
            list.push({ id: `k${list.length}`, pitch: Number(p.pitch), startTicks: Math.round(this.rec.elapsedMs / this.ms(1)), durationTicks: 240, velocity: Number(p.velocity ?? 100), channel: 0 });
            this.rec.notes.set(String(t.id), list);
          }
        return true;
      }
      case "midi.virtualNoteOff":
      case "midi.virtualAllNotesOff":
        return true;
      case "midi.setThruTrack":
        this.thruTrack = String(p.trackId ?? "");
        return { success: true };
      // ---------------------------------------------------------- MIDI content
      case "regions.upsertMidiNotes":
      case "regions.appendMidiNotes":
      case "regions.deleteMidiNotes":
      case "regions.setMidiControllers":
      case "regions.selectMidiTake":
      case "regions.setRealTimeProperties": {
        const r = this.findRegion(p.regionId);
        if (!r || !r.midiNotes) return this.snapshot({ error: { code: "NOT_FOUND", message: "MIDI region not found" } });
        const fresh = (n, i) => ({ id: n.id || `n${Date.now()}${i}`, pitch: n.pitch ?? 60, startTicks: n.startTicks ?? 0, durationTicks: n.durationTicks ?? 960, velocity: n.velocity ?? 100, channel: n.channel ?? 0 });
        if (method === "regions.upsertMidiNotes")
          for (const [i, n] of (p.midiNotes ?? []).entries()) {
            const at = r.midiNotes.findIndex((x) => (n.id && x.id === n.id) || (!n.id && x.pitch === n.pitch && x.startTicks === n.startTicks));
            if (at >= 0) r.midiNotes[at] = fresh({ ...r.midiNotes[at], ...n }, i);
            else r.midiNotes.push(fresh(n, i));
          }
        if (method === "regions.appendMidiNotes") r.midiNotes.push(...(p.midiNotes ?? []).map(fresh));
        if (method === "regions.deleteMidiNotes") {
          const ids = new Set((p.noteKeys ?? []).map((k) => k.id));
          r.midiNotes = r.midiNotes.filter((n) => !ids.has(n.id));
        }
        if (method === "regions.setMidiControllers") r.midiControllers = p.midiControllers ?? [];
        return this.regionsDispatchReply(r);
      }
      case "regions.setPlaybackMidi":
        for (const op of p.ops ?? []) {
          if (op.clear) this.playback.delete(op.regionId);
          else this.playback.set(op.regionId, op.midiNotes);
        }
        return this.snapshot({ success: true, applied: (p.ops ?? []).length });
      // ---------------------------------------------------------- MIDI editor window
      case "midiEditor.openWindow":
        if (!p.trackId) return { error: { code: "VALIDATION", message: "trackId is required" } };
        this.editor = { trackId: String(p.trackId), bounds: p.bounds ?? null, keepOnTop: !!p.keepOnTop };
        return { opened: true, trackId: String(p.trackId) };
      case "midiEditor.setKeepOnTop":
        if (typeof p.keepOnTop !== "boolean") return { error: { code: "VALIDATION", message: "keepOnTop must be true or false" } };
        if (this.editor) this.editor.keepOnTop = p.keepOnTop;
        return { keepOnTop: p.keepOnTop };
      case "midiEditor.closeWindow":
        if (this.editor) setTimeout(() => this.push("midiEditorWindowEvent", this.snapshot({ kind: "closed", trackId: this.editor?.trackId })), 0);
        this.editor = null;
        return true;
      case "midiEditor.getWindowState":
        return this.editor ? { open: true, trackId: this.editor.trackId, frontmost: true } : { open: false };
      case "midiEditor.setWindowContext":
        if (!this.editor || String(p.trackId) !== this.editor.trackId) return { delivered: false };
        this.context = p.context;
        await this.pushToWindows("midiEditorContext", this.snapshot(this.context));
        return { delivered: true };
    }
    return super.dispatch(method, p);
  }

  async regionsDispatchReply(r) {
    await this.pushRegions();
    return this.snapshot(this.regionJson(r));
  }

  driverSettings() {
    const d = this.driver;
    return { driverTypes: d.types, currentDriverType: d.type, supportsNoInput: true, asioDrivers: [], bufferSizes: d.bufferSizes, currentBufferSize: d.buffer, sampleRate: d.rate, separateInputOutput: true, inputLatencyMs: 10.7, outputLatencyMs: 10.7, autoLowLatencyMonitoring: d.autoLowLatency, hasControlPanel: false };
  }

  latencyInfo() {
    const l = this.latency;
    return { autoCompensationMs: l.autoCompensationMs, manualAdjustMs: l.manualAdjustMs, totalCompensationMs: l.autoCompensationMs + l.manualAdjustMs, manualRegionShiftEnabled: l.manualRegionShiftEnabled, sampleRate: this.driver.rate, bufferSize: this.driver.buffer, inputLatencySamples: 512, outputLatencySamples: 512 };
  }
}
