// Draws the regions on the timeline's lanes: body, name, waveform (offset,
// loops, clip gain, fades, both channels) or MIDI notes, selection, fades and
// job progress. Also answers where a region lies on screen, for editing.
import type { Region } from "../regions/regionModel";
import { levelFor, rangeOf, type WaveformPeaks } from "../regions/peaks";
import type { WaveformSource } from "../regions/waveforms";
import { ticksPerBeat, type Track } from "../state/model";
import type { Timeline } from "./timeline";
import { rowHeight, trackColour } from "./trackHeaders";

export const regionInsetTop = 3;
export const regionHeaderHeight = 13;
const fineBelowMsPerPixel = 20;

export interface RegionBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface RegionDecorations {
  selected: Set<string>;
  progress: Map<string, number>; // region id -> 0..1 of a running job
  ghost: Region[]; // regions being dragged, drawn where they would land
}

export function gainToLinear(db: number): number {
  return Math.pow(10, db / 20);
}

export class RegionLayer {
  constructor(
    private readonly timeline: Timeline,
    private readonly tracks: () => Track[],
    private readonly regions: () => Region[],
    private readonly waveforms: WaveformSource,
    private readonly decorations: () => RegionDecorations,
  ) {}

  private indexCache: { tracks: Track[]; byId: Map<string, number> } | null = null;

  // Row of a track, from a map rebuilt only when the track list changes.
  trackIndex(trackId: string): number {
    const tracks = this.tracks();
    const c = this.indexCache;
    if (!c || c.tracks.length !== tracks.length || c.tracks.some((t, i) => t !== tracks[i])) this.indexCache = { tracks, byId: new Map(tracks.map((t, i) => [t.id, i])) };
    return this.indexCache!.byId.get(trackId) ?? -1;
  }

  // Lane row under a y in lanes coordinates, or -1.
  rowAt(y: number): number {
    const i = Math.floor((y + this.timeline.scrollTopPx) / rowHeight);
    return i >= 0 && i < this.tracks().length ? i : -1;
  }

  boxOf(r: Region, trackId = r.trackId): RegionBox | null {
    const i = this.trackIndex(trackId);
    if (i < 0) return null;
    const x0 = this.timeline.ticksToX(r.startTicks);
    const x1 = this.timeline.ticksToX(r.endTicks);
    return { x: x0, y: i * rowHeight - this.timeline.scrollTopPx + regionInsetTop, w: Math.max(1, x1 - x0), h: rowHeight - 2 * regionInsetTop - 1 };
  }

  // The box the waveform fills inside a region (under its name strip).
  waveBox(r: Region): RegionBox | null {
    const b = this.boxOf(r);
    return b ? { x: b.x, y: b.y + regionHeaderHeight, w: b.w, h: b.h - regionHeaderHeight } : null;
  }

