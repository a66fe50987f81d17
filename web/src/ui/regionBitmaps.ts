// Finished region drawings kept as small canvases, so that a frame blits the
// regions that did not change instead of drawing every waveform again. A
// drawing made at another zoom is still blitted, stretched, until there is
// time to draw it again: a frame spends a bounded time on new drawings and
// asks for another frame while any shown region is not current.

const sizeStep = 128;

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
  private spare: HTMLCanvasElement[] = [];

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
    const old = this.entries.get(id);
    let canvas: HTMLCanvasElement;
    if (old) {
      this.entries.delete(id);
      this.total -= old.bytes;
      canvas = old.canvas;
    } else {
      canvas = this.spare.pop() ?? document.createElement("canvas");
    }
    // Resizing a canvas allocates its store again: sizes go up in steps, so
    // that zooming mostly redraws into the store it has.
    if (canvas.width < w || canvas.height < h || canvas.width > 2 * w + sizeStep) {
      canvas.width = Math.ceil(w / sizeStep) * sizeStep;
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
      if (this.spare.length < 32) this.spare.push(v.canvas);
    }
    return entry;
  }

  // Regions that no longer exist let go of their bitmaps.
  retain(ids: Set<string>): void {
    for (const [k, v] of this.entries)
      if (!ids.has(k)) {
        this.entries.delete(k);
        this.total -= v.bytes;
      }
  }

  bytes(): number {
    return this.total;
  }
}
