// Thinning written points: a write pass gives a point per frame, most of
// which sit on the line between their neighbours. Points whose value the line
// between the kept points gives back within the resolution are dropped; the
// first and the last always stay. The error is measured in the lane's unit
// on the curve the engine plays (fader scale for decibel lanes).
import { curveToDb, dbToCurve } from "./laneEval";
import type { AutomationPoint } from "./laneTypes";

export interface ThinOptions {
  // Values are dB joined in the engine's fader scale.
  decibels?: boolean;
}

function ticksOf(p: AutomationPoint): number {
  const t = p?.position?.ticks;
  return typeof t === "number" && Number.isFinite(t) ? t : 0;
}

function valueOf(p: AutomationPoint): number {
  return typeof p?.value === "number" && Number.isFinite(p.value) ? p.value : 0;
}

export function thinPoints(points: AutomationPoint[], resolution: number, options: ThinOptions = {}): AutomationPoint[] {
  const n = points.length;
  if (n <= 2 || !(resolution > 0)) return points.slice();
  const t = new Float64Array(n);
  const v = new Float64Array(n);
  const c = new Float64Array(n);
  const dB = options.decibels === true;
  for (let i = 0; i < n; i++) {
    t[i] = ticksOf(points[i]);
    v[i] = valueOf(points[i]);
    c[i] = dB ? dbToCurve(v[i]) : v[i];
  }
  // The value the line from a to b gives at i, back in the lane's unit.
  const lineAt = (a: number, b: number, i: number): number => {
    const span = t[b] - t[a];
    const f = span > 0 ? (t[i] - t[a]) / span : 0;
    const x = c[a] + (c[b] - c[a]) * f;
    return dB ? Math.max(curveToDb(x), -100) : x;
  };
  const own = (i: number) => (dB ? Math.max(v[i], -100) : v[i]);
  const keep = new Uint8Array(n);
  keep[0] = 1;
  keep[n - 1] = 1;
  // Split at the worst point until every dropped point is close to its line.
  const stack: number[] = [0, n - 1];
  while (stack.length) {
    const b = stack.pop() as number;
    const a = stack.pop() as number;
    if (b - a < 2) continue;
    let worst = -1;
    let worstError = resolution;
    for (let i = a + 1; i < b; i++) {
      // Points sharing a time with an end make a step: the line cannot stand for them.
      const e = t[i] === t[a] || t[i] === t[b] ? (own(i) === own(t[i] === t[a] ? a : b) ? 0 : Infinity) : Math.abs(lineAt(a, b, i) - own(i));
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
