// A stand-in for the native side of the bridge: answers requests with the
// shapes the engine uses (list results as snapshot references, transport
// states inline, plain "error: ..." texts for unknown methods), pushes the
// events the engine pushes after each change, and records every call.

import { automationDispatch, restoreAutomation } from "./fakeAutomation.mjs";

const ticksPerBeat = 960;

export function trackJson(t) {
  const json = {
    id: t.id,
    name: t.name,
    type: t.type,
    isBus: t.type === "bus",
    timeBase: t.type === "midi" ? "musical" : "linear",
    isMuted: t.muted,
    isSoloed: t.soloed,
    isSoloSafe: !!t.soloSafe,
    isArmed: !!t.armed,
    inputMonitor: !!t.monitor,
    automationMode: t.automationMode ?? "read",
    automationTrim: !!t.automationTrim,
    color: t.color,
    faderGain: t.gainDb,
    pan: t.pan,
    channelCount: t.channelCount,
    channelPans: [],
    panLink: !!t.panLink,
    panInverse: !!t.panInverse,
    inputRouting: t.inputRouting ?? null,
    outputRouting: t.outputRouting ?? null,
    automationLanes: JSON.parse(JSON.stringify(t.automationLanes ?? [])),
  };
  if (t.outputRouting && t.outputRouting.targetId !== undefined) json.outputDestinationTrackId = Number(t.outputRouting.targetId);
  if (t.realTimeProperties) json.realTimeProperties = t.realTimeProperties;
  return json;
}

const panDepths = [-2.5, -3, -4.5, -6];
// The engine's capabilities: all 53 keys.
export const capabilities = () => ({ canRecordAudio: true, supportsAuxiliaryInputCapture: true, canRecordMidi: true, hasInserts: true, hasSends: true, hasBuses: true, supportsLowLatencyMonitoring: true, supportsLatencyCalibration: true, maxChannelsPerTrack: 2, canSelectAudioDevices: true, canEnumerateMidiDevices: true, canHostExternalPlugins: true, supportsPluginScanCancel: true, supportsTimeSignature: true, supportsTempoMap: false, supportsAutomation: true, supportsMidiQuantize: true, supportsMidiControllers: true, supportsRealTimeProperties: true, supportsMidiRecordModes: true, supportsClipLooping: true, supportsInputDeviceChangeNotices: true, supportsBounce: true, supportsStemBounce: true, supportedExportFormats: ["wav"], supportsBounceNormalize: true, supportsTrackFreeze: false, supportsRenderInPlace: false, supportsDestructiveAudioEditing: true, supportsNativeFileBrowser: true, supportsMediaPool: true, supportsVideoTrack: false, supportsNotationView: false, supportsCrashRecovery: false, supportsRoutingPatchbay: true, supportsHardwareRoutingNodes: true, supportsMidiPanic: true, supportsSendPan: true, supportsTarnvelleFxDesigner: true, supportsTarnvelleFxDesignerAi: true, insertTelemetry: true, relaysPluginAutomation: true, supportsInsertKeyInput: true, hostsMidiEditorWindow: true, hostsAutomationWindow: true, supportsAudioPeaksGeneration: true, timeStretchQualities: ["fast", "high"], supportsMediaPreview: true, supportsStreamingPreview: true, supportsEngineLiveStreams: true, audioStaysNative: true, canConfigureAudioDriver: true, setsDeviceSampleRateFromSession: true });
// Calls the page makes on its own schedule (markers, logs, reads when a view
// opens) are kept apart, so that tests of what a user does see only its calls.
const backgroundMethods = new Set(["app.setDocumentEdited", "app.log", "metering.getLevels", "sends.getAll", "buses.getAll", "devices.getAudio", "midiEditor.getWindowState", "automationWindow.getState", "midi.setThruTrack",
  // Start-up reads of the account, updates and waiting reports, breadcrumbs and profiles.
  "auth.getStoredState", "update.getState", "diagnostics.getQueuedReports", "diagnostics.breadcrumb", "diagnostics.profileBegin", "diagnostics.profilePhase", "diagnostics.profileContext", "diagnostics.profileEnd",
  // The plug-in screens: overlays and the storage mirror follow the page; the rest is read once at start.
  "app.setInAppOverlays", "app.mirrorLocalStorage", "app.takeStartupNotices", "plugins.getScanStatus", "inserts.getCreateStatus", "inserts.getAll"]);

