// Finished region drawings kept as small canvases, so that a frame blits the
// regions that did not change instead of drawing every waveform again. A
// drawing made at another zoom is still blitted, stretched, until there is
// time to draw it again: a frame spends a bounded time on new drawings and
// asks for another frame while any shown region is not current. Bitmaps of
// regions no longer shown (or gone) leave least recently used first.

const minWidth = 64;

export interface RegionBitmap {
  canvas: HTMLCanvasElement;
  // What it was drawn from; compared by identity.
  sources: readonly unknown[];
  pixelsPerBeat: number;
  width: number; // CSS pixels
  height: number;
  pixelWidth: number; // the part of the canvas drawn on
  pixelHeight: number;
  bytes: number;
}

export class RegionBitmaps {
  private readonly entries = new Map<string, RegionBitmap>();
  private total = 0;
  private readonly spare = new Map<string, HTMLCanvasElement[]>();

  constructor(private readonly budgetBytes = 96 * 1024 * 1024) {}

  // The bitmap held for a region, whatever it was drawn from.
  get(id: string): RegionBitmap | undefined {
    const e = this.entries.get(id);
    if (e) {
      this.entries.delete(id);
      this.entries.set(id, e);
    }
    return e;
  }

  static current(e: RegionBitmap, sources: readonly unknown[], pixelsPerBeat: number, width: number, height: number): boolean {
    if (e.pixelsPerBeat !== pixelsPerBeat || e.height !== height || Math.abs(e.width - width) > 0.01 || e.sources.length !== sources.length) return false;
    for (let i = 0; i < sources.length; i++) if (e.sources[i] !== sources[i]) return false;
    return true;
  }

  static sameContent(e: RegionBitmap, sources: readonly unknown[]): boolean {
    if (e.sources.length !== sources.length) return false;
    for (let i = 0; i < sources.length; i++) if (e.sources[i] !== sources[i]) return false;
    return true;
  }

  // Draws a region into its bitmap through `paint` (region-local coordinates).
  render(id: string, sources: readonly unknown[], pixelsPerBeat: number, width: number, height: number, paint: (c: CanvasRenderingContext2D) => void): RegionBitmap | null {
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.ceil(width * ratio));
    const h = Math.max(1, Math.ceil(height * ratio));
    // Allocating a canvas's store is the costly part of a drawing: widths go
    // up in powers of two, so that zooming mostly draws into the store a
    // region has, and stores of regions let go are used again.
    const bucket = Math.max(minWidth, 2 ** Math.ceil(Math.log2(w)));
    const old = this.entries.get(id);
    let canvas: HTMLCanvasElement | undefined;
    if (old) {
      this.entries.delete(id);
      this.total -= old.bytes;
      if (old.canvas.width === bucket && old.canvas.height === h) canvas = old.canvas;
      else this.release(old.canvas);
    }
    canvas ??= this.spare.get(`${bucket}x${h}`)?.pop();
    if (!canvas) {
      canvas = document.createElement("canvas");
      canvas.width = bucket;
      canvas.height = h;
    }
    const c = canvas.getContext("2d");
    if (!c) return null;
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, Math.min(canvas.width, w + 1), h);
    c.setTransform(ratio, 0, 0, ratio, 0, 0);
    paint(c);
    const entry: RegionBitmap = { canvas, sources, pixelsPerBeat, width, height, pixelWidth: w, pixelHeight: h, bytes: canvas.width * canvas.height * 4 };
    this.entries.set(id, entry);
    this.total += entry.bytes;
    for (const [k, v] of this.entries) {
      if (this.total <= this.budgetBytes || k === id) break;
      this.entries.delete(k);
      this.total -= v.bytes;
      this.release(v.canvas);
    }
    return entry;
  }

  private release(canvas: HTMLCanvasElement): void {
    const key = `${canvas.width}x${canvas.height}`;
    const list = this.spare.get(key) ?? [];
    if (list.length < 64) list.push(canvas);
    this.spare.set(key, list);
  }

  bytes(): number {
    return this.total;
  }
}
