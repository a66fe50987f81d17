// Live meter levels with peak hold and clip latch, fed by "meterFrame".
import type { MeterLevel } from "../state/model";

export const peakHoldMs = 1500;
const fallPerSecond = 1.2; // linear units per second once the hold ends

export interface ChannelMeter {
  level: [number, number]; // shown peak, falling smoothly
  rms: [number, number];
  hold: [number, number];
  holdUntil: [number, number];
  clipped: boolean;
}

export class MeterBank {
  private readonly meters = new Map<string, ChannelMeter>();
  private lastTick = performance.now();
  private readonly listeners = new Set<() => void>();
  private animating = false;
  private frames = 0;

  take(levels: MeterLevel[]): void {
    const now = performance.now();
    this.frames++;
    for (const l of levels) {
      const m = this.meter(l.trackId);
      const peaks: [number, number] = [l.peakL, l.peakR];
      for (const c of [0, 1] as const) {
        const p = Math.max(0, peaks[c]);
        if (p >= m.level[c]) m.level[c] = p;
        m.rms[c] = Math.max(0, c === 0 ? l.rmsL : l.rmsR);
        if (p >= m.hold[c] || now > m.holdUntil[c]) {
          m.hold[c] = p;
          m.holdUntil[c] = now + peakHoldMs;
        }
        if (p >= 1) m.clipped = true;
      }
    }
    this.kick();
  }

  // Whether any levels arrived yet: a view shown before the first frame reads them itself.
  hasFrame(): boolean {
    return this.frames > 0;
  }

  get(trackId: string): ChannelMeter {
    return this.meter(trackId);
  }

  resetClip(trackId: string): void {
    this.meter(trackId).clipped = false;
    this.kick();
  }

  onFrame(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private meter(id: string): ChannelMeter {
    let m = this.meters.get(id);
    if (!m) {
      m = { level: [0, 0], rms: [0, 0], hold: [0, 0], holdUntil: [0, 0], clipped: false };
      this.meters.set(id, m);
    }
    return m;
  }

  // Levels fall between frames; the animation stops once everything rests.
  private kick(): void {
    if (this.animating) return;
    this.animating = true;
    this.lastTick = performance.now();
    const step = () => {
      const now = performance.now();
      const dt = (now - this.lastTick) / 1000;
      this.lastTick = now;
      let moving = false;
      for (const m of this.meters.values()) {
        for (const c of [0, 1] as const) {
          if (m.level[c] > 0) {
            m.level[c] = Math.max(0, m.level[c] - fallPerSecond * dt * Math.max(0.2, m.level[c]));
            if (m.level[c] < 0.0005) m.level[c] = 0;
            moving = true;
          }
          if (now > m.holdUntil[c] && m.hold[c] > 0) {
            m.hold[c] = 0;
          }
          if (m.hold[c] > 0) moving = true;
        }
      }
      for (const l of this.listeners) l();
      if (moving) requestAnimationFrame(step);
      else this.animating = false;
    };
    requestAnimationFrame(step);
  }
}
