// Mouse work on the lanes and the marker lane: click, Shift-click and
// rubber-band selection; drags that move (Ctrl copies), trim, slip (Alt+Shift)
// and set fades, clip gain (a handle on the waveform's top) and loop length
// (a handle in the name strip); snapping to the straight or triplet grid,
// region edges, markers and the play head (Alt turns it off); markers added,
// dragged, renamed and deleted; with the Draw tool, a click or a drag on an
// empty lane makes an empty MIDI region there.
import type { Marker } from "../editing/markerStore";
import type { RegionEditor, RegionMove } from "../editing/regionEditor";
import { gridStep, snapTicks, type SnapSettings } from "../editing/snap";
import type { Region } from "../regions/regionModel";
import { ticksPerBeat, type Track } from "../state/model";
import type { Store } from "../state/store";
import type { PlayheadClock } from "./playhead";
import type { RegionLayer } from "./regionLayer";
import { gainHandleAt, loopHandleAt, regionHeaderHeight, regionInsetTop } from "./regionLayer";
import { regionRowHeight } from "./rowLayout";
import { h } from "./dom";
import type { Timeline } from "./timeline";

const edgePx = 6;
const snapPx = 8;
const dragThresholdPx = 3;
export const markerFlagHeight = 12;

type Drag =
  | { kind: "move"; regions: Region[]; startX: number; startY: number; anchorTicks: number; moved: boolean; copy: boolean }
  | { kind: "trim"; region: Region; edge: "start" | "end"; startX: number; moved: boolean }
  | { kind: "slip"; region: Region; startX: number; moved: boolean }
  | { kind: "fade"; region: Region; edge: "in" | "out"; startX: number; moved: boolean }
  | { kind: "gain"; region: Region; startX: number; startY: number; moved: boolean }
  | { kind: "loop"; region: Region; startX: number; moved: boolean }
  | { kind: "band"; x0: number; y0: number; x1: number; y1: number; extend: boolean }
  | { kind: "draw"; track: Track; row: number; x0: number; x1: number; snapOff: boolean };

export class RegionInteraction {
  ghost: Region[] = [];
  band: { x0: number; y0: number; x1: number; y1: number } | null = null;
  markerDrag: { id: string; ticks: number } | null = null;
  snap: SnapSettings = { enabled: true, triplets: false };
  onContextMenu: (region: Region, clientX: number, clientY: number) => void = () => undefined;
  onMarkerMenu: (marker: Marker, clientX: number, clientY: number) => void = () => undefined;
  // The lanes' empty space on a track: double-clicked, or its menu asked for.
  onLaneDoubleClick: (track: Track, ticks: number) => void = () => undefined;
  onLaneMenu: (track: Track, ticks: number, clientX: number, clientY: number) => void = () => undefined;
  // The Draw tool's click (length 0) or drag on a lane's empty space, snapped.
  onLaneDraw: (track: Track, ticks: number, lengthTicks: number) => void = () => undefined;
  onSeek: (ticks: number) => void = () => undefined;
  private drag: Drag | null = null;
  private tool: "pointer" | "draw" = "pointer";
  // Snapping on or off and the straight or triplet grid (placed with the transport's switches).
  readonly gridControl: HTMLElement;
  private readonly snapButton = h("button", { class: "grid-btn", type: "button", title: "Snap to the grid, region edges, markers and the play head (G; hold Alt to drag freely)", "data-testid": "snap-toggle" }, "Snap");
  private readonly tripletButton = h("button", { class: "grid-btn", type: "button", title: "Triplet grid: thirds of the straight grid's steps", "data-testid": "snap-triplets" }, "3");
  // The lanes' tool: the pointer selects and drags; Draw makes MIDI regions.
  readonly toolControl: HTMLElement;
  private readonly drawButton = h("button", { class: "grid-btn", type: "button", "aria-pressed": "false", title: "Draw: click an instrument lane for a one-bar MIDI region, or drag for its length", "data-testid": "arrange-draw-tool" }, "Draw");