export class FakeEngine {
  constructor() {
    this.calls = [];
    this.background = [];
    this.sends = [];
    this.nextSendId = 1;
    this.panDepth = -3;
    this.meterPreFader = false;
    this.generation = 1;
    this.atomicWrites = new Map();
    this.snapshots = new Map();
    this.sequence = 0;
    this.nextTrackId = 1700000000000;
    this.tracks = [];
    this.master = { id: 999, name: "Master", type: "master", muted: false, soloed: false, color: "ef4444", gainDb: 0, pan: 0, channelCount: 2 };
    this.transport = { playing: false, ticks: 0, tempo: 120, num: 4, den: 4, loop: null, loopRange: null, metronome: false };
    this.held = new Set(); // methods that never answer
    // Methods answered only after this many milliseconds, as a busy engine would.
    this.slow = new Map();
    this.failing = new Map(); // method -> reply to give instead
    this.failOnce = new Map(); // method -> reply to give instead once, then answered again
    this.push = async () => {};
  }

  // ------------------------------------------------------------ helpers
  snapshot(value) {
    const text = JSON.stringify(value);
    const seq = ++this.sequence;
    const name = `snapshot-${seq}.json`;
    this.snapshots.set(name, text);
    return { resourcePath: `tarnvelle/bridge-snapshots/${name}`, byteSize: Buffer.byteLength(text), sequence: seq };
  }

  snapshotText(path) {
    const name = path.split("/").pop();
    return this.snapshots.get(name);
  }

  millis(ticks) {
    return (ticks / ticksPerBeat) * (60000 / this.transport.tempo);
  }

  position(ticks) {
    return { ticks, millis: Math.round(this.millis(ticks) * 1000) / 1000 };
  }

  transportState() {
    const t = this.transport;
    return {
      isPlaying: t.playing,
      isRecording: false,
      isCountingIn: false,
      position: this.position(t.ticks),
      tempoBpm: t.tempo,
      ticksPerBeat,
      metronomeEnabled: t.metronome,
      countInEnabled: false,
      loop: t.loop ? { start: this.position(t.loop[0]), end: this.position(t.loop[1]) } : null,
      timeSignature: { numerator: t.num, denominator: t.den },
      sampleRateMismatch: null,
      automationSuspended: !!this.automationSuspended,
      midiRecord: { merge: false, mergeReleaseMode: "latch", waitForNote: false, inputFilter: { mode: "all", types: [] } },
    };
  }

  trackList() {
    return [...this.tracks.map(trackJson), trackJson(this.master)];
  }

  find(id) {
    const s = String(id);
    if (s === "999") return this.master;
    return this.tracks.find((t) => String(t.id) === s) ?? null;
  }

  async pushTrackList() {
    await this.push("trackList", this.snapshot(this.trackList()));
  }

  async pushSends() {
    await this.push("sendList", this.snapshot(this.sends.map((x) => ({ ...x }))));
  }

  sendNotFound(what = "Send not found") {
    return { error: { code: "NOT_FOUND", message: what } };
  }

  // Whether audio from `from` reaches `to` through outputs and sends.
  feeds(from, to, seen = new Set()) {
    if (String(from) === String(to)) return true;
    if (seen.has(String(from))) return false;
    seen.add(String(from));
    const t = this.find(from);
    const next = [];
    if (t?.outputRouting?.targetId !== undefined) next.push(t.outputRouting.targetId);
    for (const s of this.sends) if (String(s.sourceTrackId) === String(from)) next.push(s.destinationTrackId);
    return next.some((n) => this.feeds(n, to, seen));
  }

