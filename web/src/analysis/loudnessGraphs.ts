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

  // Draws rows [firstRow, firstRow + rows) into the canvas.
  draw(c: CanvasRenderingContext2D, width: number, height: number, map: GraphMapping, firstRow = 0): void {
    c.clearRect(0, 0, width, height);
    const rh = this.rowHeight;
    const last = Math.min(this.tracks.length, firstRow + Math.ceil(height / rh) + 1);
    const scale = (db: number) => Math.max(0, Math.min(1, (db - floorDb) / -floorDb));
    for (let row = firstRow; row < last; row++) {
      const t = this.tracks[row];
      const top = (row - firstRow) * rh;
      const bottom = top + rh - 4;
      const usable = rh - 8;
      c.fillStyle = row % 2 ? "#1b1f25" : "#1e232a";
      c.fillRect(0, top, width, rh);
      const n = t.levels.rmsDb.length;
      // Columns outside the measured range stay empty.
      for (let x = 0; x < width; x++) {
        const i0 = Math.floor((map.secondsOfX(x) - this.startSeconds) / this.intervalSec);
        const i1 = Math.ceil((map.secondsOfX(x + 1) - this.startSeconds) / this.intervalSec);
        if (i1 <= 0 || i0 >= n) continue;
        const peak = t.peak.max(i0, Math.max(i1, i0 + 1));
        const rms = t.rms.max(i0, Math.max(i1, i0 + 1));
        if (!Number.isFinite(peak)) continue;
        const ph = scale(peak) * usable;
        const rhgt = scale(rms) * usable;
        c.fillStyle = "#3b6e94";
        c.fillRect(x, bottom - ph, 1, ph);
        c.fillStyle = "#8fd0ff";
        c.fillRect(x, bottom - rhgt, 1, rhgt);
      }
      c.fillStyle = "#d8dde5";
      c.font = "11px sans-serif";
      c.fillText(t.levels.name, 6, top + 13);
    }
  }
}
