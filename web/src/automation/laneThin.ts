// Thinning written points: a write pass gives a point per frame, most of
// which sit on the line between their neighbours. Points whose value the line
// between the kept points gives back within the resolution are dropped; the
// first and the last always stay. The error is measured in the lane's unit
// on the curve the engine plays (fader scale for decibel lanes).
import { dbToCurve, pointTicks, pointValue } from "./laneEval";
import type { AutomationPoint } from "./laneTypes";

export interface ThinOptions {
  // Values are dB joined in the engine's fader scale.
  decibels?: boolean;
}

export function thinPoints(points: AutomationPoint[], resolution: number, options: ThinOptions = {}): AutomationPoint[] {
  const n = points.length;
  if (n <= 2 || !(resolution > 0)) return points.slice();
  const dB = options.decibels === true;
  const t = new Float64Array(n);
  // The value each point must keep: its own unit, or for levels the fader
  // position, held at the -100 dB floor so that silence compares as silence.
  const c = new Float64Array(n);
  const floor = Math.exp((-100 - 6) * 0.05);
  for (let i = 0; i < n; i++) {
    t[i] = pointTicks(points[i]);
    const v = pointValue(points[i]);
    c[i] = dB ? Math.max(floor, dbToCurve(v)) : v;
  }
  // For levels the error in dB is 20 ln of the ratio of two fader positions,
  // so ratios are compared instead of taking logarithms in the inner loop.
  const limit = dB ? Math.exp(resolution / 20) : resolution;
  const keep = new Uint8Array(n);
  keep[0] = 1;
  keep[n - 1] = 1;
  // Split at the worst point until every dropped point is close to its line.
  const stack: number[] = [0, n - 1];
  while (stack.length) {
    const b = stack.pop() as number;
    const a = stack.pop() as number;
    if (b - a < 2) continue;
    const ta = t[a];
    const tb = t[b];
    const ca = c[a];
    const cb = c[b];
    const span = tb - ta;
    let worst = -1;
    let worstError = limit;
    for (let i = a + 1; i < b; i++) {
      let e: number;
      if (t[i] === ta || t[i] === tb) {
        // Points sharing a time with an end make a step: the line cannot stand for them.
        e = c[i] === (t[i] === ta ? ca : cb) ? 0 : Infinity;
      } else {
        let x = ca + ((cb - ca) * (t[i] - ta)) / span;
        if (dB) {
          if (x < floor) x = floor;
          e = x > c[i] ? x / c[i] : c[i] / x;
        } else e = x > c[i] ? x - c[i] : c[i] - x;
      }
      if (e > worstError) {
        worstError = e;
        worst = i;
      }
    }
    if (worst < 0) continue;
    keep[worst] = 1;
    stack.push(a, worst, worst, b);
  }
  const out: AutomationPoint[] = [];
  for (let i = 0; i < n; i++) if (keep[i]) out.push(points[i]);
  return out;
}
