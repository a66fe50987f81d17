// The timeline: ruler with bars and beats, the track lanes, the play head and
// the loop range, all on canvas. Click the ruler to move the play head (to the
// grid when snapping is on); drag on it to set the loop. Wheel scrolls,
// Ctrl+wheel zooms.
import type { Actions } from "../actions";
import { barTicks, rulerStepTicks, ticksPerBeat } from "../state/model";
import type { Store } from "../state/store";
import { fitCanvas, h } from "./dom";
import type { PlayheadClock } from "./playhead";
import { RowLayout, regionRowHeight } from "./rowLayout";
import { trackColour } from "./trackHeaders";

export const rulerHeight = 34;
const dragThresholdPx = 4;

export class Timeline {
  readonly el: HTMLElement;
  private readonly ruler = h("canvas", { class: "ruler", "data-testid": "ruler", "aria-label": "Ruler: click to move the play head, drag to set the loop" });
  private readonly lanes = h("canvas", { class: "lanes", "data-testid": "lanes" });
  private readonly lanesBox = h("div", { class: "lanes-box" });
  pixelsPerBeat = 36;
  scrollTicks = 0; // left edge
  private playTicks = 0;
  private dragLoop: { from: number; to: number } | null = null;
  private scrollTop = 0;
  private frameRequested = false;
  private width = 0;
  private lanesHeight = 0;
  // Drawn over the lanes and the ruler, before the play head (regions, markers).
  readonly laneLayers: ((c: CanvasRenderingContext2D, width: number, height: number) => void)[] = [];
  readonly rulerLayers: ((c: CanvasRenderingContext2D, width: number) => void)[] = [];
  // Where a click on the ruler puts the play head (snapping, when it is on; Alt places freely).
  rulerSnap: ((ticks: number, free: boolean) => number) | null = null;
  // Gets a ruler press first; true when it took it (a marker drag).
  rulerPress: ((e: PointerEvent, x: number) => boolean) | null = null;
  // Where each track's row lies (rows grow with the lanes shown under them).
  readonly rows: RowLayout;

  constructor(private readonly store: Store, private readonly actions: Actions, clock: PlayheadClock, private readonly trackList: HTMLElement) {
    // Drawn anew in every frame of a scroll or zoom: a canvas kept in step
    // with the page's own frames is copied whole for the compositor in each
    // (millions of pixels, more than the drawing itself); a desynchronized one
    // hands its frames over by itself.
    this.lanes.getContext("2d", { desynchronized: true });
    this.lanesBox.append(this.lanes);
    this.el = h("div", { class: "timeline" }, this.ruler, this.lanesBox);
    this.rows = new RowLayout(store);
    this.rows.onChange(() => this.requestDraw());
    store.subscribe(() => this.requestDraw());
    clock.onTick((ticks) => {
      this.playTicks = ticks;
      this.follow();
      this.requestDraw();
    });
    // Sizes come from the observer: reading them in a frame would force a
    // layout of whatever else changed in it (the mixer, the headers).
    const sizes = new ResizeObserver((entries) => {
      for (const e of entries) {
        if (e.target === this.el) this.width = e.contentRect.width;
        else this.lanesHeight = e.contentRect.height;
      }
      this.requestDraw();
    });
    sizes.observe(this.el);
    sizes.observe(this.lanesBox);
    trackList.addEventListener("scroll", () => {
      this.scrollTop = trackList.scrollTop;
      this.requestDraw();
    });
    this.wireRuler();
    this.wireWheel();
  }

  // Where the play head is drawn.
  playheadTicks(): number {
    return this.playTicks;
  }

  ticksToX(ticks: number): number {
    return ((ticks - this.scrollTicks) / ticksPerBeat) * this.pixelsPerBeat;
  }

  xToTicks(x: number): number {
    return Math.max(0, this.scrollTicks + (x / this.pixelsPerBeat) * ticksPerBeat);
  }

  private snap(ticks: number): number {
    const step = rulerStepTicks(this.store.get().transport.timeSignature);
    return Math.round(ticks / step) * step;
  }

  get lanesCanvas(): HTMLCanvasElement {
    return this.lanes;
  }

  get rulerCanvas(): HTMLCanvasElement {
    return this.ruler;
  }

  get scrollTopPx(): number {
    return this.scrollTop;
  }

  get trackListElement(): HTMLElement {
    return this.trackList;
  }