  constructor(
    private readonly timeline: Timeline,
    private readonly layer: RegionLayer,
    private readonly editor: RegionEditor,
    private readonly store: Store,
    private readonly clock: PlayheadClock,
    private readonly tracks: () => Track[],
  ) {
    this.snapButton.addEventListener("click", () => {
      this.snap.enabled = !this.snap.enabled;
      this.showGrid();
    });
    this.tripletButton.addEventListener("click", () => {
      this.snap.triplets = !this.snap.triplets;
      this.showGrid();
    });
    this.gridControl = h("span", { class: "grid-control", role: "group", "aria-label": "Grid" }, this.snapButton, this.tripletButton);
    this.drawButton.addEventListener("click", () => this.setTool(this.tool === "draw" ? "pointer" : "draw"));
    this.toolControl = h("span", { class: "grid-control", role: "group", "aria-label": "Tool" }, this.drawButton);
    this.showGrid();
    const lanes = timeline.lanesCanvas;
    lanes.addEventListener("pointerdown", (e) => this.down(e));
    lanes.addEventListener("pointermove", (e) => this.move(e));
    lanes.addEventListener("pointerup", (e) => void this.up(e));
    lanes.addEventListener("contextmenu", (e) => {
      const { x, y } = this.local(e);
      const r = this.layer.regionAt(x, y);
      e.preventDefault();
      if (!r) {
        const empty = this.emptyLaneAt(x, y, e.altKey);
        if (empty) this.onLaneMenu(empty.track, empty.ticks, e.clientX, e.clientY);
        return;
      }
      if (!this.editor.selection.has(r.id)) this.editor.select([r.id]);
      this.onContextMenu(r, e.clientX, e.clientY);
    });
    lanes.addEventListener("dblclick", (e) => {
      const { x, y } = this.local(e);
      if (this.layer.regionAt(x, y)) return;
      const empty = this.emptyLaneAt(x, y, e.altKey);
      if (empty) this.onLaneDoubleClick(empty.track, empty.ticks);
    });
    timeline.rulerPress = (e, x) => this.rulerDown(e, x);
    timeline.rulerCanvas.addEventListener("dblclick", (e) => {
      const m = this.markerAt(e.clientX - timeline.rulerCanvas.getBoundingClientRect().left, e.clientY - timeline.rulerCanvas.getBoundingClientRect().top);
      if (m) this.onMarkerMenu(m, e.clientX, e.clientY);
    });
    timeline.rulerCanvas.addEventListener("contextmenu", (e) => {
      const rect = timeline.rulerCanvas.getBoundingClientRect();
      const m = this.markerAt(e.clientX - rect.left, e.clientY - rect.top);
      if (!m) return;
      e.preventDefault();
      this.onMarkerMenu(m, e.clientX, e.clientY);
    });
  }

  setTool(tool: "pointer" | "draw"): void {
    this.tool = tool;
    this.drawButton.setAttribute("aria-pressed", String(tool === "draw"));
    this.drawButton.classList.toggle("active", tool === "draw");
    this.timeline.lanesCanvas.style.cursor = tool === "draw" ? "crosshair" : "";
  }

  // Puts the grid buttons in step with the settings (also after G or an opened session).
  showGrid(): void {
    this.snapButton.setAttribute("aria-pressed", String(this.snap.enabled));
    this.snapButton.classList.toggle("active", this.snap.enabled);
    this.tripletButton.setAttribute("aria-pressed", String(this.snap.triplets));
    this.tripletButton.classList.toggle("active", this.snap.triplets);
  }

  private local(e: { clientX: number; clientY: number }): { x: number; y: number } {
    const rect = this.timeline.lanesCanvas.getBoundingClientRect();
    return { x: e.clientX - rect.left, y: e.clientY - rect.top };
  }

