// A stand-in for the native side of the bridge: answers requests with the
// shapes the engine uses (list results as snapshot references, transport
// states inline, plain "error: ..." texts for unknown methods), pushes the
// events the engine pushes after each change, and records every call.

const ticksPerBeat = 960;

function trackJson(t) {
  return {
    id: t.id,
    name: t.name,
    type: t.type,
    isBus: false,
    timeBase: t.type === "midi" ? "musical" : "linear",
    isMuted: t.muted,
    isSoloed: t.soloed,
    isSoloSafe: false,
    isArmed: false,
    inputMonitor: false,
    automationMode: "read",
    automationTrim: false,
    color: t.color,
    faderGain: t.gainDb,
    pan: t.pan,
    channelCount: t.channelCount,
    channelPans: [],
    panLink: false,
    panInverse: false,
    inputRouting: null,
    outputRouting: null,
    automationLanes: [],
  };
}

export class FakeEngine {
  constructor() {
    this.calls = [];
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
      automationSuspended: false,
      midiRecord: { merge: false, mergeReleaseMode: "release", waitForNote: false, inputFilter: { mode: "all", types: [] } },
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
    this.calls.push({ method, params, id });
    if (this.held.has(method)) return new Promise(() => {});
    if (this.failing.has(method)) return JSON.stringify({ id, result: this.failing.get(method) });
    if (this.slow.has(method)) await new Promise((r) => setTimeout(r, this.slow.get(method)));
    const result = await this.dispatch(method, params);
    return typeof result === "string" && result.startsWith("error: ") ? result : JSON.stringify({ id, result });
  }

  async dispatch(method, p) {
    const t = this.transport;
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
        const phases = ["Preparing audio engine", "Restoring tracks", "Restoring buses", "Restoring transport"];
        for (let i = 0; i < phases.length; i++) await this.push("hydrationProgress", { phase: phases[i], current: i + 1, total: phases.length, hydrationGeneration: 1 });
        for (const entry of Array.isArray(p.tracks) ? p.tracks : []) {
          if (String(entry.type).toLowerCase() === "master") continue;
          this.tracks.push({ id: Number(entry.id) || this.nextTrackId++, name: entry.name || `Track ${this.tracks.length + 1}`, type: entry.type || "audio", muted: !!entry.muted, soloed: !!entry.solo, color: entry.color || null, gainDb: Number(entry.gainDb) || 0, pan: Number(entry.pan) || 0, channelCount: Number(entry.channelCount) || 1 });
        }
        if (typeof p.tempo === "number") t.tempo = p.tempo;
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
        if (++this.finalizeCalls < 2) return { success: true, pending: true, hydrationGeneration: 1, pluginsComplete: 0, pluginsTotal: 0 };
        setTimeout(async () => {
          await this.pushTrackList();
          await this.push("sendList", this.snapshot([]));
          await this.pushTransport();
        }, 0);
        return { success: true, pending: false, pluginsComplete: 0, pluginsTotal: 0 };
      case "session.hydrateProgressPainted":
        return { released: true };
      case "session.reset":
        return { success: true };
      case "devices.prepareSessionAudio":
        return { success: true, inputDeviceId: "", outputDeviceId: "null", sampleRate: 44100, sampleRateMismatch: null, error: "" };
      case "fs.getAppSupportDir":
        return { path: "/home/user/.config/Tarnvelle Pro" };
      case "fs.ensureDir":
        return { success: true, path: p.path };
      case "fs.writeFileAtomic":
        this.files = this.files || new Map();
        this.files.set(p.path, { contents: p.contents, sha256: p.sha256 });
        return { success: true, path: p.path, size: Buffer.byteLength(String(p.contents)) };
      case "tracks.getAll":
        return this.snapshot(this.trackList());
      case "tracks.create": {
        const type = p.type === "midi" || p.type === "instrument" ? "midi" : p.type || "audio";
        const track = { id: this.nextTrackId++, name: p.name || `Track ${this.tracks.length + 1}`, type, muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: type === "midi" ? 2 : Number(p.channelCount) || 1 };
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
      default:
        return `error: unknown method: ${method}`;
    }
    await this.pushTransport();
    return this.transportState();
  }
}
