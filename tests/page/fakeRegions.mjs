// The fake engine with regions, clips, markers, region jobs, previews, the
// clipboard, request files and the file service's session files: replies in
// the engine's shapes (region replies as snapshot references, "regionListV2"
// pushed as a delta against the last list pushed when few regions changed).
import { createHash } from "node:crypto";
import { FakeEngine } from "./fakeEngine.mjs";

export const supportDir = "/home/user/.config/Tarnvelle Pro";
export const dataDir = "/home/user/Documents/Tarnvelle Pro";
export const sessionsDir = `${dataDir}/Sessions`;
const msPerTick = (tempo) => 60000 / (tempo * 960);
const requestMethods = new Set(["regions.batch", "clipboard.setText", "regions.createMidi", "regions.moveBatch", "regions.setMidiNotes", "regions.appendMidiNotes", "regions.upsertMidiNotes", "regions.deleteMidiNotes", "regions.setMidiControllers", "regions.setPlaybackMidi", "clips.remove", "tempo.renderTimeWarp", "liveStream.open", "automation.setLane"]);

// The region edits a batch may carry.
const batchable = new Set(["regions.create", "regions.createMidi", "regions.delete", "regions.split", "regions.transfer", "regions.move", "regions.moveBatch", "regions.setFade", "regions.setCrossfade", "regions.setGain", "regions.setColor", "regions.setLinkGroup", "regions.setMute", "regions.setLoop", "regions.setClipId", "regions.setRealTimeProperties", "regions.selectMidiTake", "regions.setMidiNotes", "regions.setMidiControllers", "regions.appendMidiNotes", "regions.upsertMidiNotes", "regions.deleteMidiNotes", "regions.setPlaybackMidi", "regions.restoreDeleted"]);

export function sidecarName(id) {
  return (id.replace(/[^\p{L}\p{N}\-_]/gu, "_") || "clip") + ".json";
}

// A peaks object as the engine writes it, from a function of time in seconds per channel.
export function makePeaks({ durationMs, channels = 1, intervalMs = 20, sampleRate = 48000, shape }) {
  const n = Math.ceil(durationMs / intervalMs);
  const mins = [[], []];
  const maxes = [[], []];
  for (let i = 0; i < n; i++)
    for (let c = 0; c < Math.min(2, channels); c++) {
      const [lo, hi] = shape(i * intervalMs / 1000, c);
      mins[c].push(lo);
      maxes[c].push(hi);
    }
  const p = { waveformPeakMins: mins[0], waveformPeakMaxes: maxes[0] };
  if (channels !== 1) {
    p.waveformPeakMinsRight = mins[1];
    p.waveformPeakMaxesRight = maxes[1];
  }
  return { ...p, waveformPeakIntervalMs: intervalMs, durationMs, sampleRate, channelCount: channels };
}

export class RegionsFakeEngine extends FakeEngine {
  constructor() {
    super();
    this.regions = []; // engine order
    this.clips = new Map(); // id -> {path, durationSec, sampleRate, channels}
    this.peakFiles = new Map(); // clip id -> sidecar path
    this.markers = [];
    this.markerCounter = 0;
    this.audioFiles = new Map(); // path -> {durationSec, sampleRate, channels, peaks} or {unusable: the engine's reason}
    this.refusedFileReasons = new Map(); // clip id -> why its import refused a file that is there
    this.midiFiles = new Map(); // path -> bytes
    this.files = new Map(); // path -> {contents, sha256}
    this.requestFiles = new Map();
    this.clipboard = "";
    this.pushSeq = 0;
    this.base = null; // {seq, texts: Map}
    this.fullListReads = 0; // "regions.getAll" answered with the whole list
    this.restoreMode = false;
    // Regions a batch deleted before its other edits, by token (as the engine holds them for an undo).
    this.holding = null;
    this.holds = new Map();
    this.holdCounter = 0;
    this.jobs = new Map();
    this.holdJobs = false;
    // Set to a level: visible ranges are answered with finer peaks of that
    // square wave (by default the engine has none to give).
    this.finePeakLevel = null;
    this.chosenAudio = [];
    this.chosenMidi = [];
    this.chosenProject = "";
    // What the folder chooser answers ("" = dismissed).
    this.chosenFolder = "";
    this.startupPath = "";
    this.regionCounter = 0;
  }