  // The track whose lane lies at a point with no region, and where something
  // new made there starts: the grid cell under the pointer.
  private emptyLaneAt(x: number, y: number, snapOff: boolean): { track: Track; ticks: number } | null {
    const row = this.layer.rowAt(y);
    const track = row >= 0 ? this.tracks()[row] : undefined;
    return track ? { track, ticks: this.snapped(this.timeline.xToTicks(x), snapOff, [], true) } : null;
  }

  // Where a drop at client coordinates lands: a track row and a snapped position.
  dropTarget(clientX: number, clientY: number): { trackIndex: number; ticks: number } | null {
    const { x, y } = this.local({ clientX, clientY });
    const rect = this.timeline.lanesCanvas.getBoundingClientRect();
    if (x < 0 || y < 0 || x > rect.width || y > rect.height) return null;
    const row = this.layer.rowAt(y);
    return { trackIndex: row < 0 ? this.tracks().length : row, ticks: this.snapped(this.timeline.xToTicks(x), false, []) };
  }

  // ---------------------------------------------------------------- snapping

  snapped(ticks: number, off: boolean, exclude: string[], cell = false): number {
    if (off || !this.snap.enabled) return Math.max(0, Math.round(ticks));
    const s = this.store.get();
    const step = gridStep(this.timeline.pixelsPerBeat, s.transport.timeSignature, this.snap.triplets);
    const anchors: number[] = [this.clock.now().ticks];
    for (const m of this.editor.markers.all()) anchors.push(m.ticks);
    for (const r of this.editor.regions.all()) if (!exclude.includes(r.id)) anchors.push(r.startTicks, r.endTicks);
    const pxToTicks = ticksPerBeat / this.timeline.pixelsPerBeat;
    return snapTicks(ticks, step, anchors, snapPx * pxToTicks, cell ? dragThresholdPx * pxToTicks : undefined);
  }

  // ---------------------------------------------------------------- lanes

  private down(e: PointerEvent): void {
    if (e.button !== 0) return;
    const { x, y } = this.local(e);
    const r = this.layer.regionAt(x, y);
    this.timeline.lanesCanvas.setPointerCapture(e.pointerId);
    if (!r && this.tool === "draw") {
      const row = this.layer.rowAt(y);
      if (row < 0) return;
      const track = this.tracks()[row];
      this.store.update({ selectedTrackId: track.id });
      this.drag = { kind: "draw", track, row, x0: x, x1: x, snapOff: e.altKey };
      return;
    }
    if (!r) {
      const row = this.layer.rowAt(y);
      if (row >= 0) this.store.update({ selectedTrackId: this.tracks()[row].id });
      this.drag = { kind: "band", x0: x, y0: y, x1: x, y1: y, extend: e.shiftKey };
      return;
    }
    const box = this.layer.boxOf(r)!;
    if (e.shiftKey && !e.altKey) {
      this.editor.select([r.id], true);
      return;
    }
    if (!this.editor.selection.has(r.id)) this.editor.select([r.id]);
    else this.store.update({ selectedTrackId: r.trackId });
    const msToPx = box.w / Math.max(1, r.endMillis - r.startMillis);
    const fadeIn = r.crossfadeInMs > 0 ? r.crossfadeInMs : r.fadeInMs;
    const nearTop = y - box.y < regionHeaderHeight + 4 && y - box.y > regionHeaderHeight - 6;
    const gainHandle = gainHandleAt(r, box);
    const loopHandle = loopHandleAt(r, box);
    if (loopHandle && y - box.y >= 0 && y - box.y < 7 && Math.abs(x - loopHandle.x) <= 6) this.drag = { kind: "loop", region: r, startX: x, moved: false };
    else if (!r.midiNotes && nearTop && Math.abs(x - (box.x + fadeIn * msToPx)) <= edgePx) this.drag = { kind: "fade", region: r, edge: "in", startX: x, moved: false };
    else if (!r.midiNotes && nearTop && Math.abs(x - (box.x + box.w - r.fadeOutMs * msToPx)) <= edgePx) this.drag = { kind: "fade", region: r, edge: "out", startX: x, moved: false };
    else if (gainHandle && Math.abs(x - gainHandle.x) <= 8 && Math.abs(y - gainHandle.y) <= 4) this.drag = { kind: "gain", region: r, startX: x, startY: y, moved: false };
    else if (x - box.x <= edgePx) this.drag = { kind: "trim", region: r, edge: "start", startX: x, moved: false };
    else if (box.x + box.w - x <= edgePx) this.drag = { kind: "trim", region: r, edge: "end", startX: x, moved: false };
    else if (e.altKey && e.shiftKey) this.drag = { kind: "slip", region: r, startX: x, moved: false };
    else this.drag = { kind: "move", regions: this.editor.selected(), startX: x, startY: y, anchorTicks: r.startTicks, moved: false, copy: e.ctrlKey || e.metaKey };
  }

