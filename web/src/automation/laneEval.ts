// The value a lane gives at a play-head position, worked out the way the
// engine builds and reads its curve, so that a control drawn by the page shows
// what is heard: points sorted by time (stable, so equal times keep the
// lane's order), steps for boolean and choice lanes, straight lines between
// points otherwise; decibel lanes are joined in the engine's fader scale.
import type { AutomationLane, AutomationPoint, AutomationTarget } from "./laneTypes";

export const silentDb = -100;

export function isDecibelTarget(target: AutomationTarget | undefined): boolean {
  return !!target && ((target.type === "TRACK" && target.parameterId === "volume") || (target.type === "SEND" && target.parameterId === "level"));
}

export function isSteppedTarget(target: AutomationTarget | undefined): boolean {
  return target?.valueKind === "boolean" || target?.valueKind === "choice";
}

// The engine's fader position of a level in dB, as a 32-bit float.
export function dbToCurve(db: number): number {
  if (!Number.isFinite(db) || db <= silentDb) return 0;
  return Math.fround(Math.exp((db - 6) * 0.05));
}

export function curveToDb(v: number): number {
  return v > 0 ? 20 * Math.log(v) + 6 : silentDb;
}

// A point's value and time, 0 where a malformed point has none.
export function pointValue(p: AutomationPoint): number {
  return typeof p?.value === "number" && Number.isFinite(p.value) ? p.value : 0;
}

export function pointTicks(p: AutomationPoint): number {
  const t = p?.position?.ticks;
  return typeof t === "number" && Number.isFinite(t) ? t : 0;
}

// Points in time order; equal times keep their order, as the engine keeps them.
export function sortedPoints(points: readonly AutomationPoint[] | undefined): AutomationPoint[] {
  if (!Array.isArray(points)) return [];
  return points
    .map((p, i) => ({ p, i, t: pointTicks(p) }))
    .sort((a, b) => a.t - b.t || a.i - b.i)
    .map((x) => x.p);
}

interface Curve {
  times: Float64Array;
  values: Float64Array; // in curve units (fader position for decibel lanes)
  decibels: boolean;
}

// Lanes are replaced, never changed in place, so the curve of a points array
// is built once and read every frame after that.
const curves = new WeakMap<AutomationPoint[], Curve>();

function curveOf(lane: AutomationLane): Curve | undefined {
  const points = lane.points;
  if (!Array.isArray(points) || points.length === 0) return undefined;
  const decibels = isDecibelTarget(lane.target);
  const cached = curves.get(points);
  if (cached && cached.decibels === decibels && cached.times.length >= points.length) return cached;
  const order = points.map((p, i) => ({ t: pointTicks(p), v: pointValue(p), i }));
  // Array.prototype.sort is stable, and the index breaks ties for certain.
  order.sort((a, b) => a.t - b.t || a.i - b.i);
  const times: number[] = [];
  const values: number[] = [];
  const stepped = isSteppedTarget(lane.target);
  for (let k = 0; k < order.length; k++) {
    const v = decibels ? dbToCurve(order[k].v) : Math.fround(order[k].v);
    if (stepped && k > 0 && values[values.length - 1] !== v) {
      // Hold the previous value up to the step.
      times.push(order[k].t);
      values.push(values[values.length - 1]);
    }
    times.push(order[k].t);
    values.push(v);
  }
  const curve = { times: Float64Array.from(times), values: Float64Array.from(values), decibels };
  curves.set(points, curve);
  return curve;
}

// The lane's points sorted as the engine plays them, in curve units; shared,
// never to be changed by the caller.
export function laneCurve(lane: AutomationLane): { times: Float64Array; values: Float64Array } | undefined {
  return curveOf(lane);
}

// The curve's own value (fader position for decibel lanes); undefined for a
// lane without points.
export function curveValueAt(lane: AutomationLane, ticks: number): number | undefined {
  const c = curveOf(lane);
  if (!c) return undefined;
  const { times, values } = c;
  const n = times.length;
  if (n === 1 || ticks < times[0]) return values[0];
  // The last point at or before the position.
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (times[mid] <= ticks) lo = mid;
    else hi = mid - 1;
  }
  if (lo >= n - 1) return values[n - 1];
  const t0 = times[lo];
  const t1 = times[lo + 1];
  const f = t1 > t0 ? (ticks - t0) / (t1 - t0) : 1;
  return values[lo] + (values[lo + 1] - values[lo]) * f;
}

// The lane's value in its own unit (dB for volume and send level).
export function valueAt(lane: AutomationLane, ticks: number): number | undefined {
  const v = curveValueAt(lane, ticks);
  if (v === undefined) return undefined;
  return isDecibelTarget(lane.target) ? curveToDb(v) : v;
}

// Whether a lane moves its control: not bypassed, with points, on a track
// whose mode plays lanes, while automation is not suspended.
export function laneDrives(lane: AutomationLane, mode: string, suspended: boolean): boolean {
  return !suspended && mode !== "off" && lane.bypassed !== true && Array.isArray(lane.points) && lane.points.length > 0;
}