  // ------------------------------------------------------------ resources
  resource(rel) {
    for (const [prefix, kind] of [["tarnvelle/localjson/", "json"], ["tarnvelle/selected-midi/", "midi"]]) {
      if (!rel.startsWith(prefix)) continue;
      const path = rel.substring(prefix.length);
      if (kind === "json") {
        const f = this.files.get(path);
        return f ? { status: 200, contentType: "application/json", body: f.contents } : { status: 404, body: "" };
      }
      const bytes = this.midiFiles.get(path);
      return bytes ? { status: 200, contentType: "audio/midi", body: Buffer.from(bytes) } : { status: 404, body: "" };
    }
    return null;
  }

  writeFile(path, contents) {
    this.files.set(path, { contents, sha256: createHash("sha256").update(contents, "utf8").digest("hex") });
  }

  // ------------------------------------------------------------ regions
  ms(ticks) {
    return ticks * msPerTick(this.transport.tempo);
  }

  regionJson(r) {
    const o = { id: r.id, trackId: Number(r.trackId) };
    if (r.color) o.color = r.color;
    if (r.muted) o.muted = true;
    if (r.name) o.name = r.name;
    o.start = { ticks: r.start, millis: this.ms(r.start) };
    o.end = { ticks: r.end, millis: this.ms(r.end) };
    if (r.offset > 0) o.clipStartOffset = { ticks: r.offset, millis: this.ms(r.offset) };
    if (r.midiNotes) {
      o.midiNotes = r.midiNotes;
      o.midiControllers = r.midiControllers ?? [];
    } else {
      o.clipId = r.clipId;
      if (!this.clips.has(r.clipId)) {
        o.audioMissing = true;
        if (this.refusedFileReasons.has(r.clipId)) o.audioMissingReason = this.refusedFileReasons.get(r.clipId);
      }
      else if (this.peakFiles.has(r.clipId)) o.peaksFile = this.peakFiles.get(r.clipId);
      const clip = this.clips.get(r.clipId);
      if (clip) o.clipDuration = { millis: clip.durationSec * 1000 };
    }
    o.loopEnabled = !!r.loopEnabled;
    if (r.loopLengthTicks > 0) o.loopLength = { ticks: r.loopLengthTicks };
    if (!r.midiNotes) {
      o.clipGain = r.clipGain ?? 0;
      if (r.crossfadeIn > 0) o.crossfadeIn = { millis: r.crossfadeIn };
      else if (r.fadeIn > 0) o.fadeIn = { millis: r.fadeIn };
      if (r.fadeOut > 0) o.fadeOut = { millis: r.fadeOut };
    }
    return o;
  }

  // List elements name their neighbours on the same track (within 10 ms).
  listElements() {
    const list = this.sorted();
    return list.map((r) => {
      const o = this.regionJson(r);
      const left = list.find((x) => x !== r && x.trackId === r.trackId && Math.abs(this.ms(x.end) - this.ms(r.start)) <= 10);
      const right = list.find((x) => x !== r && x.trackId === r.trackId && Math.abs(this.ms(x.start) - this.ms(r.end)) <= 10);
      if (left) o.adjacentLeftId = left.id;
      if (right) o.adjacentRightId = right.id;
      return o;
    });
  }

  sorted() {
    const order = this.tracks.map((t) => String(t.id));
    return this.regions.slice().sort((a, b) => order.indexOf(a.trackId) - order.indexOf(b.trackId) || a.start - b.start);
  }

