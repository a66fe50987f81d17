// Region tools of the context menu: export to a file of the user's choice,
// loudness with normalise, amplitude envelope, tempo and key, beats with
// markers, key by halves and warp to the grid. Long work runs as a region job
// with progress and Cancel in the jobs list; results are drawn on the region.
import { BridgeError, type BridgeClient } from "../bridge/client";
import type { RenderSaver } from "../bounce/renderSaver";
import type { Region } from "../regions/regionModel";
import type { Store } from "../state/store";
import type { RegionTools } from "../timelineEditing";
import type { Timeline } from "../ui/timeline";
import { closeFloating } from "../ui/regionPanels";
import { h } from "../ui/dom";
import { resourceUrl } from "../regions/waveforms";
import { newClipId } from "../editing/importer";
import { callChecked, failureSentence, FieldReader, newToken, readObject } from "./failures";
import { secondsToTicks, ticksToSeconds } from "./ranges";

type Obj = Record<string, unknown>;

export interface RegionResults {
  loudness?: { intervalMs: number; rmsDb: number[]; peakDb: number[]; maxPeakDb: number | null };
  envelope?: { intervalMs: number; amplitudes: number[] };
  beats?: { beatTimesSec: number[]; durationSec: number | null; clipPath: string };
  badge?: string;
  // The region's audio span the results above were measured on (spanOf).
  span?: string;
}

// What a region's measured results depend on: its clip and the part of it the
// region plays. A trim, a slip or a loop change makes them stale: Normalise
// on a stale peak would raise a region that now reaches a louder part into clipping.
export function spanOf(r: Region): string {
  const ms = (v: number) => Math.round(v * 100) / 100;
  return [r.clipId ?? "", ms(r.offsetMillis), ms(r.endMillis - r.startMillis), r.loopEnabled, ms(r.loopLengthMillis)].join("|");
}

// Most a keyframe segment of a time warp may stretch or squeeze.
const mostWarpRatio = 4;
const normaliseTargetDb = -1;

// Keyframes that move each detected beat onto the session's beat grid, from
// the first beat on; beats that would stretch a segment beyond the engine's
// limit are left out, so the result stays within it.
export function warpKeyframes(beats: number[], durationSec: number, secondsPerBeat: number): { sourceSec: number; targetSec: number }[] | null {
  const sorted = beats.filter((b) => b > 0 && b < durationSec).sort((a, b) => a - b);
  if (sorted.length < 2 || !(secondsPerBeat > 0) || !(durationSec > 0)) return null;
  const first = sorted[0];
  const frames = [{ sourceSec: 0, targetSec: 0 }];
  const within = (ds: number, dt: number) => ds > 0 && dt > 0 && dt / ds <= mostWarpRatio && ds / dt <= mostWarpRatio;
  // A beat left out (a spurious one between two others) does not take a grid step.
  sorted.forEach((b) => {
    const target = first + (frames.length - 1) * secondsPerBeat;
    const prev = frames[frames.length - 1];
    if (within(b - prev.sourceSec, target - prev.targetSec)) frames.push({ sourceSec: b, targetSec: target });
  });
  const last = frames[frames.length - 1];
  const end = { sourceSec: durationSec, targetSec: last.targetSec + (durationSec - last.sourceSec) };
  if (!within(end.sourceSec - last.sourceSec, end.targetSec - last.targetSec)) return null;
  frames.push(end);
  return frames.length > 2 ? frames : null;
}

// Where a time of the source lands in the warped audio: along the keyframes,
// and past the last one at the same speed.
export function warpedTime(frames: { sourceSec: number; targetSec: number }[], sec: number): number {
  for (let i = 1; i < frames.length; i++) {
    const a = frames[i - 1];
    const b = frames[i];
    if (sec <= b.sourceSec) return a.targetSec + ((sec - a.sourceSec) * (b.targetSec - a.targetSec)) / (b.sourceSec - a.sourceSec);
  }
  const last = frames[frames.length - 1];
  return last ? last.targetSec + (sec - last.sourceSec) : sec;
}