  async pushTransport() {
    await this.push("transportState", this.transportState());
  }

  notFound(what = "Track not found") {
    return { error: { code: "NOT_FOUND", message: what } };
  }

  // ------------------------------------------------------------ requests
  // Returns the reply text, or a promise that never settles for held methods.
  async handle(text) {
    let request;
    try {
      request = JSON.parse(text);
    } catch {
      return JSON.stringify({ id: "", result: { error: { code: "VALIDATION", message: "Invalid JSON" } } });
    }
    const { method, id, params = {} } = request;
    (backgroundMethods.has(method) ? this.background : this.calls).push({ method, params, id });
    if (this.held.has(method)) return new Promise(() => {});
    if (this.failing.has(method)) return JSON.stringify({ id, result: this.failing.get(method) });
    if (this.failOnce.has(method)) {
      const result = this.failOnce.get(method);
      this.failOnce.delete(method);
      return JSON.stringify({ id, result });
    }
    if (this.slow.has(method)) await new Promise((r) => setTimeout(r, this.slow.get(method)));
    // Every answer, plain error texts included, comes in the {id, result} envelope.
    return JSON.stringify({ id, result: await this.dispatch(method, params) });
  }

  // The track JSON of one track, for replies (subclasses may add keys).
  trackJsonOf(track) {
    return trackJson(track);
  }