  listTexts() {
    return this.listElements().map((o) => [o.id, JSON.stringify(o)]);
  }

  async pushRegions(forceFull = false) {
    // A batch pushes once, at its end.
    if (this.batching) return;
    const texts = this.listTexts();
    const seq = ++this.pushSeq;
    let data;
    if (!forceFull && this.base) {
      const upserts = texts.filter(([id, t]) => this.base.texts.get(id) !== t).map(([, t]) => JSON.parse(t));
      const ids = texts.map(([id]) => id);
      const removed = [...this.base.texts.keys()].filter((id) => !ids.includes(id));
      if (!upserts.length && !removed.length && ids.join() === this.base.order.join()) {
        this.pushSeq--;
        return;
      }
      data = { seq, base: this.base.seq, upserts, removed };
      if (ids.join() !== this.base.order.join()) data.order = ids;
    } else data = { seq, full: texts.map(([, t]) => JSON.parse(t)) };
    this.base = { seq, texts: new Map(texts), order: texts.map(([id]) => id) };
    await this.push("regionListV2", this.snapshot(data));
  }

  async pushMarkers() {
    await this.push("markerList", this.snapshot(this.markers.map((m) => this.markerJson(m))));
  }

  markerJson(m) {
    return { id: m.id, name: m.name, position: { ticks: m.ticks, millis: this.ms(m.ticks) } };
  }

  findRegion(id) {
    return this.regions.find((r) => r.id === String(id));
  }

  newId() {
    return `region-${Date.now()}-0.${++this.regionCounter}`;
  }

  // A region placed over others cuts them, as the engine does outside restore mode.
  cut(placed, except = new Set()) {
    if (this.restoreMode) return;
    for (const other of this.regions.slice()) {
      if (other === placed || except.has(other.id) || other.trackId !== placed.trackId) continue;
      if (other.end <= placed.start || other.start >= placed.end) continue;
      if (other.start >= placed.start && other.end <= placed.end) {
        this.regions.splice(this.regions.indexOf(other), 1);
      } else if (other.start < placed.start && other.end > placed.end) {
        const right = { ...other, id: this.newId(), offset: other.offset + (placed.end - other.start), start: placed.end };
        other.end = placed.start;
        this.regions.push(right);
      } else if (other.start < placed.start) {
        other.end = placed.start;
      } else {
        other.offset += placed.end - other.start;
        other.start = placed.end;
      }
    }
  }

  ticksOf(p, key) {
    return Number(p[key + "Ticks"]) || 0;
  }