  private wireRuler(): void {
    this.ruler.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      const rect = this.ruler.getBoundingClientRect();
      const startX = e.clientX - rect.left;
      if (this.rulerPress?.(e, startX)) return;
      const from = this.snap(this.xToTicks(startX));
      let dragging = false;
      this.ruler.setPointerCapture(e.pointerId);
      const move = (ev: PointerEvent) => {
        const x = ev.clientX - rect.left;
        if (!dragging && Math.abs(x - startX) < dragThresholdPx) return;
        dragging = true;
        this.dragLoop = { from, to: this.snap(this.xToTicks(x)) };
        this.requestDraw();
      };
      const up = (ev: PointerEvent) => {
        this.ruler.removeEventListener("pointermove", move);
        this.ruler.removeEventListener("pointerup", up);
        const x = ev.clientX - rect.left;
        if (dragging && this.dragLoop) {
          const { from: a, to: b } = this.dragLoop;
          this.dragLoop = null;
          if (a !== b) this.actions.setLoop(a, b);
          this.requestDraw();
        } else {
          const ticks = this.xToTicks(x);
          this.actions.seek(this.rulerSnap ? this.rulerSnap(ticks, ev.altKey) : ticks);
        }
      };
      this.ruler.addEventListener("pointermove", move);
      this.ruler.addEventListener("pointerup", up);
    });
  }

  private wireWheel(): void {
    this.el.addEventListener(
      "wheel",
      (e) => {
        if (e.ctrlKey) {
          e.preventDefault();
          const rect = this.el.getBoundingClientRect();
          const anchor = this.xToTicks(e.clientX - rect.left);
          this.pixelsPerBeat = Math.max(4, Math.min(400, this.pixelsPerBeat * (e.deltaY < 0 ? 1.15 : 1 / 1.15)));
          this.scrollTicks = Math.max(0, anchor - ((e.clientX - rect.left) / this.pixelsPerBeat) * ticksPerBeat);
        } else if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
          e.preventDefault();
          const d = e.deltaX || e.deltaY;
          this.scrollTicks = Math.max(0, this.scrollTicks + (d / this.pixelsPerBeat) * ticksPerBeat);
        } else {
          this.trackList.scrollTop += e.deltaY;
          return;
        }
        this.requestDraw();
      },
      { passive: false },
    );
  }

  // While playing, the view pages forward when the play head leaves it.
  private follow(): void {
    if (!this.store.get().transport.isPlaying) return;
    const width = this.width;
    const x = this.ticksToX(this.playTicks);
    if (x > width - 24 || x < 0) this.scrollTicks = Math.max(0, this.playTicks - (width * 0.1 * ticksPerBeat) / this.pixelsPerBeat);
  }

  requestDraw(): void {
    // Hidden (the mixer is shown), a draw does nothing; the size observer
    // asks for one when the view is shown again.
    if (this.frameRequested || this.width <= 0 || this.lanesHeight <= 0) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.draw();
    });
  }

  private draw(): void {
    const width = this.width;
    const lanesHeight = this.lanesHeight;
    // Hidden (the mixer is shown): drawn again when it is shown and sized.
    if (width <= 0 || lanesHeight <= 0) return;
    const s = this.store.get();
    const sig = s.transport.timeSignature;
    const bar = barTicks(sig);
    const beat = bar / Math.max(1, sig.numerator);
    const firstBar = Math.floor(this.scrollTicks / bar);
    const endTicks = this.xToTicks(width);
    const barPx = (bar / ticksPerBeat) * this.pixelsPerBeat;
    const labelEvery = Math.max(1, Math.ceil(48 / Math.max(1, barPx)));

    const loop = this.dragLoop
      ? { start: Math.min(this.dragLoop.from, this.dragLoop.to), end: Math.max(this.dragLoop.from, this.dragLoop.to), on: true }
      : s.transport.loop
        ? { start: s.transport.loop.start.ticks, end: s.transport.loop.end.ticks, on: true }
        : s.loopMemory
          ? { start: s.loopMemory.startTicks, end: s.loopMemory.endTicks, on: false }
          : null;

    // Ruler
    const r = fitCanvas(this.ruler, width, rulerHeight);
    if (r) {
      r.fillStyle = "#1d2026";
      r.fillRect(0, 0, width, rulerHeight);
      if (loop) {
        const x0 = this.ticksToX(loop.start);
        const x1 = this.ticksToX(loop.end);
        r.fillStyle = loop.on ? "rgba(255, 170, 40, 0.85)" : "rgba(150, 150, 160, 0.35)";
        r.fillRect(x0, 2, x1 - x0, 9);
      }
      r.font = "11px Inter, system-ui, sans-serif";
      r.textBaseline = "middle";
      // Lines of one kind go out as one path: a stroke per line costs more than the line.
      const bars = new Path2D();
      const beats = new Path2D();
      r.fillStyle = "#b8bec9";
      for (let b = firstBar; b * bar <= endTicks; b++) {
        const x = Math.round(this.ticksToX(b * bar)) + 0.5;
        bars.moveTo(x, 14);
        bars.lineTo(x, rulerHeight);
        if (b % labelEvery === 0) r.fillText(String(b + 1), x + 4, 23);
        if (barPx / sig.numerator > 10)
          for (let k = 1; k < sig.numerator; k++) {
            const bx = Math.round(this.ticksToX(b * bar + k * beat)) + 0.5;
            beats.moveTo(bx, 26);
            beats.lineTo(bx, rulerHeight);
          }
      }
      r.strokeStyle = "#5a606b";
      r.stroke(bars);
      r.strokeStyle = "#3a3f48";
      r.stroke(beats);
      r.fillStyle = "#2b2f37";
      r.fillRect(0, rulerHeight - 1, width, 1);
      for (const layer of this.rulerLayers) layer(r, width);
      this.drawPlayhead(r, rulerHeight, true);
    }

    // Lanes
    const c = fitCanvas(this.lanes, width, lanesHeight);
    if (!c) return;
    const tracks = s.tracks.filter((t) => t.type !== "master");
    // Only the rows on screen are looked at.
    const rows = this.rows;
    const firstRow = Math.max(0, rows.rowNear(this.scrollTop));
    const lastRow = Math.min(tracks.length - 1, rows.rowNear(this.scrollTop + lanesHeight));
    // The rows are opaque: where they lie on whole device pixels the empty
    // lane colour is filled only below them (a full fill is a screen of
    // pixels more to raster in every frame of a scroll or zoom). Lanes under
    // rows keep them aligned only at whole-number pixel ratios.
    const ratio = window.devicePixelRatio || 1;
    const rowsAligned = Number.isInteger(this.scrollTop * ratio) && Number.isInteger(regionRowHeight * ratio) && (Number.isInteger(ratio) || rows.rowTop(rows.count) === rows.count * regionRowHeight);
    const emptyFrom = rowsAligned && lastRow >= firstRow ? Math.max(0, rows.rowTop(lastRow + 1) - this.scrollTop) : 0;
    c.fillStyle = "#16181d";
    if (emptyFrom < lanesHeight) c.fillRect(0, emptyFrom, width, lanesHeight - emptyFrom);
    for (let i = firstRow; i <= lastRow; i++) {
      const t = tracks[i];
      const top = rows.rowTop(i) - this.scrollTop;
      if (top > lanesHeight) break;
      const y = top;
      const rowHeight = regionRowHeight;
      c.fillStyle = s.selectedTrackId === t.id ? "#20242c" : i % 2 ? "#191b21" : "#1b1e24";
      c.fillRect(0, y, width, rowHeight);
      c.fillStyle = trackColour(t, i);
      c.globalAlpha = t.isMuted ? 0.15 : 0.35;
      c.fillRect(0, y, 3, rowHeight - 1);
      c.globalAlpha = 1;
      c.fillStyle = "#23262d";
      c.fillRect(0, y + rowHeight - 1, width, 1);
      // The space for the track's lanes, which draw themselves over it.
      const extra = rows.rowHeightAt(i) - rowHeight;
      if (extra > 0) {
        c.fillStyle = "#14161a";
        c.fillRect(0, y + rowHeight, width, extra);
      }
    }
    const barLines = new Path2D();
    const beatLines = new Path2D();
    for (let b = firstBar; b * bar <= endTicks; b++) {
      const x = Math.round(this.ticksToX(b * bar)) + 0.5;
      barLines.moveTo(x, 0);
      barLines.lineTo(x, lanesHeight);
      if (barPx / sig.numerator > 14)
        for (let k = 1; k < sig.numerator; k++) {
          const bx = Math.round(this.ticksToX(b * bar + k * beat)) + 0.5;
          beatLines.moveTo(bx, 0);
          beatLines.lineTo(bx, lanesHeight);
        }
    }
    c.strokeStyle = "rgba(255,255,255,0.09)";
    c.stroke(barLines);
    c.strokeStyle = "rgba(255,255,255,0.035)";
    c.stroke(beatLines);
    if (loop) {
      const x0 = this.ticksToX(loop.start);
      const x1 = this.ticksToX(loop.end);
      c.fillStyle = loop.on ? "rgba(255, 170, 40, 0.07)" : "rgba(160,160,170,0.04)";
      c.fillRect(x0, 0, x1 - x0, lanesHeight);
      c.strokeStyle = loop.on ? "rgba(255, 170, 40, 0.5)" : "rgba(160,160,170,0.25)";
      for (const x of [x0, x1]) {
        c.beginPath();
        c.moveTo(Math.round(x) + 0.5, 0);
        c.lineTo(Math.round(x) + 0.5, lanesHeight);
        c.stroke();
      }
    }
    for (const layer of this.laneLayers) layer(c, width, lanesHeight);
    this.drawPlayhead(c, lanesHeight, false);
  }

  private drawPlayhead(ctx: CanvasRenderingContext2D, height: number, withCap: boolean): void {
    const x = Math.round(this.ticksToX(this.playTicks)) + 0.5;
    if (x < -10) return;
    ctx.strokeStyle = "#4fc3ff";
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(x, withCap ? 12 : 0);
    ctx.lineTo(x, height);
    ctx.stroke();
    if (withCap) {
      ctx.fillStyle = "#4fc3ff";
      ctx.beginPath();
      ctx.moveTo(x - 6, 12);
      ctx.lineTo(x + 6, 12);
      ctx.lineTo(x, 20);
      ctx.closePath();
      ctx.fill();
    }
  }
}