  regionAt(x: number, y: number): Region | null {
    const list = this.regions();
    for (let i = list.length - 1; i >= 0; i--) {
      const b = this.boxOf(list[i]);
      if (b && x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return list[i];
    }
    return null;
  }

  draw(c: CanvasRenderingContext2D, width: number, height: number): void {
    const tracks = this.tracks();
    const deco = this.decorations();
    const colours = new Map(tracks.map((t, i) => [t.id, trackColour(t, i)]));
    // Only the rows and the time span on screen are looked at.
    const firstRow = Math.floor(this.timeline.scrollTopPx / rowHeight);
    const lastRow = Math.ceil((this.timeline.scrollTopPx + height) / rowHeight);
    const fromTicks = this.timeline.xToTicks(0);
    const toTicks = this.timeline.xToTicks(width);
    this.trackIndex("");
    const rows = this.indexCache!.byId;
    for (const r of this.regions()) {
      const row = rows.get(r.trackId);
      if (row === undefined || row < firstRow || row > lastRow || r.endTicks < fromTicks || r.startTicks > toTicks) continue;
      this.drawRegion(c, r, width, height, colours.get(r.trackId) ?? "#3b82f6", deco, false);
    }
    for (const r of deco.ghost) this.drawRegion(c, r, width, height, colours.get(r.trackId) ?? "#3b82f6", deco, true);
  }

  private drawRegion(c: CanvasRenderingContext2D, r: Region, width: number, height: number, trackCol: string, deco: RegionDecorations, ghost: boolean): void {
    const b = this.boxOf(r);
    if (!b || b.x > width || b.x + b.w < 0 || b.y > height || b.y + b.h < 0) return;
    const colour = r.color ? "#" + r.color : trackCol;
    const selected = deco.selected.has(r.id);
    c.save();
    c.globalAlpha = ghost ? 0.5 : r.muted ? 0.45 : 1;
    c.fillStyle = colour;
    c.globalAlpha *= 0.28;
    c.fillRect(b.x, b.y, b.w, b.h);
    c.globalAlpha = ghost ? 0.5 : r.muted ? 0.45 : 1;
    c.fillStyle = colour;
    c.fillRect(b.x, b.y, b.w, regionHeaderHeight);
    c.beginPath();
    c.rect(b.x, b.y, b.w, b.h);
    c.clip();
    c.fillStyle = "#0d0f12";
    c.font = "10px Inter, system-ui, sans-serif";
    c.textBaseline = "middle";
    const name = typeof r.raw.name === "string" && r.raw.name ? r.raw.name : r.midiNotes ? "MIDI" : r.audioMissing ? "Missing audio" : "Audio";
    c.fillText(name, Math.max(b.x, 0) + 4, b.y + regionHeaderHeight / 2 + 1);

    const wave = { x: b.x, y: b.y + regionHeaderHeight, w: b.w, h: b.h - regionHeaderHeight };
    if (r.midiNotes) this.drawNotes(c, r, wave);
    else if (r.raw.isRecording === true) {
      // A take still recording: its peaks arrive with the pushes and are drawn by the take's own layer.
    } else if (r.audioMissing) this.drawMarked(c, wave, "File missing: Locate…");
    else this.drawWave(c, r, wave, width);

    this.drawFades(c, r, b);
    const p = deco.progress.get(r.id);
    if (p !== undefined) {
      c.fillStyle = "rgba(0,0,0,0.45)";
      c.fillRect(b.x, b.y + b.h - 5, b.w, 5);
      c.fillStyle = "#4fc3ff";
      c.fillRect(b.x, b.y + b.h - 5, b.w * Math.max(0, Math.min(1, p)), 5);
    }
    c.restore();
    c.strokeStyle = selected ? "#ffffff" : "rgba(0,0,0,0.5)";
    c.lineWidth = selected ? 2 : 1;
    c.strokeRect(b.x + 0.5, b.y + 0.5, b.w - 1, b.h - 1);
    c.lineWidth = 1;
  }

  private drawMarked(c: CanvasRenderingContext2D, box: RegionBox, text: string): void {
    c.strokeStyle = "rgba(255,255,255,0.12)";
    for (let x = box.x - box.h; x < box.x + box.w; x += 8) {
      c.beginPath();
      c.moveTo(x, box.y + box.h);
      c.lineTo(x + box.h, box.y);
      c.stroke();
    }
    c.fillStyle = "rgba(255,255,255,0.7)";
    c.fillText(text, Math.max(box.x, 0) + 4, box.y + box.h / 2);
  }

  // Milliseconds of the source file at a tick inside the region (offset and loop applied).
  private fileMsAt(r: Region, ticks: number): number {
    const span = r.endTicks - r.startTicks;
    const msPerTick = span > 0 ? (r.endMillis - r.startMillis) / span : 60000 / (120 * ticksPerBeat);
    let ms = (ticks - r.startTicks) * msPerTick;
    const loopMs = r.loopLengthMillis > 0 ? r.loopLengthMillis : r.loopLengthTicks * msPerTick;
    if (r.loopEnabled && loopMs > 0) ms = ((ms % loopMs) + loopMs) % loopMs;
    return r.offsetMillis + ms;
  }

  private drawWave(c: CanvasRenderingContext2D, r: Region, box: RegionBox, width: number): void {
    const state = this.waveforms.peaksFor(r);
    if (state === "loading") return;
    if (state === "none") {
      this.drawMarked(c, box, "No waveform");
      return;
    }
    const x0 = Math.max(0, Math.floor(box.x));
    const x1 = Math.min(width, Math.ceil(box.x + box.w));
    if (x1 <= x0) return;
    const msPerPx = Math.abs(this.fileMsAt(r, this.timeline.xToTicks(x0 + 1)) - this.fileMsAt(r, this.timeline.xToTicks(x0)));
    let peaks: WaveformPeaks = state;
    let fromMs = 0;
    if (msPerPx > 0 && msPerPx < fineBelowMsPerPixel && !r.loopEnabled) {
      const a = this.fileMsAt(r, this.timeline.xToTicks(x0));
      const b = this.fileMsAt(r, this.timeline.xToTicks(x1));
      const fine = this.waveforms.finePeaksFor(r, Math.floor(a), Math.ceil(b), x1 - x0);
      if (fine && fine.fromMs <= a && fine.fromMs + fine.peaks.durationMs >= b) {
        peaks = fine.peaks;
        fromMs = fine.fromMs;
      }
    }
    const level = levelFor(peaks, Math.max(msPerPx, 1e-6));
    const channels = level.mins.length;
    const laneH = box.h / channels;
    const gain = gainToLinear(r.clipGain);
    const fadeIn = r.crossfadeInMs > 0 ? r.crossfadeInMs : r.fadeInMs;
    const fadeOut = r.fadeOutMs;
    const lengthMs = r.endMillis - r.startMillis;
    c.fillStyle = "rgba(235,242,255,0.85)";
    // One filled outline per channel: a step along the tops, back along the
    // bottoms (axis-aligned, so every column is as crisp as a rectangle).
    const tops = new Float64Array(x1 - x0);
    const bottoms = new Float64Array(x1 - x0);
    for (let ch = 0; ch < channels; ch++) {
      const mid = box.y + laneH * ch + laneH / 2;
      const half = laneH / 2;
      let any = false;
      for (let x = x0; x < x1; x++) {
        const t0 = this.timeline.xToTicks(x);
        const t1 = this.timeline.xToTicks(x + 1);
        const a = this.fileMsAt(r, t0) - fromMs;
        const bMs = this.fileMsAt(r, t1) - fromMs;
        const range = rangeOf(level, ch, Math.min(a, bMs), Math.max(a, bMs));
        if (!range) {
          tops[x - x0] = bottoms[x - x0] = Math.round(mid);
          continue;
        }
        // Fades shape the drawing as they shape the sound (linear here).
        const atMs = (t0 - r.startTicks) * (lengthMs / Math.max(1, r.endTicks - r.startTicks));
        let g = gain;
        if (fadeIn > 0 && atMs < fadeIn) g *= atMs / fadeIn;
        if (fadeOut > 0 && atMs > lengthMs - fadeOut) g *= Math.max(0, (lengthMs - atMs) / fadeOut);
        const hi = Math.max(-1, Math.min(1, range[1] * g));
        const lo = Math.max(-1, Math.min(1, range[0] * g));
        const top = Math.round(mid - hi * half);
        tops[x - x0] = top;
        bottoms[x - x0] = Math.max(top + 1, Math.round(mid - lo * half));
        any = true;
      }
      if (!any) continue;
      c.beginPath();
      c.moveTo(x0, tops[0]);
      for (let x = x0; x < x1; x++) {
        c.lineTo(x, tops[x - x0]);
        c.lineTo(x + 1, tops[x - x0]);
      }
      for (let x = x1 - 1; x >= x0; x--) {
        c.lineTo(x + 1, bottoms[x - x0]);
        c.lineTo(x, bottoms[x - x0]);
      }
      c.closePath();
      c.fill();
    }
  }

  private drawNotes(c: CanvasRenderingContext2D, r: Region, box: RegionBox): void {
    const notes = r.midiNotes ?? [];
    if (!notes.length) return;
    let lo = 127;
    let hi = 0;
    for (const n of notes) {
      lo = Math.min(lo, n.pitch);
      hi = Math.max(hi, n.pitch);
    }
    const rows = Math.max(12, hi - lo + 1);
    const noteH = Math.max(1, box.h / rows);
    c.fillStyle = "rgba(235,242,255,0.85)";
    const loopTicks = r.loopEnabled && r.loopLengthTicks > 0 ? r.loopLengthTicks : 0;
    const span = r.endTicks - r.startTicks;
    const repeats = loopTicks ? Math.ceil(span / loopTicks) : 1;
    for (let k = 0; k < repeats; k++)
      for (const n of notes) {
        const start = r.startTicks + k * loopTicks + n.startTicks - r.offsetTicks;
        if (start >= r.endTicks || start + n.durationTicks <= r.startTicks) continue;
        const x = this.timeline.ticksToX(Math.max(start, r.startTicks));
        const x1 = this.timeline.ticksToX(Math.min(start + n.durationTicks, r.endTicks));
        const y = box.y + box.h - (n.pitch - lo + 1) * noteH;
        c.fillRect(x, y, Math.max(1, x1 - x - 1), Math.max(1, noteH - 1));
      }
  }

  private drawFades(c: CanvasRenderingContext2D, r: Region, b: RegionBox): void {
    if (r.midiNotes) return;
    const msToPx = b.w / Math.max(1, r.endMillis - r.startMillis);
    const fadeIn = r.crossfadeInMs > 0 ? r.crossfadeInMs : r.fadeInMs;
    c.strokeStyle = r.crossfadeInMs > 0 ? "rgba(255,200,80,0.9)" : "rgba(255,255,255,0.8)";
    if (fadeIn > 0) {
      c.beginPath();
      c.moveTo(b.x, b.y + b.h);
      c.lineTo(b.x + fadeIn * msToPx, b.y + regionHeaderHeight);
      c.stroke();
    }
    c.strokeStyle = "rgba(255,255,255,0.8)";
    if (r.fadeOutMs > 0) {
      c.beginPath();
      c.moveTo(b.x + b.w - r.fadeOutMs * msToPx, b.y + regionHeaderHeight);
      c.lineTo(b.x + b.w, b.y + b.h);
      c.stroke();
    }
    // Handles: fades at the top corners.
    c.fillStyle = "rgba(255,255,255,0.9)";
    c.fillRect(b.x + fadeIn * msToPx - 3, b.y + regionHeaderHeight - 3, 6, 6);
    c.fillRect(b.x + b.w - r.fadeOutMs * msToPx - 3, b.y + regionHeaderHeight - 3, 6, 6);
  }
}