  async regionsDispatch(method, p) {
    const reply = async (value, push = true) => {
      if (push) await this.pushRegions();
      return this.snapshot(value);
    };
    const regionReply = (r) => reply(r ? this.regionJson(r) : null);
    switch (method) {
      case "regions.getAll": {
        // As the engine: asked, it names the push that carried the list as it is.
        if (p.sequenceIfPushed === true && this.base) {
          const texts = this.listTexts();
          if (texts.length === this.base.order.length && texts.every(([id, t], i) => this.base.order[i] === id && this.base.texts.get(id) === t))
            return this.snapshot({ sequence: this.base.seq });
        }
        this.fullListReads++;
        return this.snapshot(this.listElements());
      }
      case "regions.batch": {
        // As the engine: every call a region edit or nothing runs; each runs
        // as it would alone (failures set for it included) and is answered in a word.
        const calls = Array.isArray(p.calls) ? p.calls : null;
        if (!calls) return this.snapshot({ error: { code: "VALIDATION", message: "calls must be an array of {method, params}" } });
        const bad = calls.findIndex((c) => !c || typeof c !== "object" || !batchable.has(c.method));
        if (bad >= 0) return this.snapshot({ error: { code: "VALIDATION", message: `calls[${bad}] names no region edit a batch can carry` } });
        const results = [];
        this.batching = true;
        this.holding = { collecting: true, spoiled: false, regions: [] };
        try {
          for (const c of calls) {
            if (c.method !== "regions.delete") this.holding.collecting = false;
            this.calls.push({ method: c.method, params: c.params ?? {}, id: "(batch)", inBatch: true });
            let r = this.failing.get(c.method) ?? (this.failOnce.has(c.method) ? this.failOnce.get(c.method) : undefined);
            this.failOnce.delete(c.method);
            if (r === undefined) r = await this.dispatch(c.method, c.params ?? {});
            if (r && typeof r === "object" && typeof r.resourcePath === "string") r = JSON.parse(this.snapshotText(r.resourcePath));
            results.push(r === null || r === undefined ? null : (r && typeof r === "object" && r.error) || (typeof r === "string" && r.startsWith("error")) ? r : true);
          }
        } finally {
          this.batching = false;
        }
        const held = this.holding;
        this.holding = null;
        const reply = { applied: results.filter((r) => r === true).length, results };
        if (!held.spoiled && held.regions.length) {
          reply.heldToken = `held-${++this.holdCounter}`;
          this.holds.set(reply.heldToken, held.regions);
          if (this.holds.size > 8) this.holds.delete(this.holds.keys().next().value);
        }
        await this.pushRegions();
        return this.snapshot(reply);
      }
      case "regions.resyncList":
        this.base = null;
        await this.pushRegions(true);
        return this.snapshot({ success: true });
      case "regions.create":
      case "regions.createMidi": {
        const track = this.find(p.trackId);
        if (!track || (method === "regions.create" && !p.clipId)) return this.snapshot({ error: { code: "NOT_FOUND", message: "Track or clip not found" } });
        const existing = p.regionId && this.findRegion(p.regionId);
        if (existing) return regionReply(existing);
        const r = {
          id: p.regionId || this.newId(),
          trackId: String(track.id),
          start: this.ticksOf(p, "start"),
          end: this.ticksOf(p, "end"),
          offset: Number(p.clipStartOffsetTicks) || 0,
          color: p.color || null,
          muted: !!p.muted,
          name: typeof p.name === "string" ? p.name.trim() : "",
          loopEnabled: !!p.loopEnabled,
          loopLengthTicks: Number(p.loopLengthTicks) || 0,
        };
        if (method === "regions.create") Object.assign(r, { clipId: String(p.clipId), clipGain: Number(p.clipGain) || 0, fadeIn: Number(p.fadeInMs) || 0, fadeOut: Number(p.fadeOutMs) || 0, crossfadeIn: Number(p.crossfadeInMs) || 0 });
        else Object.assign(r, { midiNotes: (p.midiNotes || []).map((n, i) => ({ id: n.id || `n${i}`, pitch: n.pitch ?? 60, startTicks: n.startTicks ?? 0, durationTicks: n.durationTicks ?? 960, velocity: n.velocity ?? 100, channel: n.channel ?? 0 })), midiControllers: (p.midiControllers || []).map((c, i) => ({ id: c.id || `c${i}`, ...c })) });
        this.regions.push(r);
        this.cut(r);
        return regionReply(r);
      }
      case "regions.move": {
        const r = this.findRegion(p.regionId);
        if (!r) return this.snapshot({ error: { code: "NOT_FOUND", message: "Region not found" } });
        r.start = this.ticksOf(p, "start");
        r.end = this.ticksOf(p, "end");
        if (Number(p.clipStartOffsetTicks ?? -1) >= 0) r.offset = Number(p.clipStartOffsetTicks);
        this.cut(r);
        return regionReply(r);
      }
      case "regions.moveBatch": {
        const moves = Array.isArray(p.moves) ? p.moves : [];
        const ids = new Set(moves.map((m) => String(m.regionId)));
        for (const m of moves) {
          const r = this.findRegion(m.regionId);
          if (!r) continue;
          r.start = this.ticksOf(m, "start");
          r.end = this.ticksOf(m, "end");
          if (Number(m.clipStartOffsetTicks ?? -1) >= 0) r.offset = Number(m.clipStartOffsetTicks);
        }
        for (const m of moves) {
          const r = this.findRegion(m.regionId);
          if (r) this.cut(r, ids);
        }
        await this.pushRegions();
        return this.snapshot(this.listElements());
      }
      case "regions.delete": {
        const r = this.findRegion(p.regionId);
        if (!r) return { error: { code: "NOT_FOUND", message: "Region not found" } };
        if (this.holding) {
          const joined = r.crossfadeIn > 0 || this.regions.some((o) => o.trackId === r.trackId && o.crossfadeIn > 0 && o.start === r.end);
          if (this.holding.collecting && !joined) this.holding.regions.push(structuredClone(r));
          else this.holding.spoiled = true;
        }
        this.regions.splice(this.regions.indexOf(r), 1);
        await this.pushRegions();
        return { success: true, regionId: r.id };
      }
      case "regions.restoreDeleted": {
        const held = this.holds.get(String(p.token ?? ""));
        if (!held) return this.snapshot({ error: { code: "NOT_FOUND", message: "The deleted regions are no longer held" } });
        if (held.some((r) => this.findRegion(r.id) || !this.find(r.trackId))) return this.snapshot({ error: { code: "INVALID_STATE", message: "The deleted regions no longer fit where they were" } });
        this.holds.delete(String(p.token));
        this.regions.push(...held);
        await this.pushRegions();
        return this.snapshot({ success: true });
      }
      case "regions.split": {
        const r = this.findRegion(p.regionId);
        const at = this.ticksOf(p, "split");
        if (!r || at <= r.start || at >= r.end) return this.snapshot({ error: { code: "NOT_FOUND", message: "Region (or split point outside region) not found" } });
        const right = { ...r, id: p.rightId || this.newId(), start: at, offset: r.offset + (at - r.start), fadeIn: 0, crossfadeIn: 0 };
        r.end = at;
        r.fadeOut = 0;
        this.regions.push(right);
        return reply([this.regionJson(r), this.regionJson(right)]);
      }
      case "regions.transfer": {
        const r = this.findRegion(p.regionId);
        const track = this.find(p.newTrackId);
        if (!r || !track) return this.snapshot({ error: { code: "NOT_FOUND", message: "Region or target track not found" } });
        if (track.type === "master") return this.snapshot({ error: { code: "VALIDATION", message: "Cannot move regions to master tracks." } });
        r.trackId = String(track.id);
        r.start = this.ticksOf(p, "start");
        r.end = this.ticksOf(p, "end");
        this.cut(r);
        return regionReply(r);
      }
      case "regions.setFade":
      case "regions.setCrossfade":
      case "regions.setGain":
      case "regions.setColor":
      case "regions.setMute":
      case "regions.setLoop":
      case "regions.setClipId":
      case "regions.setMidiNotes": {
        const r = this.findRegion(p.regionId);
        if (!r) return method === "regions.setMute" ? this.snapshot({ error: { code: "NOT_FOUND", message: "Region not found" } }) : this.snapshot(null);
        if (method === "regions.setFade") {
          if (Number(p.fadeInMs ?? -1) >= 0) r.fadeIn = Number(p.fadeInMs);
          if (Number(p.fadeOutMs ?? -1) >= 0) r.fadeOut = Number(p.fadeOutMs);
        } else if (method === "regions.setCrossfade") {
          const ms = Number(p.crossfadeMs) || 0;
          if (ms > 0 && !this.regions.some((o) => o.trackId === r.trackId && o !== r && o.end === r.start))
            return this.snapshot({ error: { code: "VALIDATION", message: `Cannot set a crossfade on region ${r.id}: no region on the same track ends where it starts` } });
          r.crossfadeIn = ms;
        } else if (method === "regions.setGain") r.clipGain = Math.max(-100, Math.min(24, Number(p.gainDb) || 0));
        else if (method === "regions.setColor") {
          if (p.color) r.color = String(p.color).replace("#", "");
        } else if (method === "regions.setMute") r.muted = !!p.muted;
        else if (method === "regions.setLoop") {
          if ("loopEnabled" in p) r.loopEnabled = !!p.loopEnabled;
          if ("loopLengthTicks" in p) r.loopLengthTicks = Number(p.loopLengthTicks) || 0;
        } else if (method === "regions.setClipId") {
          const clip = this.clips.get(String(p.clipId));
          if (!clip) return this.snapshot(null);
          r.clipId = String(p.clipId);
          if (r.previous && r.previous[r.clipId]) Object.assign(r, r.previous[r.clipId]);
        } else r.midiNotes = p.midiNotes;
        return regionReply(r);
      }
      case "regions.cancelJob": {
        const job = this.jobs.get(String(p.jobId));
        if (job) job.cancel();
        return this.snapshot({ success: true, cancelled: !!job });
      }
      case "regions.timeStretch":
      case "regions.invertPhase":
        return this.runJob(method, p);
      case "regions.generateAllWaveformPeaks": {
        const peakFiles = {};
        for (const [id, clip] of [...this.clips].sort()) {
          const file = this.audioFiles.get(clip.path);
          if (!file?.peaks) continue;
          const path = `${supportDir}/peaks-cache/${sidecarName(id)}`;
          this.writeFile(path, JSON.stringify(file.peaks));
          this.peakFiles.set(id, path);
          peakFiles[id] = path;
        }
        await this.pushRegions();
        return this.snapshot({ success: true, peakFiles });
      }
      case "regions.getWaveformPeaks": {
        const level = this.finePeakLevel;
        if (level === null || !this.findRegion(p.regionId)) return this.snapshot("error: region has no audio source");
        const durationMs = Number(p.durationMs) || 0;
        const clip = this.clips.get(this.findRegion(p.regionId).clipId);
        const channels = clip?.channels ?? 1;
        const intervalMs = Math.max(0.5, durationMs / Math.max(1, Number(p.targetPeakCount) || 1));
        this.writeFile(String(p.outputPath), JSON.stringify(makePeaks({ durationMs, channels, intervalMs, shape: () => [-level, level] })));
        return this.snapshot({ success: true, filePath: String(p.outputPath), startOffsetMs: Number(p.startOffsetMs) || 0, durationMs, intervalMs, sampleRate: clip?.sampleRate ?? 48000, channelCount: channels });
      }
    }
    return `error: unknown regions method: ${method}`;
  }