  private move(e: PointerEvent): void {
    const d = this.drag;
    if (!d) return;
    const { x, y } = this.local(e);
    if (d.kind === "band") {
      d.x1 = x;
      d.y1 = y;
      this.band = { x0: d.x0, y0: d.y0, x1: x, y1: y };
      this.timeline.requestDraw();
      return;
    }
    if (d.kind === "draw") {
      // The region to be, outlined over its row.
      d.x1 = x;
      d.snapOff = e.altKey;
      const top = this.timeline.rows.rowTop(d.row) - this.timeline.scrollTopPx + regionInsetTop;
      this.band = Math.abs(x - d.x0) < dragThresholdPx ? null : { x0: d.x0, y0: top, x1: x, y1: top + regionRowHeight - 2 * regionInsetTop - 1 };
      this.timeline.requestDraw();
      return;
    }
    if (!d.moved && Math.abs(x - d.startX) < dragThresholdPx && (d.kind !== "move" && d.kind !== "gain" ? true : Math.abs(y - d.startY) < dragThresholdPx)) return;
    d.moved = true;
    this.ghost = this.preview(d, x, y, e.altKey);
    this.timeline.requestDraw();
  }

  private preview(d: Exclude<Drag, { kind: "band" | "draw" }>, x: number, y: number, snapOff: boolean): Region[] {
    const deltaTicks = ((x - d.startX) / this.timeline.pixelsPerBeat) * ticksPerBeat;
    if (d.kind === "move") {
      const anchor = this.snapped(d.anchorTicks + deltaTicks, snapOff, d.regions.map((r) => r.id));
      const shift = Math.max(anchor - d.anchorTicks, -Math.min(...d.regions.map((r) => r.startTicks)));
      const tracks = this.tracks();
      // Rows differ in height (lanes under them): the shift is from row to row.
      const rows = this.timeline.rows;
      const top = this.timeline.scrollTopPx;
      const rowShift = rows.rowNear(y + top) - rows.rowNear(d.startY + top);
      return d.regions.map((r) => {
        const i = tracks.findIndex((t) => t.id === r.trackId);
        const target = tracks[Math.max(0, Math.min(tracks.length - 1, i + rowShift))] ?? tracks[i];
        return { ...r, trackId: target ? target.id : r.trackId, startTicks: r.startTicks + shift, endTicks: r.endTicks + shift };
      });
    }
    const r = d.region;
    if (d.kind === "trim") {
      const at = this.snapped((d.edge === "start" ? r.startTicks : r.endTicks) + deltaTicks, snapOff, [r.id]);
      if (d.edge === "end") return [{ ...r, endTicks: Math.max(r.startTicks + 1, at) }];
      const start = Math.max(r.startTicks - r.offsetTicks, Math.min(at, r.endTicks - 1));
      return [{ ...r, startTicks: start, offsetTicks: r.offsetTicks + (start - r.startTicks), offsetMillis: r.offsetMillis + (start - r.startTicks) * this.msPerTick(r) }];
    }
    if (d.kind === "gain") {
      // Up is louder: a quarter of a decibel per pixel.
      const db = Math.max(-60, Math.min(24, Math.round((r.clipGain + (d.startY - y) * 0.25) * 10) / 10));
      return [{ ...r, clipGain: db }];
    }
    if (d.kind === "loop") {
      const span = r.endTicks - r.startTicks;
      const pass = r.loopEnabled && r.loopLengthTicks > 0 ? r.loopLengthTicks : span;
      const at = this.snapped(r.startTicks + pass + deltaTicks, snapOff, [r.id]);
      const length = Math.max(1, Math.round(at - r.startTicks));
      return [{ ...r, loopEnabled: true, loopLengthTicks: length, loopLengthMillis: length * this.msPerTick(r) }];
    }
    if (d.kind === "slip") {
      const offset = Math.max(0, r.offsetTicks - deltaTicks);
      return [{ ...r, offsetTicks: offset, offsetMillis: offset * this.msPerTick(r) }];
    }
    const length = r.endMillis - r.startMillis;
    if (d.edge === "in") return [{ ...r, fadeInMs: Math.min(length, Math.max(0, r.fadeInMs + deltaTicks * this.msPerTick(r))), crossfadeInMs: 0 }];
    return [{ ...r, fadeOutMs: Math.min(length, Math.max(0, r.fadeOutMs - deltaTicks * this.msPerTick(r))) }];
  }

