// The regions of a take while it records ("rec_<trackId>"): the engine sends
// each one's new peaks as a delta at an offset; they are gathered here per
// track and drawn over the region's box as it grows.
import type { Region } from "../regions/regionModel";
import type { RegionStore } from "../regions/regionStore";
import type { RegionLayer } from "../ui/regionLayer";
import type { Timeline } from "../ui/timeline";

interface LivePeaks {
  intervalMs: number;
  mins: number[];
  maxes: number[];
}

export function isLiveRegion(r: Region): boolean {
  return r.id.startsWith("rec_") && r.raw.isRecording === true;
}

function numbers(v: unknown): number[] | null {
  if (!Array.isArray(v)) return null;
  for (const x of v) if (typeof x !== "number" || !Number.isFinite(x)) return null;
  return v as number[];
}

// Writes one push's peaks at their offset; a push of another shape is left out.
export function takePeaksDelta(into: Map<string, LivePeaks>, raw: Record<string, unknown>, trackId: string): boolean {
  if (raw.peaksDelta !== true) return false;
  const offset = raw.peaksDeltaOffset;
  const interval = raw.waveformPeakIntervalMs;
  const mins = numbers(raw.waveformPeakMins);
  const maxes = numbers(raw.waveformPeakMaxes);
  if (typeof offset !== "number" || !Number.isInteger(offset) || offset < 0 || typeof interval !== "number" || !(interval > 0) || !mins || !maxes || mins.length !== maxes.length) return false;
  let peaks = into.get(trackId);
  if (!peaks || peaks.intervalMs !== interval || offset === 0) {
    peaks = { intervalMs: interval, mins: [], maxes: [] };
    into.set(trackId, peaks);
  }
  // A gap would draw nothing there: a later push fills it.
  if (offset > peaks.mins.length) return false;
  for (let i = 0; i < mins.length; i++) {
    peaks.mins[offset + i] = mins[i];
    peaks.maxes[offset + i] = maxes[i];
  }
  return true;
}

export class LiveTakes {
  private readonly peaks = new Map<string, LivePeaks>();
  private listeners = new Set<() => void>();

  constructor(private readonly regions: RegionStore, private readonly timeline: Timeline, private readonly layer: RegionLayer) {
    regions.subscribe(() => this.take());
    timeline.laneLayers.push((c) => this.draw(c));
  }

  onChange(listener: () => void): void {
    this.listeners.add(listener);
  }

  live(): Region[] {
    return this.regions.all().filter(isLiveRegion);
  }

  peakCount(trackId: string): number {
    return this.peaks.get(trackId)?.mins.length ?? 0;
  }

  reset(): void {
    this.peaks.clear();
  }

  private take(): void {
    let any = false;
    for (const r of this.regions.all()) if (isLiveRegion(r) && takePeaksDelta(this.peaks, r.raw, r.trackId)) any = true;
    if (any) for (const l of this.listeners) l();
  }

  private draw(c: CanvasRenderingContext2D): void {
    for (const r of this.regions.all()) {
      if (!isLiveRegion(r) || r.midiNotes) continue;
      const box = this.layer.waveBox(r);
      if (!box) continue;
      c.save();
      c.fillStyle = "rgba(180,30,40,0.55)";
      c.fillRect(box.x, box.y, box.w, box.h);
      const p = this.peaks.get(r.trackId);
      if (p && p.mins.length) {
        const spanMs = r.endMillis - r.startMillis;
        const ticksPerMs = spanMs > 0 ? (r.endTicks - r.startTicks) / spanMs : 0;
        const mid = box.y + box.h / 2;
        const half = box.h / 2;
        c.fillStyle = "rgba(255,235,235,0.9)";
        const x0 = this.timeline.ticksToX(r.startTicks);
        const step = ticksPerMs > 0 ? this.timeline.ticksToX(r.startTicks + p.intervalMs * ticksPerMs) - x0 : 0;
        // Peaks that fall in one pixel column are drawn as one bar.
        let col = -Infinity;
        let lo = 0;
        let hi = 0;
        // Bars as wide as a peak's step, so that a zoom between whole pixels leaves no gaps.
        const barW = Math.max(1, Math.ceil(step));
        const flush = () => {
          if (col !== -Infinity) c.fillRect(col, mid - hi * half, barW, Math.max(1, (hi - lo) * half));
        };
        for (let i = 0; i < p.mins.length; i++) {
          const x = Math.floor(x0 + i * step);
          if (x !== col) {
            flush();
            col = x;
            lo = p.mins[i] ?? 0;
            hi = p.maxes[i] ?? 0;
          } else {
            lo = Math.min(lo, p.mins[i] ?? 0);
            hi = Math.max(hi, p.maxes[i] ?? 0);
          }
        }
        flush();
      }
      c.restore();
    }
  }
}