  async runJob(method, p) {
    const r = this.findRegion(p.regionId);
    if (!r) return this.snapshot(null);
    if (method === "regions.timeStretch" && !(Number(p.stretchFactor ?? 1) > 0 && Number(p.stretchFactor ?? 1) <= 10)) return this.snapshot("error: stretchFactor must be between 0 and 10");
    if (r.loopEnabled) return this.snapshot("error: turn looping off before processing this region");
    const jobId = String(p.jobId || "");
    let cancelled = false;
    let release;
    const held = new Promise((resolve) => (release = resolve));
    if (jobId) this.jobs.set(jobId, { cancel: () => ((cancelled = true), release()) });
    const progress = (state, fraction) => jobId && this.push("regionJobProgress", fraction === undefined ? { jobId, state } : { jobId, state, fraction });
    await progress("started");
    await progress("progress", 0.5);
    if (this.holdJobs) await held;
    this.jobs.delete(jobId);
    if (cancelled) return this.snapshot("error: cancelled");
    await progress("finished");
    const previousRegion = this.regionJson(r);
    const factor = method === "regions.timeStretch" ? Number(p.stretchFactor ?? 1) : 1;
    const clipId = `${r.clipId}-processed-${++this.regionCounter}`;
    const old = this.clips.get(r.clipId) ?? { durationSec: 1, sampleRate: 48000, channels: 1 };
    const path = `/tmp/tarnvelle_${method === "regions.timeStretch" ? "time_stretch" : "phase_invert"}/${clipId}.wav`;
    this.clips.set(clipId, { ...old, path, durationSec: old.durationSec * factor });
    // The engine writes the processed audio's peaks beside it and names the file in the region.
    const peaksPath = `${supportDir}/peaks-cache/${sidecarName(clipId)}`;
    this.writeFile(peaksPath, JSON.stringify(makePeaks({ durationMs: old.durationSec * factor * 1000, channels: old.channels ?? 1, sampleRate: old.sampleRate ?? 48000, shape: () => [-0.5, 0.5] })));
    this.peakFiles.set(clipId, peaksPath);
    r.previous = { ...(r.previous || {}), [r.clipId]: { start: r.start, end: r.end, offset: r.offset } };
    r.clipId = clipId;
    r.end = r.start + Math.round((r.end - r.start) * factor);
    await this.pushRegions();
    return this.snapshot({ region: this.regionJson(r), clipId, filePath: path, contentType: "audio/wav", durationSec: old.durationSec * factor, previousRegion });
  }