  private msPerTick(r: Region): number {
    const span = r.endTicks - r.startTicks;
    return span > 0 ? (r.endMillis - r.startMillis) / span : 60000 / (this.store.get().transport.tempoBpm * ticksPerBeat);
  }

  private async up(_e: PointerEvent): Promise<void> {
    const d = this.drag;
    this.drag = null;
    if (!d) return;
    if (d.kind === "band") {
      this.band = null;
      const x0 = Math.min(d.x0, d.x1);
      const x1 = Math.max(d.x0, d.x1);
      const y0 = Math.min(d.y0, d.y1);
      const y1 = Math.max(d.y0, d.y1);
      if (x1 - x0 < dragThresholdPx && y1 - y0 < dragThresholdPx) {
        if (!d.extend) this.editor.select([]);
      } else {
        const ids = this.editor.regions
          .all()
          .filter((r) => {
            const b = this.layer.boxOf(r);
            return b && b.x < x1 && b.x + b.w > x0 && b.y < y1 && b.y + b.h > y0;
          })
          .map((r) => r.id);
        this.editor.select(ids, d.extend);
      }
      this.timeline.requestDraw();
      return;
    }
    if (d.kind === "draw") {
      this.band = null;
      this.timeline.requestDraw();
      const from = Math.min(d.x0, d.x1);
      const to = Math.max(d.x0, d.x1);
      const start = this.snapped(this.timeline.xToTicks(from), d.snapOff, []);
      const end = to - from < dragThresholdPx ? start : this.snapped(this.timeline.xToTicks(to), d.snapOff, []);
      this.onLaneDraw(d.track, start, Math.max(0, end - start));
      return;
    }
    const ghost = this.ghost;
    this.ghost = [];
    this.timeline.requestDraw();
    if (!d.moved || !ghost.length) return;
    if (d.kind === "move") {
      const moves: RegionMove[] = d.regions.map((r, i) => ({ region: r, trackId: ghost[i].trackId, startTicks: ghost[i].startTicks, endTicks: ghost[i].endTicks }));
      if (!d.copy && moves.every((m) => m.trackId === m.region.trackId && m.startTicks === m.region.startTicks)) return;
      await this.editor.applyMoves(moves, d.copy);
    } else if (d.kind === "trim") {
      await this.editor.trim(d.region, d.edge, d.edge === "start" ? ghost[0].startTicks : ghost[0].endTicks);
    } else if (d.kind === "slip") {
      await this.editor.slip(d.region, ghost[0].offsetTicks);
    } else if (d.kind === "gain") {
      if (ghost[0].clipGain !== d.region.clipGain) await this.editor.setGain([d.region.id], ghost[0].clipGain);
    } else if (d.kind === "loop") {
      await this.editor.setLoop([d.region.id], true, ghost[0].loopLengthTicks);
    } else {
      const g = ghost[0];
      if (d.edge === "in" && d.region.crossfadeInMs > 0) await this.editor.setCrossfade(d.region, g.fadeInMs);
      else await this.editor.setFades(d.region, d.edge === "in" ? g.fadeInMs : d.region.fadeInMs, g.fadeOutMs);
    }
  }