  async dispatch(method, p) {
    const t = this.transport;
    if (method.startsWith("automation.") || method === "tracks.setAutomationMode" || method === "tracks.setAutomationTrim") {
      const r = await automationDispatch(this, method, p);
      return r === undefined ? `error: unknown automation method: ${method}` : r;
    }
    switch (method) {
      case "app.frontendReady":
      case "app.enterDaw":
      case "app.requestWindowChromeState":
      case "app.beginWindowDrag":
      case "app.beginWindowResize":
      case "app.minimizeWindow":
      case "app.cancelQuit":
      case "app.shutdownUiReady":
        if (method === "app.requestWindowChromeState") setTimeout(() => this.push("windowChromeState", { fullscreen: false, maximized: false }), 0);
        return true;
      case "app.maximizeWindow":
        this.maximized = !this.maximized;
        setTimeout(() => this.push("windowChromeState", { fullscreen: false, maximized: this.maximized }), 0);
        return true;
      case "app.closeWindow":
        setTimeout(() => this.push("appQuitRequested", null), 0);
        return true;
      case "app.confirmQuit":
        setTimeout(() => this.push("appShutdownRequested", { title: "Closing Tarnvelle Pro", message: "Tearing down audio, plugins, and windows..." }), 0);
        return true;
      case "session.prepareReplacement":
        return { ready: true };
      case "session.hydrate": {
        if (typeof p.resourceFile === "string") {
          const file = this.files?.get(p.resourceFile);
          if (!file) return { error: { code: "IO", message: "Hydration resource not found." } };
          p = JSON.parse(file.contents);
        }
        this.tracks = [];
        this.sends = [];
        this.generation++;
        this.cancelled = false;
        const phases = ["Preparing audio engine", "Restoring tracks", "Restoring buses", "Restoring transport"];
        for (let i = 0; i < phases.length; i++) {
          await this.push("hydrationProgress", { phase: phases[i], current: i + 1, total: phases.length, hydrationGeneration: 1 });
          if (this.hydrateDelayMs) await new Promise((r) => setTimeout(r, this.hydrateDelayMs));
          if (this.cancelled) return { error: { code: "HYDRATION_CANCELLED", message: "Session loading stopped because the session was closed or replaced." } };
        }
        for (const entry of Array.isArray(p.tracks) ? p.tracks : []) {
          if (String(entry.type).toLowerCase() === "master") continue;
          this.tracks.push({ id: Number(entry.id) || this.nextTrackId++, name: entry.name || `Track ${this.tracks.length + 1}`, type: entry.type || "audio", muted: !!entry.muted, soloed: !!entry.solo, soloSafe: entry.soloSafe === true, color: entry.color || null, gainDb: Number(entry.gainDb) || 0, pan: Number(entry.pan) || 0, channelCount: Number(entry.channelCount) || 1, outputRouting: entry.outputRouting && typeof entry.outputRouting === "object" ? entry.outputRouting : null });
        }
        for (const bus of Array.isArray(p.buses) ? p.buses : [])
          this.tracks.push({ id: Number(bus.id) || this.nextTrackId++, name: bus.name || "Bus", type: "bus", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: Number(bus.channelCount) || 2 });
        if (typeof p.tempo === "number") t.tempo = p.tempo;
        restoreAutomation(this, p);
        // Each plug-in's name is painted before it loads; the engine waits at most 500 ms for that.
        const inserts = Array.isArray(p.inserts) ? p.inserts : [];
        for (let i = 0; i < inserts.length; i++) {
          const token = 7 + i;
          await this.push("hydrationProgress", { phase: "Restoring plug-ins", current: i + 1, total: inserts.length, pluginName: inserts[i].pluginName, paintToken: token, namesPlugin: true, hydrationGeneration: 1 });
          const start = Date.now();
          while (Date.now() - start < 500 && !this.calls.some((c) => c.method === "session.hydrateProgressPainted" && c.params.token === token))
            await new Promise((r) => setTimeout(r, 5));
        }
        this.finalizeCalls = 0;
        return { success: true, hydrationGeneration: 1 };
      }
      case "session.hydrateFinalize":
        // The first answer asks the page to come back, as while plug-ins still load.
        if (++this.finalizeCalls < 2) return { success: true, pending: true, pluginsComplete: 0, pluginsTotal: 0 };
        setTimeout(async () => {
          await this.pushTrackList();
          await this.pushSends();
          await this.pushTransport();
        }, 0);
        return { success: true, pending: false, pluginsComplete: 0, pluginsTotal: 0 };
      case "session.hydrateProgressPainted":
        return { released: true };
      case "session.reset":
        this.generation++;
        return { success: true };
      case "devices.prepareSessionAudio":
        return { success: true, inputDeviceId: "", outputDeviceId: "null", sampleRate: 44100, sampleRateMismatch: null, error: "" };
      case "fs.getAppSupportDir":
        return { path: "/home/user/.config/Tarnvelle Pro" };
      case "fs.ensureDir":
        return { success: true, path: p.path };
      case "fs.listDir": {
        // The files this fake engine wrote into the folder, as the engine lists them.
        const folder = String(p.path ?? "").replace(/\/+$/, "");
        const entries = [...(this.files?.entries() ?? [])]
          .filter(([path]) => path.substring(0, path.lastIndexOf("/")) === folder)
          .map(([path, f]) => ({ name: path.substring(path.lastIndexOf("/") + 1), path, isDirectory: false, isFile: true, size: Buffer.byteLength(String(f.contents ?? "")), lastModified: 0 }));
        return this.snapshot(entries);
      }
      case "fs.writeFileAtomic":
        this.files = this.files || new Map();
        this.files.set(p.path, { contents: p.contents, sha256: p.sha256 });
        return { success: true, path: p.path, size: Buffer.byteLength(String(p.contents)) };
      case "app.setNativeBackground":
      case "app.setSplashStatus":
      case "app.setMenuModel":
      case "app.setDocumentEdited":
      case "app.log":
      case "app.enterPicker":
      case "devices.recoveryUiReady":
      case "engine.beginBulkEdit":
      case "engine.endBulkEdit":
      // A secondary window's page says it is ready; the engine answers true.
      case "pluginWindow.ready":
      case "midiEditorWindow.ready":
        return true;
      // The MIDI editor window before the main page gave it a context, in a session without regions.
      case "midiEditorWindow.getContext":
        return { context: null };
      case "regions.getAll":
        return this.snapshot([]);
      case "app.getPlatformInfo":
        return { os: "linux", arch: "x86_64", launchId: "0123456789abcdef0123456789abcdef" };
      case "app.getResourceProviderRoot":
        return { url: "http://localhost:4173/" };
      case "getCapabilities":
        return capabilities();
      // What the page reads while it starts, answered as an engine with nothing to report does.
      case "inserts.getAll":
        return this.snapshot([]);
      case "update.getState":
        return { status: "idle", currentVersion: "1.1.3", availableVersion: "", releaseNotes: "", error: "", progress: -1, installOnNextLaunch: false };
      case "plugins.getScanStatus":
        return { scanning: false, cancellable: false };
      case "midiEditor.getWindowState":
      case "automationWindow.getState":
        return { open: false };
      case "diagnostics.breadcrumb":
      case "diagnostics.profileBegin":
      case "diagnostics.profilePhase":
      case "diagnostics.profileEnd":
      case "app.mirrorLocalStorage":
      case "app.setInAppOverlays":
        return true;
      case "diagnostics.getQueuedReports":
        return this.snapshot([]);
      case "diagnostics.enqueueReport":
        return this.snapshot(true);
      case "devices.getAudio":
        return [];
      case "auth.getStoredState":
        return { authenticated: false };
      case "app.takeStartupNotices":
        return [];
      case "app.getStartupProjectPath":
        return { path: "" };
      case "midi.setThruTrack":
        return { success: true };
      case "app.toggleFullscreen":
        this.fullscreen = !this.fullscreen;
        setTimeout(() => this.push("windowChromeState", { fullscreen: this.fullscreen, maximized: false }), 0);
        return { success: true, fullscreen: this.fullscreen };
      case "devices.getReadiness":
        return { ready: true, audioReady: true, midiScanComplete: true, preparing: false };
      case "engine.getEditGeneration":
        return { generation: this.generation };
      case "session.cancelHydrate":
        this.cancelled = true;
        return { cancelled: true };
      case "fs.beginAtomicWrite": {
        const writeId = `w${this.atomicWrites.size + 1}`;
        this.atomicWrites.set(writeId, { path: p.path, sha256: p.sha256, expected: Number(p.expectedBytes), chunks: [], size: 0 });
        return { success: true, writeId, maxChunkBytes: 8192 };
      }
      case "fs.appendAtomicWriteChunk": {
        const w = this.atomicWrites.get(p.writeId);
        if (!w) return { success: false, error: "Atomic write transaction not found" };
        const bytes = Buffer.from(String(p.base64), "base64");
        if (Number(p.offset) !== w.size || bytes.length > 8192) return { success: false, error: "Atomic write chunk offset or size mismatch" };
        w.chunks.push(bytes);
        w.size += bytes.length;
        return { success: true, nextOffset: w.size };
      }
      case "fs.commitAtomicWrite": {
        const w = this.atomicWrites.get(p.writeId);
        if (!w) return { success: false, error: "Atomic write transaction not found" };
        this.atomicWrites.delete(p.writeId);
        const contents = Buffer.concat(w.chunks);
        const { createHash } = await import("node:crypto");
        if (contents.length !== w.expected || createHash("sha256").update(contents).digest("hex") !== w.sha256) return { success: false, error: "Atomic write size or SHA-256 verification failed" };
        this.files = this.files || new Map();
        this.files.set(w.path, { contents: contents.toString("utf8"), sha256: w.sha256 });
        return { success: true, path: w.path, size: contents.length };
      }
      case "fs.abortAtomicWrite":
        return { success: this.atomicWrites.delete(p.writeId) };
      case "tracks.getById": {
        const track = this.find(p.trackId);
        return this.snapshot(track ? trackJson(track) : null);
      }
      case "tracks.setSoloSafe":
      case "tracks.setPanLink":
      case "tracks.setRealTimeProperties": {
        const track = this.find(p.trackId);
        if (!track || track === this.master) return this.snapshot(this.notFound());
        if (method === "tracks.setSoloSafe") track.soloSafe = !!p.soloSafe;
        if (method === "tracks.setPanLink") {
          if (p.link !== undefined) track.panLink = !!p.link;
          if (p.inverse !== undefined) track.panInverse = !!p.inverse;
        }
        if (method === "tracks.setRealTimeProperties") track.realTimeProperties = p.realTimeProperties && typeof p.realTimeProperties === "object" ? p.realTimeProperties : undefined;
        await this.pushTrackList();
        return this.snapshot(trackJson(track));
      }
      case "tracks.setOutputRouting": {
        const track = this.find(p.trackId);
        if (!track || track === this.master) return this.snapshot({ error: { code: "NOT_FOUND", message: `Track not found: ${p.trackId}` } });
        const r = p.routing && typeof p.routing === "object" ? p.routing : null;
        if (r && (r.type === "bus" || r.type === "track")) {
          const target = this.find(r.targetId ?? r.trackId);
          if (!target || target === this.master) return this.snapshot({ error: { code: "NOT_FOUND", message: `Routing target not found: ${r.targetId}` } });
          if (target === track) return this.snapshot({ error: { code: "VALIDATION", message: `${track.name}'s output can't go to itself: the audio would feed back on itself. Choose another output.` } });
          if (this.feeds(target.id, track.id)) return this.snapshot({ error: { code: "VALIDATION", message: `${track.name}'s output can't go to ${target.name}: ${target.name} already feeds ${track.name}, so the audio would feed back on itself. Remove that route, or choose another output.` } });
          track.outputRouting = { type: r.type, targetId: String(target.id) };
        } else track.outputRouting = r && r.type !== "master" && r.type !== "" ? { type: r.type } : null;
        await this.pushTrackList();
        return this.snapshot(trackJson(track));
      }
      case "tracks.reorderBatch": {
        const ids = (Array.isArray(p.trackIds) ? p.trackIds : []).map(String);
        for (const id of ids) {
          const i = this.tracks.findIndex((x) => String(x.id) === id);
          if (i < 0) continue;
          const [t] = this.tracks.splice(i, 1);
          this.tracks.push(t);
        }
        await this.pushTrackList();
        return this.snapshot(this.trackList());
      }
      case "buses.getAll":
        return this.snapshot(this.tracks.filter((t) => t.type === "bus").map(trackJson));
      case "buses.create": {
        const id = p.busId ? Number(p.busId) : this.nextTrackId++;
        if (this.find(id)) return { error: { code: "VALIDATION", message: `Duplicate bus ID: ${p.busId}` } };
        const bus = { id, name: p.name || `Bus ${this.tracks.filter((t) => t.type === "bus").length + 1}`, type: "bus", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: Number(p.channelCount) || 2 };
        this.tracks.push(bus);
        await this.pushTrackList();
        return trackJson(bus);
      }
      case "buses.rename": {
        const bus = this.find(p.trackId);
        if (!bus || bus.type !== "bus") return { error: { code: "NOT_FOUND", message: "Bus not found" } };
        bus.name = String(p.name);
        await this.pushTrackList();
        return trackJson(bus);
      }
      case "buses.delete": {
        const i = this.tracks.findIndex((x) => String(x.id) === String(p.trackId) && x.type === "bus");
        if (i < 0) return { error: { code: "NOT_FOUND", message: `Bus not found: ${p.trackId}` } };
        const [bus] = this.tracks.splice(i, 1);
        this.sends = this.sends.filter((s) => String(s.destinationTrackId) !== String(bus.id));
        for (const t of this.tracks) if (t.outputRouting && String(t.outputRouting.targetId) === String(bus.id)) t.outputRouting = null;
        await this.pushSends();
        await this.pushTrackList();
        return { success: true, trackId: String(bus.id) };
      }
      case "mix.setPanDepth": {
        const d = p.depthDb === undefined ? -3 : Number(p.depthDb);
        if (!panDepths.includes(d)) return { error: { code: "VALIDATION", message: `Unknown pan depth: ${p.depthDb} dB` } };
        this.panDepth = d;
        return { depthDb: d };
      }
      case "metering.getLevels":
        return this.snapshot({ tracks: this.levels ?? [], preFader: this.meterPreFader });
      case "metering.setPreFader":
        this.meterPreFader = !!p.enabled;
        return { tracks: this.levels ?? [], preFader: this.meterPreFader };
      case "sends.getAll":
        return this.snapshot(this.sends.map((x) => ({ ...x })));
      case "sends.create": {
        const source = this.find(p.sourceTrackId);
        const destination = this.find(p.destinationTrackId);
        if (!source || !destination || source === this.master) return { error: { code: "NOT_FOUND", message: "Send source/destination track not found" } };
        if (this.feeds(destination.id, source.id)) return { error: { code: "VALIDATION", message: `A send from ${source.name} to ${destination.name} would feed back on itself.` } };
        const send = {
          id: p.sendId || `send-${this.nextSendId++}`,
          sourceTrackId: source.id,
          destinationTrackId: destination.id,
          slotIndex: Number(p.slotIndex ?? p.busNumber ?? 0),
          levelDb: Number(p.levelDb ?? 0),
          pan: Number(p.pan ?? 0),
          channelPans: Array.isArray(p.channelPans) ? p.channelPans : [],
          bypassed: false,
          preFader: !!p.preFader,
          followMainPan: !!p.followMainPan,
        };
        this.sends.push(send);
        await this.pushSends();
        return { ...send };
      }
      case "sends.delete": {
        const before = this.sends.length;
        this.sends = this.sends.filter((s) => s.id !== p.sendId);
        if (this.sends.length === before) return this.sendNotFound();
        await this.pushSends();
        return { success: true, sendId: p.sendId };
      }
      case "sends.setLevel":
      case "sends.setPan":
      case "sends.setChannelPans":
      case "sends.setBypass":
      case "sends.setPreFader":
      case "sends.setFollowMainPan":
      case "sends.move": {
        const send = this.sends.find((s) => s.id === p.sendId);
        if (!send) return this.sendNotFound();
        if (method === "sends.setLevel") send.levelDb = Number(p.levelDb ?? 0);
        if (method === "sends.setPan") send.pan = Math.max(-1, Math.min(1, Number(p.pan ?? 0)));
        if (method === "sends.setChannelPans") send.channelPans = Array.isArray(p.channelPans) ? p.channelPans : [];
        if (method === "sends.setBypass") send.bypassed = !!p.bypassed;
        if (method === "sends.setPreFader") send.preFader = !!p.preFader;
        if (method === "sends.setFollowMainPan") send.followMainPan = !!p.followMainPan;
        if (method === "sends.move") {
          const mine = this.sends.filter((s) => s.sourceTrackId === send.sourceTrackId && s !== send).sort((a, b) => a.slotIndex - b.slotIndex);
          mine.splice(Math.max(0, Math.min(mine.length, Number(p.newSlotIndex ?? 0))), 0, send);
          mine.forEach((s, i) => (s.slotIndex = i));
        }
        await this.pushSends();
        return { ...send };
      }
      case "sends.transfer": {
        const send = this.sends.find((s) => s.id === p.sendId);
        const target = this.find(p.newSourceTrackId);
        if (!send || !target || target === this.master) return { error: { code: "NOT_FOUND", message: "Send or target track not found" } };
        if (this.feeds(send.destinationTrackId, target.id)) return { error: { code: "VALIDATION", message: `A send from ${target.name} would feed back on itself.` } };
        send.sourceTrackId = target.id;
        send.slotIndex = Number(p.newSlotIndex ?? 0);
        await this.pushSends();
        return { ...send };
      }
      case "tracks.getAll":
        return this.snapshot(this.trackList());
      case "tracks.create": {
        const type = p.type === "midi" || p.type === "instrument" ? "midi" : p.type || "audio";
        // A given id is kept (a redo makes the track again under it), as the engine does.
        const given = typeof p.id === "string" && /^\d+$/.test(p.id) && !this.tracks.some((t) => String(t.id) === p.id) ? Number(p.id) : 0;
        const track = { id: given || this.nextTrackId++, name: p.name || `Track ${this.tracks.length + 1}`, type, muted: false, soloed: false, color: typeof p.color === "string" && /^#?[0-9a-fA-F]{6}$/.test(p.color) ? p.color.replace("#", "").toUpperCase() : null, gainDb: 0, pan: 0, channelCount: type === "midi" ? 2 : Number(p.channelCount) || 1 };
        const index = Number(p.index ?? -1);
        if (index <= 0) this.tracks.unshift(track);
        else if (index < this.tracks.length) this.tracks.splice(index, 0, track);
        else this.tracks.push(track);
        await this.pushTrackList();
        return this.snapshot(trackJson(track));
      }
      case "tracks.delete": {
        const i = this.tracks.findIndex((x) => String(x.id) === String(p.trackId));
        if (i >= 0) this.tracks.splice(i, 1);
        await this.pushTrackList();
        return { success: i >= 0, trackId: String(p.trackId) };
      }
      case "tracks.setName":
      case "tracks.setMute":
      case "tracks.setSolo":
      case "tracks.setGain":
      case "tracks.setPan":
      case "tracks.setColor": {
        const track = this.find(p.trackId);
        if (!track) return this.snapshot(this.notFound());
        if (method === "tracks.setName") track.name = String(p.name);
        if (method === "tracks.setMute") track.muted = !!p.muted;
        if (method === "tracks.setSolo") track.soloed = !!p.soloed;
        if (method === "tracks.setGain") track.gainDb = Number(p.gainDb);
        if (method === "tracks.setPan") track.pan = Math.max(-1, Math.min(1, Number(p.pan)));
        if (method === "tracks.setColor") track.color = String(p.color).replace("#", "");
        await this.pushTrackList();
        return this.snapshot(trackJson(track));
      }
      case "tracks.reorder": {
        const i = this.tracks.findIndex((x) => String(x.id) === String(p.trackId));
        if (i < 0) return this.snapshot(null);
        const [track] = this.tracks.splice(i, 1);
        this.tracks.splice(Math.max(0, Number(p.newIndex)), 0, track);
        await this.pushTrackList();
        return this.snapshot(trackJson(track));
      }
      case "transport.getState":
        return this.transportState();
      case "transport.play":
        t.playing = true;
        break;
      case "transport.pause":
        t.playing = false;
        break;
      case "transport.stop":
        t.playing = false;
        t.ticks = 0;
        break;
      case "transport.seek":
        t.ticks = Number(p.ticks) || 0;
        break;
      case "transport.setTempo": {
        const bpm = Number(p.bpm);
        if (Number.isFinite(bpm) && bpm > 0) t.tempo = Math.max(1, Math.min(1000, bpm));
        break;
      }
      case "transport.setTimeSignature":
        t.num = Number(p.numerator);
        t.den = Number(p.denominator);
        break;
      case "transport.setLoop": {
        const a = Number(p.startTicks);
        const b = Number(p.endTicks);
        t.loopRange = [Math.min(a, b), Math.max(a, b)];
        t.loop = t.loopRange;
        break;
      }
      case "transport.setLoopEnabled":
        t.loop = p.enabled && t.loopRange ? t.loopRange : null;
        break;
      case "transport.setMetronome":
        t.metronome = !!p.enabled;
        break;
      case "transport.clearLoop":
        t.loop = null;
        t.loopRange = null;
        break;
      case "transport.setSelectionRange":
        t.selection = p.hasRange ? [Number(p.startTicks), Number(p.endTicks)] : null;
        break;
      default:
        return `error: unknown method: ${method}`;
    }
    await this.pushTransport();
    return this.transportState();
  }
}
