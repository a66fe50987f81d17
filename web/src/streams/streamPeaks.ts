// The waveform of a stream that is still arriving: min and max per 0.05 s
// bucket and channel, filled in wherever each progress event says its
// buckets start, in arrays that grow by doubling so a long stream costs no
// copying per event.
const bucketSecDefault = 0.05;
// A stream longer than this many buckets (about 14 hours) is not drawn further.
const maxBuckets = 1_000_000;

function values(v: unknown): number[] | null {
  return Array.isArray(v) ? (v as unknown[]).map((x) => (typeof x === "number" && Number.isFinite(x) ? Math.max(-1, Math.min(1, x)) : 0)) : null;
}

export class StreamPeaks {
  private lmin = new Float32Array(1024);
  private lmax = new Float32Array(1024);
  private rmin = new Float32Array(1024);
  private rmax = new Float32Array(1024);
  private count = 0;
  bucketSec = bucketSecDefault;

  clear(): void {
    this.count = 0;
  }

  get buckets(): number {
    return this.count;
  }

  durationSec(): number {
    return this.count * this.bucketSec;
  }

  // One progress event; false when it carried nothing usable.
  take(o: Record<string, unknown>): boolean {
    const from = Number(o.peaksFrom);
    const lmin = values(o.leftMin);
    const lmax = values(o.leftMax);
    if (!Number.isInteger(from) || from < 0 || !lmin || !lmax) return false;
    const rmin = values(o.rightMin) ?? lmin;
    const rmax = values(o.rightMax) ?? lmax;
    const n = Math.min(lmin.length, lmax.length, rmin.length, rmax.length);
    const end = Math.min(maxBuckets, from + n);
    if (end <= from) return false;
    const bucket = Number(o.bucketSec);
    if (Number.isFinite(bucket) && bucket > 0) this.bucketSec = bucket;
    this.ensure(end);
    for (let i = from; i < end; i++) {
      const k = i - from;
      this.lmin[i] = lmin[k];
      this.lmax[i] = lmax[k];
      this.rmin[i] = rmin[k];
      this.rmax[i] = rmax[k];
    }
    this.count = Math.max(this.count, end);
    return true;
  }

  private ensure(size: number): void {
    if (size <= this.lmin.length) return;
    let cap = this.lmin.length;
    while (cap < size) cap *= 2;
    const grow = (a: Float32Array) => {
      const b = new Float32Array(cap);
      b.set(a);
      return b;
    };
    this.lmin = grow(this.lmin);
    this.lmax = grow(this.lmax);
    this.rmin = grow(this.rmin);
    this.rmax = grow(this.rmax);
  }

  // Left channel above the middle line, right below; one column per pixel.
  draw(ctx: CanvasRenderingContext2D, width: number, height: number, colour: string): void {
    const n = this.count;
    if (!n) return;
    const half = height / 2;
    const quarter = half / 2;
    ctx.fillStyle = colour;
    const columns = Math.min(width, n);
    const step = width / columns;
    for (let x = 0; x < columns; x++) {
      const a = Math.floor((x * n) / columns);
      const b = Math.max(a + 1, Math.floor(((x + 1) * n) / columns));
      let lo = 1, hi = -1, rlo = 1, rhi = -1;
      for (let i = a; i < b; i++) {
        if (this.lmin[i] < lo) lo = this.lmin[i];
        if (this.lmax[i] > hi) hi = this.lmax[i];
        if (this.rmin[i] < rlo) rlo = this.rmin[i];
        if (this.rmax[i] > rhi) rhi = this.rmax[i];
      }
      const px = x * step;
      const w = Math.max(1, step);
      ctx.fillRect(px, quarter - hi * quarter, w, Math.max(1, (hi - lo) * quarter));
      ctx.fillRect(px, half + quarter - rhi * quarter, w, Math.max(1, (rhi - rlo) * quarter));
    }
  }
}
