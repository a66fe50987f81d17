// Waveform peaks: read from the engine's peaks files, kept as min/max
// pyramids (each level halves the resolution of the one below) so that any
// zoom draws from at most about two values per pixel, in a cache bounded by
// bytes.

export interface PeakLevel {
  intervalMs: number;
  mins: Float32Array[]; // per channel
  maxes: Float32Array[];
}

export interface WaveformPeaks {
  durationMs: number;
  sampleRate: number;
  channelCount: number;
  levels: PeakLevel[]; // finest first
  bytes: number;
}

function numbers(v: unknown): Float32Array | null {
  if (!Array.isArray(v)) return null;
  const out = new Float32Array(v.length);
  for (let i = 0; i < v.length; i++) {
    const x = v[i];
    if (typeof x !== "number" || !Number.isFinite(x)) return null;
    out[i] = x;
  }
  return out;
}

// Both the sidecar form (waveformPeakMins ...) and the range form of a
// waveform-peaks job (leftMins ...). Anything malformed, or arrays whose
// length does not fit the duration, gives null: no waveform rather than a
// wrong one.
export function parsePeaks(v: unknown): WaveformPeaks | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const sidecar = "waveformPeakMins" in o;
  const left = sidecar ? [numbers(o.waveformPeakMins), numbers(o.waveformPeakMaxes)] : [numbers(o.leftMins), numbers(o.leftMaxes)];
  const right = sidecar ? [numbers(o.waveformPeakMinsRight), numbers(o.waveformPeakMaxesRight)] : [numbers(o.rightMins), numbers(o.rightMaxes)];
  const intervalMs = Number(sidecar ? o.waveformPeakIntervalMs : o.intervalMs);
  const durationMs = Number(o.durationMs);
  if (!left[0] || !left[1] || !(intervalMs > 0) || !(durationMs > 0)) return null;
  const n = left[0].length;
  if (n === 0 || left[1].length !== n) return null;
  // The last interval may be shorter; truncation of the interval may add one more.
  const expected = Math.ceil(durationMs / intervalMs);
  if (Math.abs(n - expected) > Math.max(2, expected * 0.002)) return null;
  const mins = [left[0]];
  const maxes = [left[1]];
  if (right[0] && right[1]) {
    if (right[0].length !== n || right[1].length !== n) return null;
    mins.push(right[0]);
    maxes.push(right[1]);
  }
  const levels: PeakLevel[] = [{ intervalMs, mins, maxes }];
  let bytes = n * 8 * mins.length;
  // Coarser levels down to a few values.
  while (levels[levels.length - 1].mins[0].length > 64) {
    const prev = levels[levels.length - 1];
    const len = Math.ceil(prev.mins[0].length / 2);
    const next: PeakLevel = { intervalMs: prev.intervalMs * 2, mins: [], maxes: [] };
    for (let c = 0; c < prev.mins.length; c++) {
      const pm = prev.mins[c];
      const px = prev.maxes[c];
      const m = new Float32Array(len);
      const x = new Float32Array(len);
      for (let i = 0; i < len; i++) {
        const a = 2 * i;
        const b = Math.min(a + 1, pm.length - 1);
        m[i] = Math.min(pm[a], pm[b]);
        x[i] = Math.max(px[a], px[b]);
      }
      next.mins.push(m);
      next.maxes.push(x);
    }
    bytes += len * 8 * next.mins.length;
    levels.push(next);
  }
  return {
    durationMs,
    sampleRate: Number(o.sampleRate) || 0,
    channelCount: Number(o.channelCount) || mins.length,
    levels,
    bytes,
  };
}

// A peaks file's bytes (UTF-8 JSON) read as `parsePeaks` reads its value;
// text that is not JSON gives null like any other malformed file.
export function parsePeaksBytes(bytes: ArrayBuffer): WaveformPeaks | null {
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return null;
  }
  return parsePeaks(value);
}

// The buffers behind every array of a pyramid, to hand it to another thread without copying.
export function peaksBuffers(peaks: WaveformPeaks): ArrayBuffer[] {
  const out: ArrayBuffer[] = [];
  for (const l of peaks.levels) for (const a of [...l.mins, ...l.maxes]) out.push(a.buffer as ArrayBuffer);
  return out;
}

// The coarsest level that still has an interval no longer than `msPerPixel`.
export function levelFor(peaks: WaveformPeaks, msPerPixel: number): PeakLevel {
  let chosen = peaks.levels[0];
  for (const l of peaks.levels) if (l.intervalMs <= msPerPixel) chosen = l;
  return chosen;
}

// Min and max of one channel over [fromMs, toMs) of the file.
export function rangeOf(level: PeakLevel, channel: number, fromMs: number, toMs: number): [number, number] | null {
  const c = Math.min(channel, level.mins.length - 1);
  const mins = level.mins[c];
  const maxes = level.maxes[c];
  const a = Math.max(0, Math.floor(fromMs / level.intervalMs));
  const b = Math.min(mins.length, Math.max(a + 1, Math.ceil(toMs / level.intervalMs)));
  if (a >= mins.length) return null;
  let lo = Infinity;
  let hi = -Infinity;
  for (let i = a; i < b; i++) {
    if (mins[i] < lo) lo = mins[i];
    if (maxes[i] > hi) hi = maxes[i];
  }
  return [lo, hi];
}

// Least recently used entries leave first once the byte budget is passed.
export class PeaksCache {
  private readonly entries = new Map<string, WaveformPeaks>();
  private total = 0;

  constructor(private readonly budgetBytes = 256 * 1024 * 1024) {}

  get(key: string): WaveformPeaks | undefined {
    const v = this.entries.get(key);
    if (v) {
      this.entries.delete(key);
      this.entries.set(key, v);
    }
    return v;
  }

  set(key: string, peaks: WaveformPeaks): void {
    const old = this.entries.get(key);
    if (old) {
      this.total -= old.bytes;
      this.entries.delete(key);
    }
    this.entries.set(key, peaks);
    this.total += peaks.bytes;
    for (const [k, v] of this.entries) {
      if (this.total <= this.budgetBytes || k === key) break;
      this.entries.delete(k);
      this.total -= v.bytes;
    }
  }

  bytes(): number {
    return this.total;
  }
}

// The sidecar name the engine gives a clip id: letters, digits, "-" and "_"
// kept, everything else "_", an empty result "clip".
export function sidecarName(clipId: string): string {
  const name = clipId.replace(/[^\p{L}\p{N}\-_]/gu, "_");
  return (name || "clip") + ".json";
}
