// Per-track level graphs of a loudness measurement, drawn under the timeline
// at its zoom and scroll. Hours of 100 ms intervals are drawn by reading a
// pyramid of maxima (each level halves the previous one), so a frame costs
// about one read per pixel column and track whatever the zoom.

export interface TrackLevels {
  trackId: string;
  name: string;
  rmsDb: Float32Array;
  peakDb: Float32Array;
}

const floorDb = -60;

class MaxPyramid {
  readonly levels: Float32Array[] = [];

  constructor(values: Float32Array) {
    let level = values;
    this.levels.push(level);
    while (level.length > 1) {
      const next = new Float32Array(Math.ceil(level.length / 2));
      for (let i = 0; i < next.length; i++) {
        const a = level[2 * i];
        const b = 2 * i + 1 < level.length ? level[2 * i + 1] : -Infinity;
        next[i] = a > b ? a : b;
      }
      this.levels.push(next);
      level = next;
    }
  }

  // Maximum of [from, to) read at the coarsest level whose blocks fit the span.
  max(from: number, to: number): number {
    const n = this.levels[0].length;
    from = Math.max(0, from);
    to = Math.min(n, to);
    if (to <= from) return NaN;
    const span = to - from;
    let k = 0;
    while (k + 1 < this.levels.length && 1 << (k + 1) <= span) k++;
    const level = this.levels[k];
    const a = from >> k;
    const b = Math.max(a + 1, (to + (1 << k) - 1) >> k);
    let m = -Infinity;
    for (let i = a; i < b && i < level.length; i++) if (level[i] > m) m = level[i];
    return m;
  }
}

export interface GraphMapping {
  // Canvas x of a time in session seconds, and its inverse.
  xOfSeconds(seconds: number): number;
  secondsOfX(x: number): number;
}

export class LoudnessGraphs {
  rowHeight = 44;
  private tracks: { levels: TrackLevels; rms: MaxPyramid; peak: MaxPyramid }[] = [];
  private startSeconds = 0;
  private intervalSec = 0.1;

  set(tracks: TrackLevels[], startSeconds: number, intervalMs: number): void {
    this.startSeconds = startSeconds;
    this.intervalSec = intervalMs > 0 ? intervalMs / 1000 : 0.1;
    this.tracks = tracks.map((levels) => ({ levels, rms: new MaxPyramid(levels.rmsDb), peak: new MaxPyramid(levels.peakDb) }));
  }

  count(): number {
    return this.tracks.length;
  }

  private image: ImageData | null = null;

  // Draws rows [firstRow, firstRow + rows) into the canvas. The columns are
  // written as pixels and put once: a draw call per column would cost far more.
  // Levels are drawn only in the columns [fromX, toX), under the timeline's
  // lanes: left of them (under the track headers) the rows hold their names.
  draw(c: CanvasRenderingContext2D, width: number, height: number, map: GraphMapping, firstRow = 0, fromX = 0, toX = width): void {
    if (!this.image || this.image.width !== width || this.image.height !== height) this.image = c.createImageData(width, height);
    const pixels = new Uint32Array(this.image.data.buffer);
    const rh = this.rowHeight;
    const last = Math.min(this.tracks.length, firstRow + Math.ceil(height / rh));
    const scale = (db: number) => Math.max(0, Math.min(1, (db - floorDb) / -floorDb));
    // Colours as little-endian RGBA words.
    const rgba = (r: number, g: number, b: number) => (255 << 24) | (b << 16) | (g << 8) | r;
    const backgrounds = [rgba(0x1e, 0x23, 0x2a), rgba(0x1b, 0x1f, 0x25)];
    const peakColour = rgba(0x3b, 0x6e, 0x94);
    const rmsColour = rgba(0x8f, 0xd0, 0xff);
    pixels.fill(0);
    // The timeline maps time to x linearly: two points give every column.
    const origin = map.secondsOfX(0);
    const perPixel = (map.secondsOfX(1000) - origin) / 1000;
    for (let row = firstRow; row < last; row++) {
      const t = this.tracks[row];
      const top = (row - firstRow) * rh;
      const rowEnd = Math.min(height, top + rh);
      pixels.fill(backgrounds[row % 2], top * width, rowEnd * width);
      const bottom = Math.min(rowEnd, top + rh - 4);
      const usable = rh - 8;
      const n = t.levels.rmsDb.length;
      const first = Math.max(0, Math.min(width, Math.floor(fromX)));
      const end = Math.max(first, Math.min(width, Math.ceil(toX)));
      let s0 = origin + first * perPixel;
      for (let x = first; x < end; x++) {
        const s1 = origin + (x + 1) * perPixel;
        const i0 = Math.floor((s0 - this.startSeconds) / this.intervalSec);
        const i1 = Math.max(i0 + 1, Math.ceil((s1 - this.startSeconds) / this.intervalSec));
        s0 = s1;
        if (i1 <= 0 || i0 >= n) continue;
        const peak = t.peak.max(i0, i1);
        if (!Number.isFinite(peak)) continue;
        const rms = t.rms.max(i0, i1);
        const py = Math.round(bottom - scale(peak) * usable);
        const ry = Math.max(py, Math.round(bottom - (Number.isFinite(rms) ? scale(rms) : 0) * usable));
        for (let y = py; y < ry; y++) pixels[y * width + x] = peakColour;
        for (let y = ry; y < bottom; y++) pixels[y * width + x] = rmsColour;
      }
    }
    c.putImageData(this.image, 0, 0);
    c.fillStyle = "#d8dde5";
    c.font = "11px sans-serif";
    for (let row = firstRow; row < last; row++) c.fillText(this.tracks[row].levels.name, 6, (row - firstRow) * rh + 13);
  }
}
