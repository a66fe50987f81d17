// Drawing of one stereo meter on a canvas: dB-scaled bars, RMS body, peak
// hold line and the clip light.
import type { ChannelMeter } from "../bridge/meters";

const floorDb = -60;

export function levelToFraction(linear: number): number {
  if (linear <= 0) return 0;
  const db = 20 * Math.log10(linear);
  if (db <= floorDb) return 0;
  return Math.min(1, (db - floorDb) / -floorDb);
}

// Nothing to show: no level, no hold line, no clip light.
export function meterAtRest(m: ChannelMeter): boolean {
  return !m.clipped && m.level[0] === 0 && m.level[1] === 0 && m.rms[0] === 0 && m.rms[1] === 0 && m.hold[0] === 0 && m.hold[1] === 0;
}

export function drawMeter(ctx: CanvasRenderingContext2D, m: ChannelMeter, width: number, height: number, opts: { compact?: boolean } = {}): void {
  ctx.clearRect(0, 0, width, height);
  const clipH = opts.compact ? 0 : 6;
  const gap = opts.compact ? 1 : 2;
  const barW = (width - gap) / 2;
  const top = clipH ? clipH + 2 : 0;
  const h = height - top;
  const gradient = ctx.createLinearGradient(0, top + h, 0, top);
  gradient.addColorStop(0, "#1fbf6a");
  gradient.addColorStop(0.7, "#9be34a");
  gradient.addColorStop(0.88, "#f2c12e");
  gradient.addColorStop(1, "#ef4444");
  for (const c of [0, 1] as const) {
    const x = c * (barW + gap);
    ctx.fillStyle = "#0c0d10";
    ctx.fillRect(x, top, barW, h);
    const peak = levelToFraction(m.level[c]);
    const rms = levelToFraction(m.rms[c]);
    ctx.globalAlpha = 0.55;
    ctx.fillStyle = gradient;
    ctx.fillRect(x, top + h * (1 - peak), barW, h * peak);
    ctx.globalAlpha = 1;
    ctx.fillRect(x, top + h * (1 - rms), barW, h * rms);
    const hold = levelToFraction(m.hold[c]);
    if (hold > 0) {
      ctx.fillStyle = m.hold[c] >= 1 ? "#ef4444" : "#e8e8e8";
      ctx.fillRect(x, top + h * (1 - hold), barW, 1.5);
    }
  }
  if (clipH) {
    ctx.fillStyle = m.clipped ? "#ef4444" : "#2a2d33";
    ctx.fillRect(0, 0, width, clipH);
  }
}