  // ---------------------------------------------------------------- markers

  markerAt(x: number, y: number): Marker | null {
    if (y > markerFlagHeight + 2) return null;
    for (const m of this.editor.markers.all()) {
      const mx = this.timeline.ticksToX(m.ticks);
      if (x >= mx - 3 && x <= mx + 40) return m;
    }
    return null;
  }

  private rulerDown(e: PointerEvent, x: number): boolean {
    const rect = this.timeline.rulerCanvas.getBoundingClientRect();
    const m = this.markerAt(x, e.clientY - rect.top);
    if (!m || e.button !== 0) return false;
    const canvas = this.timeline.rulerCanvas;
    canvas.setPointerCapture(e.pointerId);
    const startX = x;
    let moved = false;
    const move = (ev: PointerEvent) => {
      const nx = ev.clientX - rect.left;
      if (!moved && Math.abs(nx - startX) < dragThresholdPx) return;
      moved = true;
      const ticks = this.snapped(m.ticks + ((nx - startX) / this.timeline.pixelsPerBeat) * ticksPerBeat, ev.altKey, []);
      this.markerDrag = { id: m.id, ticks };
      this.timeline.requestDraw();
    };
    const up = () => {
      canvas.removeEventListener("pointermove", move);
      canvas.removeEventListener("pointerup", up);
      const dragged = this.markerDrag;
      this.markerDrag = null;
      if (moved && dragged && dragged.ticks !== m.ticks) void this.editor.updateMarker(m.id, { ticks: dragged.ticks });
      else if (!moved) this.onSeek(m.ticks);
      this.timeline.requestDraw();
    };
    canvas.addEventListener("pointermove", move);
    canvas.addEventListener("pointerup", up);
    return true;
  }

  drawMarkers(c: CanvasRenderingContext2D, width: number): void {
    c.font = "10px Inter, system-ui, sans-serif";
    c.textBaseline = "middle";
    for (const m of this.editor.markers.all()) {
      const ticks = this.markerDrag?.id === m.id ? this.markerDrag.ticks : m.ticks;
      const x = Math.round(this.timeline.ticksToX(ticks)) + 0.5;
      if (x < -60 || x > width) continue;
      const label = m.name || "Marker";
      const w = Math.min(120, c.measureText(label).width + 8);
      c.fillStyle = "#d946ef";
      c.fillRect(x, 0, w, markerFlagHeight);
      c.fillStyle = "#ffffff";
      c.fillText(label, x + 4, markerFlagHeight / 2 + 1);
    }
  }

  drawMarkerLines(c: CanvasRenderingContext2D, height: number): void {
    c.strokeStyle = "rgba(217,70,239,0.45)";
    for (const m of this.editor.markers.all()) {
      const ticks = this.markerDrag?.id === m.id ? this.markerDrag.ticks : m.ticks;
      const x = Math.round(this.timeline.ticksToX(ticks)) + 0.5;
      c.beginPath();
      c.moveTo(x, 0);
      c.lineTo(x, height);
      c.stroke();
    }
    if (this.band) {
      const { x0, y0, x1, y1 } = this.band;
      c.fillStyle = "rgba(79,195,255,0.12)";
      c.strokeStyle = "rgba(79,195,255,0.8)";
      c.fillRect(Math.min(x0, x1), Math.min(y0, y1), Math.abs(x1 - x0), Math.abs(y1 - y0));
      c.strokeRect(Math.min(x0, x1) + 0.5, Math.min(y0, y1) + 0.5, Math.abs(x1 - x0), Math.abs(y1 - y0));
    }
  }
}
