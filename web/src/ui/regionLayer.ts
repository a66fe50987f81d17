// Draws the regions on the timeline's lanes: body, name, waveform (offset,
// loops, clip gain, fades, both channels) or MIDI notes, selection, fades and
// job progress. Also answers where a region lies on screen, for editing.
import { missingFileText, type Region } from "../regions/regionModel";
import { levelFor, type WaveformPeaks } from "../regions/peaks";
import type { WaveformSource } from "../regions/waveforms";
import { ticksPerBeat, type Track } from "../state/model";
import { RegionBitmaps, type RegionBitmap } from "./regionBitmaps";
import type { Timeline } from "./timeline";
import { regionRowHeight } from "./rowLayout";
import { trackColour } from "./trackHeaders";
import { WaveColumns, type PlacedWave } from "./waveColumns";

export const regionInsetTop = 3;
export const regionHeaderHeight = 13;
const fineBelowMsPerPixel = 20;
const nameFont = "10px Inter, system-ui, sans-serif";
const waveFill = "rgba(235,242,255,0.85)";
const waveRgba = [235, 242, 255, 217] as const;
// Past this width a region is drawn directly (only its visible part costs).
const maxBitmapWidth = 2400;
// Time a frame may spend on new region drawings; at least a few are always made.
const renderBudgetMs = 2;
const minRendersPerFrame = 3;

interface Shown {
  r: Region;
  b: RegionBox;
  colour: string;
  state: "current" | "zoom" | "changed" | "direct";
  sources: unknown[];
  bitmap: RegionBitmap | undefined;
  // A direct drawing's waveform, written for this frame before the regions are painted.
  wave?: PlacedWave | "loading" | "none";
}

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

// The clip gain handle: the middle of the waveform's top edge (audio regions
// wide enough to hold it).
export function gainHandleAt(r: Region, b: RegionBox): { x: number; y: number } | null {
  if (r.midiNotes || b.w < 40) return null;
  return { x: b.x + b.w / 2, y: b.y + regionHeaderHeight + 4 };
}

// The loop handle: in the name strip, at the end of the first pass of the
// loop (the region's end while it does not loop).
export function loopHandleAt(r: Region, b: RegionBox): { x: number; y: number } | null {
  if (b.w < 24) return null;
  const span = r.endTicks - r.startTicks;
  const pass = r.loopEnabled && r.loopLengthTicks > 0 ? Math.min(r.loopLengthTicks, span) : span;
  return { x: b.x + (span > 0 ? (pass / span) * b.w : b.w) - 6, y: b.y + 4 };
}