// A detected key with its confidence; one the engine does not call clear is
// named as such, since audio without pitch still correlates best with some key.
export function keyText(key: Obj): string {
  const confidence = typeof key.confidence === "number" && Number.isFinite(key.confidence) ? ` (confidence ${Math.round(Math.max(0, Math.min(1, key.confidence)) * 100)}%)` : "";
  if (key.clear === false) return `no clear key${confidence}`;
  return `${String(key.root)} ${key.quality === "minor" ? "minor" : "major"}${confidence}`;
}

export class RegionAnalysis {
  readonly results = new Map<string, RegionResults>();

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly tools: RegionTools,
    private readonly timeline: Timeline,
    private readonly saver: RenderSaver,
  ) {
    tools.menuExtras.push((r, menu) => this.addMenuItems(r, menu));
    timeline.laneLayers.push((c) => this.draw(c));
    tools.regions.subscribe(() => {
      for (const id of [...this.results.keys()]) {
        const r = tools.regions.get(id);
        if (r) this.dropStale(r);
        else this.results.delete(id);
      }
    });
  }

  // Levels, envelope and badge hold for the span they were measured on; beats
  // belong to the whole clip and hold while it stays.
  private dropStale(r: Region): void {
    const res = this.results.get(r.id);
    if (!res || res.span === undefined || res.span === spanOf(r)) return;
    const beats = res.beats && res.span.split("|")[0] === (r.clipId ?? "") ? res.beats : undefined;
    if (beats) this.results.set(r.id, { beats, span: spanOf(r) });
    else this.results.delete(r.id);
    this.timeline.requestDraw();
  }

  private result(id: string): RegionResults {
    const region = this.tools.regions.get(id);
    if (region) this.dropStale(region);
    let r = this.results.get(id);
    if (!r) this.results.set(id, (r = {}));
    if (region) r.span = spanOf(region);
    return r;
  }

  private notify(kind: "error" | "info" | "warning", text: string): void {
    this.store.notify(kind, text);
  }

  private addMenuItems(r: Region, menu: HTMLElement): void {
    if (r.midiNotes || r.audioMissing) return;
    const item = (label: string, testId: string, run: () => void) =>
      h("button", { type: "button", role: "menuitem", "data-testid": testId, onclick: () => {
        closeFloating();
        run();
      } }, label);
    const items = [
      item("Export audio…", "menu-export", () => void this.exportAudio(r)),
      item("Loudness", "menu-loudness", () => void this.loudness(r)),
      item("Normalise", "menu-normalise", () => void this.normalise(r)),
      item("Amplitude envelope", "menu-envelope", () => void this.envelope(r)),
      item("Detect tempo and key", "menu-tempo-key", () => void this.tempoAndKey(r)),
      item("Detect beats", "menu-beats", () => void this.beats(r)),
      item("Key by halves", "menu-key-halves", () => void this.keyByHalves(r)),
      item("Warp to grid", "menu-warp", () => void this.warp(r)),
    ];
    const beats = this.results.get(r.id)?.beats;
    if (beats?.beatTimesSec.length) items.push(item("Add markers at beats", "menu-beat-markers", () => void this.markersAtBeats(r)));
    const del = menu.querySelector('[data-testid="menu-delete"]');
    for (const i of items) del ? menu.insertBefore(i, del) : menu.append(i);
  }

  // A region job in the jobs list, with progress and Cancel; a cancelled job is not an error.
  private async job<T>(r: Region, label: string, run: (jobId: string) => Promise<T>): Promise<T | null> {
    const jobId = newToken("job");
    const editor = this.tools.editor;
    editor.jobs.set(jobId, { jobId, regionId: r.id, label, fraction: 0, state: "started" });
    editor.changed();
    try {
      return await run(jobId);
    } catch (e) {
      const text = failureSentence(e);
      if (!/^cancelled\.?$/i.test(text)) this.notify("error", `${label}: ${text}`);
      return null;
    } finally {
      editor.jobs.delete(jobId);
      editor.changed();
    }
  }

  // A region just made may name a clip the page has not read from the pool yet.
  private async filePathOf(r: Region): Promise<string> {
    if (!r.clipId) return "";
    return this.tools.clipPathOf(r.clipId) || (await this.tools.clipPathAfterRead(r.clipId));
  }

  private async supportFolder(sub: string): Promise<string> {
    const dir = await callChecked<{ path?: string }>(this.bridge, "fs.getAppSupportDir");
    if (typeof dir.path !== "string" || !dir.path.startsWith("/")) throw new BridgeError("IO", "The application folder is not known");
    const path = `${dir.path.replace(/\/+$/, "")}/${sub}`;
    await callChecked(this.bridge, "fs.ensureDir", { path });
    return path;
  }

  // An export is named after its region: the region's name, else its
  // file's, else its track's; never a name with a folder in it.
  private exportName(r: Region): string {
    const own = typeof r.raw.name === "string" ? r.raw.name.trim() : "";
    const file = r.clipId ? (this.tools.clipPathOf(r.clipId).split("/").pop() ?? "").replace(/\.[^.]*$/, "").trim() : "";
    const track = this.store.get().tracks.find((t) => t.id === r.trackId);
    const name = own || file || `${track?.name ?? "Track"} region`;
    return name.replace(/[/\\\0]/g, "_");
  }

  async exportAudio(r: Region): Promise<void> {
    const working = await this.job(r, "Export audio", async (jobId) => {
      const folder = await this.supportFolder("Exports");
      const outputPath = `${folder}/${r.id.replace(/[^\w.-]/g, "_")}-${Date.now()}.wav`;
      const reply = await callChecked(this.bridge, "regions.exportAudio", { regionId: r.id, outputPath, jobId });
      return typeof reply.filePath === "string" && reply.filePath ? reply.filePath : outputPath;
    });
    if (!working) return;
    const outcome = await this.saver.save(working, `${this.exportName(r)}.wav`, "working");
    if (outcome.kind === "saved") this.notify("info", `Saved to ${outcome.path}`);
    else if (outcome.kind === "failed") this.notify("error", "Export audio: " + outcome.text);
  }

  async loudness(r: Region): Promise<RegionResults["loudness"] | null> {
    const entry = await this.job(r, "Loudness", async (jobId) => {
      const reply = await callChecked(this.bridge, "regions.getLoudness", { regionIds: [r.id], intervalMs: 250, jobId });
      const list = Array.isArray(reply.regions) ? reply.regions.map(readObject).filter((x): x is Obj => !!x) : [];
      const mine = list.find((x) => x.regionId === r.id) ?? list[0];
      if (!mine) throw new BridgeError("FAILED", "The measurement did not include this region");
      if (typeof mine.error === "string") throw new BridgeError("FAILED", mine.error);
      return mine;
    });
    if (!entry) return null;
    const f = new FieldReader(entry);
    const loud = { intervalMs: f.num("intervalMs", "the interval") ?? 250, rmsDb: f.numbers("rmsDb", "the RMS levels"), peakDb: f.numbers("peakDb", "the peak levels"), maxPeakDb: f.num("maxPeakDb", "the maximum peak") };
    this.result(r.id).loudness = loud;
    const integrated = f.num("integratedRmsDb", "the integrated RMS");
    this.notify(f.missing.length ? "warning" : "info", `Region loudness: RMS ${integrated === null ? "—" : integrated.toFixed(1) + " dBFS"}, peak ${loud.maxPeakDb === null ? "—" : loud.maxPeakDb.toFixed(1) + " dBFS"}.${f.missing.length ? " " + f.missingText() : ""}`);
    this.timeline.requestDraw();
    return loud;
  }

  // Clip gain that brings the region's peak to -1 dBFS, as one undo step.
  async normalise(r: Region): Promise<void> {
    const current = this.tools.regions.get(r.id) ?? r;
    this.dropStale(current);
    const loud = this.results.get(r.id)?.loudness ?? (await this.loudness(current));
    if (!loud) return;
    if (loud.maxPeakDb === null || loud.maxPeakDb <= -100) {
      this.notify("warning", "Normalise: the region is silent, so there is nothing to raise.");
      return;
    }
    const gainDb = Math.max(-100, Math.min(24, Math.round((normaliseTargetDb - loud.maxPeakDb) * 100) / 100));
    await this.tools.history.record("Normalise", async () => {
      await this.bridge.call("regions.setGain", { regionId: r.id, gainDb });
    });
  }

  async envelope(r: Region): Promise<void> {
    const entry = await this.job(r, "Amplitude envelope", async (jobId) => {
      const folder = await this.supportFolder("Analysis");
      const outputPath = `${folder}/envelope-${r.id.replace(/[^\w.-]/g, "_")}.json`;
      const reply = await callChecked(this.bridge, "regions.getWaveform", { regionId: r.id, outputPath, jobId, channel: "mono", peakIntervalMs: 50 });
      const path = typeof reply.filePath === "string" && reply.filePath ? reply.filePath : outputPath;
      const response = await fetch(resourceUrl("tarnvelle/localjson/", path));
      if (!response.ok) throw new BridgeError("IO", "The envelope file could not be read");
      return (await response.json()) as Obj;
    });
    if (!entry) return;
    const f = new FieldReader(entry);
    this.result(r.id).envelope = { intervalMs: f.num("intervalMs") ?? 50, amplitudes: f.numbers("amplitudes", "the amplitudes") };
    if (f.missing.length) this.notify("warning", "Amplitude envelope: " + f.missingText());
    this.timeline.requestDraw();
  }

  async tempoAndKey(r: Region): Promise<void> {
    try {
      const reply = await this.bridge.call<unknown>("regions.analyzeAudio", { regionId: r.id, type: "both" });
      if (reply === null) return this.notify("warning", "Tempo and key: the region has no audio to analyse.");
      const o = readObject(reply);
      if (!o) throw new BridgeError("FAILED", "The analysis answered in an unknown form");
      const parts: string[] = [];
      const bpm = typeof o.bpm === "number" && Number.isFinite(o.bpm) && o.bpm > 0 ? o.bpm : null;
      if (bpm !== null) parts.push(`${Math.round(bpm * 10) / 10} BPM`);
      const key = readObject(o.keySignature);
      if (key && typeof key.root === "string") parts.push(keyText(key));
      this.result(r.id).badge = parts.length ? parts.join(" · ") : "No tempo or key found";
      this.timeline.requestDraw();
      this.showBadge(r, this.result(r.id).badge ?? "", bpm);
    } catch (e) {
      this.notify("error", "Tempo and key: " + failureSentence(e));
    }
  }

  private showBadge(r: Region, text: string, bpm: number | null): void {
    document.querySelector('[data-testid="region-badge"]')?.remove();
    const el = h("div", { class: "region-badge floating-panel", role: "status", "data-testid": "region-badge", "data-region-id": r.id }, h("span", { "data-testid": "region-badge-text" }, text));
    if (bpm !== null)
      el.append(h("button", { class: "btn", type: "button", "data-testid": "badge-set-tempo", onclick: () => {
        void this.bridge.call("transport.setTempo", { bpm }).catch((e) => this.notify("error", "Setting the tempo: " + failureSentence(e)));
        el.remove();
      } }, "Set session tempo"));
    el.append(h("button", { class: "btn", type: "button", "data-testid": "badge-close", onclick: () => el.remove() }, "Close"));
    const box = this.tools.waveBox(r);
    const lanes = this.timeline.lanesCanvas.getBoundingClientRect();
    el.style.left = `${lanes.left + Math.max(0, box?.x ?? 0)}px`;
    el.style.top = `${lanes.top + (box?.y ?? 0)}px`;
    document.body.append(el);
  }

  async beats(r: Region): Promise<void> {
    const clipPath = await this.filePathOf(r);
    if (!clipPath) return this.notify("warning", "Detect beats: the region's audio file is not known.");
    const reply = await this.job(r, "Detect beats", (jobId) => callChecked(this.bridge, "tempo.analyzeBeats", { filePath: clipPath, jobId }));
    if (!reply) return;
    const f = new FieldReader(reply);
    const beatTimesSec = f.numbers("beatTimesSec", "the beat times").filter((x) => Number.isFinite(x) && x >= 0);
    this.result(r.id).beats = { beatTimesSec, durationSec: f.num("durationSec", "the duration"), clipPath };
    this.notify(f.missing.length ? "warning" : "info", `Detect beats: ${beatTimesSec.length} beats.${f.missing.length ? " " + f.missingText() : ""}`);
    this.timeline.requestDraw();
  }

  // Timeline ticks of the beats inside the region.
  beatTicks(r: Region): number[] {
    const beats = this.results.get(r.id)?.beats;
    if (!beats) return [];
    const offsetSec = ticksToSeconds(this.store, r.offsetTicks);
    return beats.beatTimesSec.map((b) => r.startTicks + secondsToTicks(this.store, b - offsetSec)).filter((t) => t >= r.startTicks && t < r.endTicks);
  }

  async markersAtBeats(r: Region): Promise<void> {
    const ticks = this.beatTicks(r);
    if (!ticks.length) return;
    const stem = this.tools.markers.freshId();
    await this.tools.history.record("Markers at beats", async () => {
      let n = 0;
      for (const t of ticks) {
        n++;
        await this.bridge.call("markers.add", { markerId: `${stem}-b${n}`, name: `Beat ${n}`, positionTicks: Math.max(0, Math.round(t)) });
      }
    });
  }

  async keyByHalves(r: Region): Promise<void> {
    const filePath = await this.filePathOf(r);
    if (!filePath) return this.notify("warning", "Key by halves: the region's audio file is not known.");
    const reply = await this.job(r, "Key by halves", (jobId) => callChecked(this.bridge, "tempo.analyzeKey", { filePath, jobId }));
    if (!reply) return;
    const segments = Array.isArray(reply.segments) ? reply.segments.map(readObject).filter((x): x is Obj => !!x) : [];
    // Spelled as the engine gave them.
    const names = segments.map((s) => (typeof s.root === "string" ? keyText(s) : "unknown"));
    const text = names.length ? names.map((n, i) => `${i === 0 ? "First half" : i === 1 ? "second half" : `part ${i + 1}`}: ${n}`).join("; ") : "No key found";
    this.result(r.id).badge = text;
    this.timeline.requestDraw();
    this.showBadge(r, text, null);
  }

  // Renders the clip with its beats moved onto the session's grid into a new
  // file, imports it and points the region at it, as one undo step.
  async warp(r: Region): Promise<void> {
    let beats = this.results.get(r.id)?.beats;
    if (!beats) {
      await this.beats(r);
      beats = this.results.get(r.id)?.beats;
    }
    if (!beats) return;
    const duration = beats.durationSec;
    const frames = duration ? warpKeyframes(beats.beatTimesSec, duration, 60 / this.store.get().transport.tempoBpm) : null;
    if (!frames) return this.notify("warning", "Warp to grid: there are not enough beats to warp within four times per segment.");
    const outputDurationSec = frames[frames.length - 1].targetSec;
    const rendered = await this.job(r, "Warp to grid", async (jobId) => {
      // The engine knows the job only while it renders: a Cancel before or
      // just after the render is kept here, and nothing more is done.
      const stopIfCancelled = () => {
        if (this.tools.editor.jobs.get(jobId)?.cancelRequested) throw new BridgeError("INVALID_STATE", "Cancelled");
      };
      const dir = await callChecked<{ path?: string }>(this.bridge, "fs.getAppDataDir");
      if (typeof dir.path !== "string" || !dir.path.startsWith("/")) throw new BridgeError("IO", "The application folder is not known");
      const folder = `${dir.path.replace(/\/+$/, "")}/audio-files`;
      await callChecked(this.bridge, "fs.ensureDir", { path: folder });
      const base = (beats!.clipPath.split("/").pop() ?? "clip").replace(/\.[^.]*$/, "").replace(/[^\w.-]/g, "_");
      const outputFilePath = `${folder}/${base}-warped-${Date.now()}.wav`;
      stopIfCancelled();
      const reply = await callChecked(this.bridge, "tempo.renderTimeWarp", { filePath: beats!.clipPath, outputFilePath, outputDurationSec, keyframes: frames, pitchSemitones: 0, jobId });
      stopIfCancelled();
      return reply;
    });
    if (!rendered || typeof rendered.filePath !== "string") return;
    const filePath = rendered.filePath;
    await this.tools.history.record("Warp to grid", async () => {
      const clipId = newClipId();
      await callChecked(this.bridge, "clips.import", { filePath, clipId });
      const reply = await this.bridge.call("regions.setClipId", { regionId: r.id, clipId });
      if (reply === null) throw new BridgeError("NOT_FOUND", "The region is gone");
      // The region plays the same music as before, now on the grid: its
      // offset and end move with the warp, so a stretch does not cut off the
      // last beats nor a squeeze run on past the warped audio.
      const now = this.tools.regions.get(r.id) ?? r;
      const fromSec = now.offsetMillis / 1000;
      const toSec = fromSec + (now.endMillis - now.startMillis) / 1000;
      const offsetSec = Math.max(0, warpedTime(frames, fromSec));
      const lengthSec = warpedTime(frames, toSec) - offsetSec;
      if (lengthSec > 0)
        await callChecked(this.bridge, "regions.move", { regionId: r.id, startTicks: now.startTicks, endTicks: Math.round(now.startTicks + secondsToTicks(this.store, lengthSec)), clipStartOffsetTicks: Math.round(secondsToTicks(this.store, offsetSec)) });
    });
    this.results.delete(r.id);
    this.timeline.requestDraw();
  }

  private draw(c: CanvasRenderingContext2D): void {
    if (!this.results.size) return;
    for (const [id, res] of this.results) {
      const r = this.tools.regions.get(id);
      if (!r) continue;
      const box = this.tools.waveBox(r);
      if (!box || box.w <= 0) continue;
      c.save();
      c.beginPath();
      c.rect(box.x, box.y, box.w, box.h);
      c.clip();
      const msToX = (ms: number) => box.x + ((ms / 1000) / ticksToSeconds(this.store, r.endTicks - r.startTicks)) * box.w;
      if (res.loudness) {
        c.strokeStyle = "#ffcf5a";
        c.lineWidth = 1.5;
        c.beginPath();
        res.loudness.rmsDb.forEach((db, i) => {
          const x = msToX(i * res.loudness!.intervalMs);
          const y = box.y + box.h * Math.min(1, Math.max(0, -db / 60));
          i ? c.lineTo(x, y) : c.moveTo(x, y);
        });
        c.stroke();
      }
      if (res.envelope) {
        c.strokeStyle = "#ff8a65";
        c.lineWidth = 1;
        c.beginPath();
        res.envelope.amplitudes.forEach((a, i) => {
          const x = msToX(i * res.envelope!.intervalMs);
          const y = box.y + box.h * (1 - Math.min(1, Math.max(0, a)));
          i ? c.lineTo(x, y) : c.moveTo(x, y);
        });
        c.stroke();
      }
      if (res.beats) {
        c.fillStyle = "#ff3d7f";
        for (const t of this.beatTicks(r)) c.fillRect(Math.round(this.timeline.ticksToX(t)), box.y, 1, box.h);
      }
      if (res.badge) {
        c.font = "10px sans-serif";
        const w = c.measureText(res.badge).width + 8;
        c.fillStyle = "rgba(0,0,0,0.6)";
        c.fillRect(box.x + box.w - w - 2, box.y + 2, w, 14);
        c.fillStyle = "#fff";
        c.fillText(res.badge, box.x + box.w - w + 2, box.y + 12);
      }
      c.restore();
    }
  }
}