  // ------------------------------------------------------------ requests
  async dispatch(method, p) {
    if (method.startsWith("regions.")) return this.regionsDispatch(method, p);
    switch (method) {
      case "session.hydrate": {
        // Markers outlive a hydration, as in the engine.
        this.regions = [];
        this.holds.clear();
        this.restoreMode = true;
        return super.dispatch(method, p);
      }
      case "session.hydrateFinalize": {
        const r = await super.dispatch(method, p);
        if (!r.pending) {
          this.restoreMode = false;
          this.base = null;
          setTimeout(async () => {
            await this.pushRegions(true);
            await this.pushMarkers();
          }, 0);
        }
        return r;
      }
      case "session.setProjectPath":
        this.projectPath = String(p.path);
        return { legacyStateRefs: {} };
      case "app.getStartupProjectPath":
        return { path: this.startupPath };
      case "clips.import": {
        const path = String(p.filePath || "");
        if (!path) return { success: false, error: "Clip file path is empty" };
        if (!path.startsWith("/")) return { success: false, error: "Clip file path must be absolute: " + path };
        const file = this.audioFiles.get(path);
        if (!file) return { success: false, error: "Clip file does not exist: " + path };
        const id = String(p.clipId || `clip-${this.clips.size + 1}`);
        if (file.broken) {
          this.refusedFileReasons.set(id, "cannot be decoded as audio");
          return { success: false, error: "Clip audio decoder could not open: " + path };
        }
        if (file.unusable) {
          this.refusedFileReasons.set(id, file.unusable);
          return { success: false, error: `Clip file ${file.unusable}: ${path}` };
        }
        this.refusedFileReasons.delete(id);
        this.clips.set(id, { path, durationSec: file.durationSec, sampleRate: file.sampleRate ?? 48000, channels: file.channels ?? 1 });
        return { success: true, id, url: "file://" + encodeURI(path), durationSec: file.durationSec, sampleRate: file.sampleRate ?? 48000, channels: file.channels ?? 1 };
      }
      case "clips.getAll":
        return this.snapshot([...this.clips].sort().map(([id, c]) => ({ id, url: "file://" + encodeURI(c.path), durationSec: c.durationSec, sampleRate: c.sampleRate, channels: c.channels })));
      case "clips.remove": {
        const kept = [];
        let removed = 0;
        for (const id of p.clipIds || []) {
          if (this.clips.has(id) && !this.regions.some((r) => r.clipId === id)) {
            this.clips.delete(id);
            removed++;
          } else kept.push(id);
        }
        return { success: true, removedCount: removed, keptIds: kept };
      }
      case "markers.getAll":
        return this.snapshot(this.markers.map((m) => this.markerJson(m)));
      case "markers.add": {
        const m = { id: p.markerId ? String(p.markerId) : `marker-${++this.markerCounter}`, name: String(p.name ?? ""), ticks: Number(p.positionTicks) || 0 };
        this.markers.push(m);
        await this.pushMarkers();
        return this.markerJson(m);
      }
      case "markers.update": {
        const m = this.markers.find((x) => x.id === String(p.markerId));
        if (!m) return { error: { code: "NOT_FOUND", message: "Marker not found" } };
        if ("name" in p) m.name = String(p.name);
        if ("positionTicks" in p) m.ticks = Number(p.positionTicks) || 0;
        await this.pushMarkers();
        return this.markerJson(m);
      }
      case "markers.delete": {
        const before = this.markers.length;
        this.markers = this.markers.filter((x) => x.id !== String(p.markerId));
        if (before === this.markers.length) return { error: { code: "NOT_FOUND", message: "Marker not found" } };
        await this.pushMarkers();
        return { success: true, markerId: String(p.markerId) };
      }
      case "clipboard.setText":
        this.clipboard = String(p.text ?? "");
        return true;
      case "clipboard.getText":
        return { text: this.clipboard };
      case "bridge.writeRequestResource": {
        const contents = String(p.contents ?? "");
        if (createHash("sha256").update(contents, "utf8").digest("hex") !== p.sha256) return { success: false, error: "Request resource SHA-256 verification failed" };
        const path = `${supportDir}/BridgeRequests/request-${String(this.requestFiles.size + 1).padStart(32, "0")}.json`;
        this.requestFiles.set(path, contents);
        return { success: true, path, size: Buffer.byteLength(contents), resourceFile: path };
      }
      case "bridge.dispatchResource": {
        const text = this.requestFiles.get(String(p.resourceFile));
        if (text === undefined) return { error: { code: "VALIDATION", message: "Invalid bridge request resource path." } };
        this.requestFiles.delete(String(p.resourceFile));
        const carried = JSON.parse(text);
        if (!requestMethods.has(carried.method)) return { error: { code: "UNSUPPORTED", message: "Bridge resource method is not allowed." } };
        this.calls.push({ method: carried.method, params: carried.params, id: "(request file)", viaResource: true });
        return this.dispatch(carried.method, carried.params ?? {});
      }
      case "fs.fileExists": {
        const f = this.files.get(String(p.path));
        return f ? { exists: true, isFile: true, isDirectory: false, size: Buffer.byteLength(f.contents) } : { exists: false, isFile: false, isDirectory: false };
      }
      case "fs.getSessionsDir":
        return { path: sessionsDir };
      case "fs.getAppDataDir":
        return { path: dataDir };
      case "fs.copyFileIfDifferent":
        return { success: true, copied: true, path: p.destPath };
      case "fs.chooseAudioFiles":
        return this.chosenAudio.length ? { files: this.chosenAudio } : { files: [], cancelled: true };
      case "fs.chooseMidiFiles":
        return this.chosenMidi.length ? { files: this.chosenMidi } : { files: [], cancelled: true };
      case "fs.chooseDirectory":
        setTimeout(() => this.push("directoryChosen", this.chosenFolder ? { path: this.chosenFolder } : { cancelled: true }), 0);
        return { started: true };
      case "fs.chooseProjectFile":
        setTimeout(() => this.push("projectPathChosen", this.chosenProject ? { path: this.chosenProject } : { cancelled: true }), 0);
        return { started: true };
      case "fs.revealInFinder":
        return null;
      case "preview.play":
        setTimeout(() => this.push("previewState", { playing: true, currentTimeSec: 0, durationSec: 1, ended: false, buffering: false }), 0);
        return { started: true };
      case "preview.stop":
        return true;
    }
    return super.dispatch(method, p);
  }
}