// The fade a region starts with: its crossfade where it has one.
function fadeInMsOf(r: Region): number {
  return r.crossfadeInMs > 0 ? r.crossfadeInMs : r.fadeInMs;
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
  ) {
    // The first text drawn in the names' font looks the font up, which costs
    // milliseconds; done while the page is idle, the first list's frame does
    // not pay it.
    const idle = (window as unknown as { requestIdleCallback?: (f: () => void, o: { timeout: number }) => void }).requestIdleCallback;
    const warm = () => {
      const c = document.createElement("canvas").getContext("2d");
      if (!c) return;
      c.font = nameFont;
      c.fillText("Audio", 0, 10);
    };
    if (idle) idle(warm, { timeout: 2000 });
    else setTimeout(warm, 0);
  }

  private indexCache: { tracks: Track[]; byId: Map<string, number> } | null = null;
  // `at[i]` is where the list's region i sits in its track's array (typed, so
  // that grouping a new list of thousands allocates no object per region).
  private grouped: { list: Region[]; byTrack: Map<string, Region[]>; at: Int32Array } | null = null;
  private readonly bitmaps = new RegionBitmaps();
  private readonly columns = new WaveColumns(waveRgba);
  private scratchColumns = 0;
  private firstEntry = new Float64Array(0);
  private endEntry = new Float64Array(0);
  private columnGains = new Float64Array(0);
  // A traced waveform: per channel, then column, the run's top and bottom
  // (bottom <= top where a column shows nothing).
  private runTops = new Float64Array(0);
  private runBottoms = new Float64Array(0);
  private lastPixelsPerBeat = NaN;
  private lastScrollTicks = NaN;
  private lastScrollTop = NaN;

  // Row of a track, from a map rebuilt only when the track list changes.
  trackIndex(trackId: string): number {
    const tracks = this.tracks();
    const c = this.indexCache;
    if (!c || (c.tracks !== tracks && (c.tracks.length !== tracks.length || c.tracks.some((t, i) => t !== tracks[i])))) this.indexCache = { tracks, byId: new Map(tracks.map((t, i) => [t.id, i])) };
    return this.indexCache!.byId.get(trackId) ?? -1;
  }

  // Track row under a y in lanes coordinates (its lanes included), or -1.
  rowAt(y: number): number {
    const i = this.timeline.rows.rowAt(y + this.timeline.scrollTopPx);
    return i < this.tracks().length ? i : -1;
  }

  boxOf(r: Region, trackId = r.trackId): RegionBox | null {
    const i = this.trackIndex(trackId);
    if (i < 0) return null;
    const x0 = this.timeline.ticksToX(r.startTicks);
    const x1 = this.timeline.ticksToX(r.endTicks);
    return { x: x0, y: this.timeline.rows.rowTop(i) - this.timeline.scrollTopPx + regionInsetTop, w: Math.max(1, x1 - x0), h: regionRowHeight - 2 * regionInsetTop - 1 };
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
    const started = performance.now();
    const tracks = this.tracks();
    const deco = this.decorations();
    // Only the rows and the time span on screen are looked at.
    const rows = this.timeline.rows;
    const firstRow = Math.max(0, rows.rowNear(this.timeline.scrollTopPx));
    const lastRow = Math.min(tracks.length - 1, rows.rowNear(this.timeline.scrollTopPx + height));
    const fromTicks = this.timeline.xToTicks(0);
    const toTicks = this.timeline.xToTicks(width);
    const listBefore = this.grouped;
    const byTrack = this.regionsByTrack();
    // A list other than the last (not just regions edited in place): its
    // regions' waveforms have only now been asked for.
    const newList = this.grouped !== listBefore;
    const zooming = this.timeline.pixelsPerBeat !== this.lastPixelsPerBeat;
    // While the view moves, regions come into sight faster than drawings can
    // be made (a fresh canvas's store costs far more than drawing the region
    // on the lanes): those without a current drawing are drawn directly, and
    // their drawings are made once the view rests.
    const moving = zooming || this.timeline.scrollTicks !== this.lastScrollTicks || this.timeline.scrollTopPx !== this.lastScrollTop;
    this.lastPixelsPerBeat = this.timeline.pixelsPerBeat;
    this.lastScrollTicks = this.timeline.scrollTicks;
    this.lastScrollTop = this.timeline.scrollTopPx;
    let behind = false;
    const shown: Shown[] = [];
    for (let row = firstRow; row <= lastRow; row++) {
      const t = tracks[row];
      const list = byTrack.get(t.id);
      if (!list) continue;
      const colour = trackColour(t, row);
      for (const r of list) {
        if (r.endTicks < fromTicks || r.startTicks > toTicks) continue;
        const b = this.boxOf(r);
        if (!b || b.x > width || b.x + b.w < 0 || b.y > height || b.y + b.h < 0) continue;
        const s = this.classify(r, b, colour, zooming);
        if (moving && (s.state === "changed" || s.state === "zoom")) {
          s.state = "direct";
          behind = true;
        }
        shown.push(s);
      }
    }
    if (this.waveforms.fineWishes > 0) {
      const ids = new Set<string>();
      for (const s of shown) ids.add(s.r.id);
      this.waveforms.keepFineWishes((id) => ids.has(id));
    }
    // New and changed drawings first, then those of another zoom, while the frame has time.
    let renders = 0;
    for (const pass of ["changed", "zoom"] as const)
      for (const s of shown) {
        if (s.state !== pass) continue;
        // In the frame that shows a new list, regions whose waveform is still
        // loading keep their placeholder: a drawing now would be made again
        // when the peaks arrive, and that frame should cost no more than the list.
        if (newList && s.sources[2] === "loading") {
          behind = true;
          continue;
        }
        if (renders >= minRendersPerFrame && performance.now() - started > renderBudgetMs) {
          // Without an older drawing to show meanwhile, drawn on the lanes.
          if (!s.bitmap) s.state = "direct";
          behind = true;
          continue;
        }
        renders++;
        this.renderBitmap(s);
      }
    this.columns.begin(width, height);
    for (const s of shown) if (s.state === "direct") this.prepareWave(s, width, height);
    this.columns.commit();
    const smoothing = c.imageSmoothingEnabled;
    c.imageSmoothingEnabled = false;
    for (const s of shown) this.paintShown(c, s, deco, width, height);
    c.imageSmoothingEnabled = smoothing;
    if (deco.ghost.length) {
      const colours = new Map(tracks.map((t, i) => [t.id, trackColour(t, i)]));
      for (const r of deco.ghost) {
        const b = this.boxOf(r);
        if (b) this.drawRegion(c, r, b, width, height, colours.get(r.trackId) ?? "#3b82f6", deco, true);
      }
    }
    // The regions still drawn from another zoom are drawn again in the next
    // frames, and so are all of them once a zoom has come to rest.
    if (behind || zooming) this.timeline.requestDraw();
  }

  // The list grouped by track (list order kept). A list that differs from the
  // last one only in regions edited in place updates their slots.
  private regionsByTrack(): Map<string, Region[]> {
    const list = this.regions();
    const g = this.grouped;
    if (g?.list === list) return g.byTrack;
    if (g && g.list.length === list.length) {
      let inPlace = true;
      const changed: number[] = [];
      for (let i = 0; i < list.length && inPlace; i++) {
        const a = g.list[i];
        const b = list[i];
        if (a === b) continue;
        if (a.id !== b.id || a.trackId !== b.trackId) inPlace = false;
        else changed.push(i);
      }
      if (inPlace) {
        // An in-place change keeps the region's track, so its array is found by it.
        for (const i of changed) g.byTrack.get(list[i].trackId)![g.at[i]] = list[i];
        g.list = list;
        return g.byTrack;
      }
    }
    const byTrack = new Map<string, Region[]>();
    const at = new Int32Array(list.length);
    for (let i = 0; i < list.length; i++) {
      const r = list[i];
      let within = byTrack.get(r.trackId);
      if (!within) byTrack.set(r.trackId, (within = []));
      at[i] = within.length;
      within.push(r);
    }
    this.grouped = { list, byTrack, at };
    return byTrack;
  }

  private classify(r: Region, b: RegionBox, colour: string, zooming: boolean): Shown {
    // While the zoom changes every frame a drawing would not be used twice, and
    // very wide regions (zoomed far in) cost only their visible part: both are
    // drawn directly.
    if (zooming || b.w > maxBitmapWidth) return { r, b, colour, state: "direct", sources: [], bitmap: undefined };
    const peaks = r.midiNotes || r.audioMissing ? null : this.waveforms.peaksFor(r);
    const sources = [r, colour, peaks, this.waveforms.heldFine(r.id)];
    const bitmap = this.bitmaps.get(r.id);
    const ppb = this.timeline.pixelsPerBeat;
    const state = !bitmap || !RegionBitmaps.sameContent(bitmap, sources) ? "changed" : RegionBitmaps.current(bitmap, sources, ppb, b.w, b.h) ? "current" : "zoom";
    return { r, b, colour, state, sources, bitmap };
  }

  private renderBitmap(s: Shown): void {
    const { r, b, colour } = s;
    const local = { x: 0, y: 0, w: b.w, h: b.h };
    s.bitmap = this.bitmaps.render(r.id, s.sources, this.timeline.pixelsPerBeat, b.w, b.h, (c) => this.paintRegion(c, r, local, 0, Math.ceil(b.w), colour, false, true)) ?? undefined;
    s.state = "current";
  }

  private paintShown(c: CanvasRenderingContext2D, s: Shown, deco: RegionDecorations, width: number, height: number): void {
    const { r, b } = s;
    if (s.state === "direct" || !s.bitmap) {
      if (s.state === "direct") this.drawRegion(c, r, b, width, height, s.colour, deco, false, s.wave);
      else this.drawPlaceholder(c, r, b, s.colour, deco);
      return;
    }
    const e = s.bitmap;
    const ratio = window.devicePixelRatio || 1;
    const x = Math.round(b.x);
    const y = Math.round(b.y);
    if (s.state === "current") c.drawImage(e.canvas, 0, 0, e.pixelWidth, e.pixelHeight, x, y, e.pixelWidth / ratio, e.pixelHeight / ratio);
    else c.drawImage(e.canvas, 0, 0, e.pixelWidth, e.pixelHeight, x, y, Math.max(1, Math.round(b.w)), e.height);
    // A region that starts left of the view keeps its name in sight.
    if (b.x < 0 && b.x + b.w > 24) {
      c.globalAlpha = r.muted ? 0.45 : 1;
      c.fillStyle = r.color ? "#" + r.color : s.colour;
      c.fillRect(0, Math.round(b.y), Math.min(width, b.x + b.w), regionHeaderHeight);
      c.fillStyle = "#0d0f12";
      c.font = nameFont;
      c.textBaseline = "middle";
      c.fillText(this.nameOf(r), 4, Math.round(b.y) + regionHeaderHeight / 2 + 1);
      c.globalAlpha = 1;
    }
    this.drawLive(c, r, b, deco);
  }

  // Selection and job progress change without the region changing: drawn over its bitmap.
  private drawLive(c: CanvasRenderingContext2D, r: Region, b: RegionBox, deco: RegionDecorations): void {
    const p = deco.progress.get(r.id);
    if (p !== undefined) {
      c.fillStyle = "rgba(0,0,0,0.45)";
      c.fillRect(b.x, b.y + b.h - 5, b.w, 5);
      c.fillStyle = "#4fc3ff";
      c.fillRect(b.x, b.y + b.h - 5, b.w * Math.max(0, Math.min(1, p)), 5);
    }
    if (deco.selected.has(r.id)) {
      c.strokeStyle = "#ffffff";
      c.lineWidth = 2;
      c.strokeRect(b.x + 0.5, b.y + 0.5, b.w - 1, b.h - 1);
      c.lineWidth = 1;
    }
  }

  // Shown until its drawing is made: the body and the name strip.
  private drawPlaceholder(c: CanvasRenderingContext2D, r: Region, b: RegionBox, trackCol: string, deco: RegionDecorations): void {
    const colour = r.color ? "#" + r.color : trackCol;
    const alpha = r.muted ? 0.45 : 1;
    c.fillStyle = colour;
    c.globalAlpha = alpha * 0.28;
    c.fillRect(b.x, b.y, b.w, b.h);
    c.globalAlpha = alpha;
    c.fillRect(b.x, b.y, b.w, regionHeaderHeight);
    c.globalAlpha = 1;
    this.drawLive(c, r, b, deco);
  }

  private nameOf(r: Region): string {
    return typeof r.raw.name === "string" && r.raw.name ? r.raw.name : r.midiNotes ? "MIDI" : r.audioMissingReason ? "Unusable audio" : r.audioMissing ? "Missing audio" : "Audio";
  }

  private drawRegion(c: CanvasRenderingContext2D, r: Region, b: RegionBox, width: number, height: number, trackCol: string, deco: RegionDecorations, ghost: boolean, wave?: Shown["wave"]): void {
    if (b.x > width || b.x + b.w < 0 || b.y > height || b.y + b.h < 0) return;
    this.paintRegion(c, r, b, Math.max(0, Math.floor(b.x)), Math.min(width, Math.ceil(b.x + b.w)), trackCol, ghost, false, wave);
    this.drawLive(c, r, b, deco);
  }

  // Body, name, waveform or notes, fades and outline, in the box given; only
  // the columns from x0 to x1 of the waveform are computed.
  private paintRegion(c: CanvasRenderingContext2D, r: Region, b: RegionBox, x0: number, x1: number, trackCol: string, ghost: boolean, inBitmap: boolean, wave?: Shown["wave"]): void {
    const colour = r.color ? "#" + r.color : trackCol;
    const name = b.w > 12 ? this.nameOf(r) : null;
    // A bitmap ends at the region's edges. On the lanes a region is clipped
    // to its box only where something it draws would cross it (a name longer
    // than the region, a hatching, a fade or loop handle past an edge): the
    // state saved for a clip was a large share of a far-out zoom frame, and
    // the waveform and fade handles are otherwise kept inside by their bounds.
    const clipped = !inBitmap && (ghost || this.crossesBox(c, r, b, name, wave));
    if (inBitmap || clipped) c.save();
    c.globalAlpha = ghost ? 0.5 : r.muted ? 0.45 : 1;
    c.fillStyle = colour;
    c.globalAlpha *= 0.28;
    c.fillRect(b.x, b.y, b.w, b.h);
    c.globalAlpha = ghost ? 0.5 : r.muted ? 0.45 : 1;
    c.fillStyle = colour;
    c.fillRect(b.x, b.y, b.w, regionHeaderHeight);
    if (clipped) {
      c.beginPath();
      c.rect(b.x, b.y, b.w, b.h);
      c.clip();
    }
    if (name !== null) {
      c.fillStyle = "#0d0f12";
      c.font = nameFont;
      c.textBaseline = "middle";
      c.fillText(name, Math.max(b.x, 0) + 4, b.y + regionHeaderHeight / 2 + 1);
    }

    const waveBox = this.waveBoxIn(b);
    if (r.midiNotes) this.drawNotes(c, r, waveBox);
    else if (r.raw.isRecording === true) {
      // A take still recording: its peaks arrive with the pushes and are drawn by the take's own layer.
    } else if (r.audioMissing) this.drawMarked(c, waveBox, r.audioMissingReason ? missingFileText(r)! : "File missing: Locate…");
    else if (wave === "none") this.drawMarked(c, waveBox, "No waveform");
    else if (wave && wave !== "loading") this.columns.blit(c, wave, inBitmap || clipped ? undefined : b);
    else if (!wave) this.drawWave(c, r, waveBox, x0, x1);

    this.drawFades(c, r, b, !inBitmap && !clipped);
    this.drawHandles(c, r, b);
    if (inBitmap || clipped) c.restore();
    else c.globalAlpha = 1;
    c.strokeStyle = "rgba(0,0,0,0.5)";
    c.lineWidth = 1;
    c.strokeRect(b.x + 0.5, b.y + 0.5, b.w - 1, b.h - 1);
  }

  // Whether a region drawn on the lanes would draw past its box: its name,
  // a hatching, a waveform drawn here (it may be hatched), a loop handle or a
  // fade longer than the region.
  private crossesBox(c: CanvasRenderingContext2D, r: Region, b: RegionBox, name: string | null, wave: Shown["wave"]): boolean {
    if (r.audioMissing || wave === "none" || (!wave && !r.midiNotes && r.raw.isRecording !== true)) return true;
    if (name !== null && Math.max(b.x, 0) + 4 + this.nameWidth(c, name) > b.x + b.w) return true;
    const loop = loopHandleAt(r, b);
    if (loop && (loop.x - 4 < b.x || loop.x + 4 > b.x + b.w)) return true;
    if (!r.midiNotes) {
      const msToPx = b.w / Math.max(1, r.endMillis - r.startMillis);
      const fadeIn = fadeInMsOf(r);
      if (fadeIn * msToPx > b.w || r.fadeOutMs * msToPx > b.w) return true;
    }
    return false;
  }

  // Names' widths in their font, measured once each.
  private readonly nameWidths = new Map<string, number>();
  private nameWidth(c: CanvasRenderingContext2D, name: string): number {
    let w = this.nameWidths.get(name);
    if (w === undefined) {
      const font = c.font;
      c.font = nameFont;
      w = c.measureText(name).width;
      c.font = font;
      if (this.nameWidths.size > 4096) this.nameWidths.clear();
      this.nameWidths.set(name, w);
    }
    return w;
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

  private msPerTick(r: Region): number {
    const span = r.endTicks - r.startTicks;
    return span > 0 ? (r.endMillis - r.startMillis) / span : 60000 / (120 * ticksPerBeat);
  }

  // The part of a region's box under its name strip.
  private waveBoxIn(b: RegionBox): RegionBox {
    return { x: b.x, y: b.y + regionHeaderHeight, w: b.w, h: b.h - regionHeaderHeight };
  }

  // A region drawn directly on the lanes: its waveform's pixels are written
  // with the others of the frame, where paintRegion would draw them.
  private prepareWave(s: Shown, width: number, height: number): void {
    const { r, b } = s;
    if (b.x > width || b.x + b.w < 0 || b.y > height || b.y + b.h < 0) return;
    if (r.midiNotes || r.raw.isRecording === true || r.audioMissing) return;
    const box = this.waveBoxIn(b);
    const x0 = Math.max(0, Math.floor(b.x));
    const x1 = Math.min(width, Math.ceil(b.x + b.w));
    const y = Math.floor(box.y);
    const place = this.columns.place(r.trackId, x0, y, Math.max(0, Math.ceil(x1) - x0), Math.ceil(box.y + box.h) - y + 1);
    const traced = this.traceWave(r, box, x0, x1);
    if (typeof traced === "string") {
      s.wave = traced;
      return;
    }
    for (let ch = 0; ch < traced.channels; ch++) this.columns.runs(place, x0, traced.columns, this.runTops, this.runBottoms, ch * traced.columns);
    s.wave = place;
  }

  // Columns x0..x1 (in the coordinates of `box`, whose left edge is the region's start).
  private drawWave(c: CanvasRenderingContext2D, r: Region, box: RegionBox, x0: number, x1: number): void {
    c.fillStyle = waveFill;
    c.beginPath();
    const traced = this.traceWave(r, box, x0, x1);
    if (traced === "none") this.drawMarked(c, box, "No waveform");
    if (typeof traced === "string") return;
    const { runTops, runBottoms } = this;
    for (let k = 0, count = traced.channels * traced.columns; k < count; k++) {
      const top = runTops[k];
      const bottom = runBottoms[k];
      if (!(bottom <= top)) c.rect(x0 + (k % traced.columns), top, 1, bottom - top);
    }
    c.fill();
  }

  // The waveform as one run of whole pixels per column and channel, from its
  // top to its bottom, written to runTops/runBottoms (channel by channel,
  // `columns` each, starting at column x0); "loading" or "none" when it has no peaks.
  private traceWave(r: Region, box: RegionBox, x0: number, x1: number): "loading" | "none" | { channels: number; columns: number } {
    const state = this.waveforms.peaksFor(r);
    if (state === "loading" || state === "none") return state;
    if (x1 <= x0) return { channels: 0, columns: 0 };
    const msPerTick = this.msPerTick(r);
    const msPerPx = (ticksPerBeat / this.timeline.pixelsPerBeat) * msPerTick;
    const loopMs = r.loopEnabled ? (r.loopLengthMillis > 0 ? r.loopLengthMillis : r.loopLengthTicks * msPerTick) : 0;
    // Milliseconds of the file at a column edge (offset and loop applied).
    const fileMs = (x: number): number => {
      let ms = (x - box.x) * msPerPx;
      if (loopMs > 0) ms = ((ms % loopMs) + loopMs) % loopMs;
      return r.offsetMillis + ms;
    };
    let peaks: WaveformPeaks = state;
    let fromMs = 0;
    if (msPerPx > 0 && msPerPx < fineBelowMsPerPixel && !r.loopEnabled) {
      const a = fileMs(x0);
      const b = fileMs(x1);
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
    const fadeIn = fadeInMsOf(r);
    const fadeOut = r.fadeOutMs;
    const lengthMs = r.endMillis - r.startMillis;
    // A partly covered last column is left out, as the canvas would show half of it.
    const n = Math.max(0, Math.floor(x1 - x0));
    // Per column, shared by the channels: the range of peak entries it covers
    // and the fade gain. Kept between calls: a frame of a zoom traces hundreds of regions.
    if (this.scratchColumns < n) {
      this.scratchColumns = Math.max(n, this.scratchColumns * 2, 256);
      this.firstEntry = new Float64Array(this.scratchColumns);
      this.endEntry = new Float64Array(this.scratchColumns);
      this.columnGains = new Float64Array(this.scratchColumns);
    }
    if (this.runTops.length < n * channels) {
      this.runTops = new Float64Array(Math.max(n * channels, this.runTops.length * 2, 512));
      this.runBottoms = new Float64Array(this.runTops.length);
    }
    const { firstEntry, endEntry, columnGains, runTops, runBottoms } = this;
    const interval = level.intervalMs;
    let left = fileMs(x0) - fromMs;
    for (let i = 0; i < n; i++) {
      const x = x0 + i;
      const right = fileMs(x + 1) - fromMs;
      const first = Math.max(0, Math.floor(Math.min(left, right) / interval));
      firstEntry[i] = first;
      endEntry[i] = Math.max(first + 1, Math.ceil(Math.max(left, right) / interval));
      left = right;
      // Fades shape the drawing as they shape the sound (linear here).
      const atMs = (x - box.x) * msPerPx;
      let g = gain;
      if (fadeIn > 0 && atMs < fadeIn) g *= atMs / fadeIn;
      if (fadeOut > 0 && atMs > lengthMs - fadeOut) g *= Math.max(0, (lengthMs - atMs) / fadeOut);
      columnGains[i] = g;
    }
    for (let ch = 0; ch < channels; ch++) {
      const mins = level.mins[ch];
      const maxes = level.maxes[ch];
      const count = mins.length;
      const mid = box.y + laneH * ch + laneH / 2;
      const half = laneH / 2;
      const at = ch * n;
      for (let i = 0; i < n; i++) {
        const a = firstEntry[i];
        if (a >= count) {
          runTops[at + i] = 1;
          runBottoms[at + i] = 0;
          continue;
        }
        const b = Math.min(count, endEntry[i]);
        let lo = mins[a];
        let hi = maxes[a];
        for (let k = a + 1; k < b; k++) {
          if (mins[k] < lo) lo = mins[k];
          if (maxes[k] > hi) hi = maxes[k];
        }
        const g = columnGains[i];
        const top = Math.round(mid - Math.max(-1, Math.min(1, hi * g)) * half);
        runTops[at + i] = top;
        runBottoms[at + i] = Math.max(top + 1, Math.round(mid - Math.max(-1, Math.min(1, lo * g)) * half));
      }
    }
    return { channels, columns: n };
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
    if (span <= 0) return;
    const repeats = loopTicks ? Math.ceil(span / loopTicks) : 1;
    // Placed within the box, not on the timeline: a region's bitmap has its own origin.
    const xOf = (ticks: number) => box.x + ((ticks - r.startTicks) / span) * box.w;
    for (let k = 0; k < repeats; k++)
      for (const n of notes) {
        const start = r.startTicks + k * loopTicks + n.startTicks - r.offsetTicks;
        if (start >= r.endTicks || start + n.durationTicks <= r.startTicks) continue;
        const x = xOf(Math.max(start, r.startTicks));
        const x1 = xOf(Math.min(start + n.durationTicks, r.endTicks));
        const y = box.y + box.h - (n.pitch - lo + 1) * noteH;
        c.fillRect(x, y, Math.max(1, x1 - x - 1), Math.max(1, noteH - 1));
      }
  }

  // Loop passes are marked where they restart; the gain and loop handles sit on top.
  private drawHandles(c: CanvasRenderingContext2D, r: Region, b: RegionBox): void {
    const span = r.endTicks - r.startTicks;
    if (r.loopEnabled && r.loopLengthTicks > 0 && r.loopLengthTicks < span) {
      const step = (r.loopLengthTicks / span) * b.w;
      if (step >= 3) {
        c.strokeStyle = "rgba(255,255,255,0.35)";
        c.beginPath();
        for (let x = b.x + step; x < b.x + b.w - 1; x += step) {
          c.moveTo(Math.round(x) + 0.5, b.y + regionHeaderHeight);
          c.lineTo(Math.round(x) + 0.5, b.y + b.h);
        }
        c.stroke();
      }
    }
    const loop = loopHandleAt(r, b);
    if (loop) {
      c.fillStyle = r.loopEnabled ? "rgba(255,255,255,0.95)" : "rgba(13,15,18,0.55)";
      c.beginPath();
      c.moveTo(loop.x - 4, loop.y - 3);
      c.lineTo(loop.x + 4, loop.y);
      c.lineTo(loop.x - 4, loop.y + 3);
      c.closePath();
      c.fill();
    }
    const gain = gainHandleAt(r, b);
    if (gain) {
      c.fillStyle = r.clipGain !== 0 ? "rgba(255,214,90,0.95)" : "rgba(255,255,255,0.6)";
      c.fillRect(gain.x - 6, gain.y - 1.5, 12, 3);
    }
  }

  // `bounded`: the handles are cut to the box here, there being no clip.
  private drawFades(c: CanvasRenderingContext2D, r: Region, b: RegionBox, bounded = false): void {
    if (r.midiNotes) return;
    const msToPx = b.w / Math.max(1, r.endMillis - r.startMillis);
    const fadeIn = fadeInMsOf(r);
    c.strokeStyle = r.crossfadeInMs > 0 ? "rgba(255,200,80,0.9)" : "rgba(255,255,255,0.8)";
    if (fadeIn > 0) {
      c.beginPath();
      c.moveTo(b.x, b.y + b.h);
      c.lineTo(b.x + fadeIn * msToPx, b.y + regionHeaderHeight);
      // A crossfade's other half: the region before plays on under this
      // one's start, fading out as this one fades in.
      if (r.crossfadeInMs > 0) {
        c.moveTo(b.x, b.y + regionHeaderHeight);
        c.lineTo(b.x + fadeIn * msToPx, b.y + b.h);
      }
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
    const handle = (x: number) => {
      const from = bounded ? Math.max(x, b.x) : x;
      const to = bounded ? Math.min(x + 6, b.x + b.w) : x + 6;
      if (to > from) c.fillRect(from, b.y + regionHeaderHeight - 3, to - from, 6);
    };
    handle(b.x + fadeIn * msToPx - 3);
    handle(b.x + b.w - r.fadeOutMs * msToPx - 3);
  }
}
