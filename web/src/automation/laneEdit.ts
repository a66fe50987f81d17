// Point edits as pure steps from one lane to the next: each returns a new
// lane (points sorted by time, equal times in their old order) and never
// changes the one it was given.
import type { AutomationLane, AutomationPoint, AutomationTargetInfo } from "./laneTypes";
import { isDecibelTarget, sortedPoints } from "./laneEval";

export type TicksToMillis = (ticks: number) => number;

export function point(ticks: number, value: number, toMillis: TicksToMillis): AutomationPoint {
  const t = Math.max(0, Math.round(ticks));
  return { position: { ticks: t, millis: Math.round(toMillis(t) * 1000) / 1000 }, value };
}

export function withPoints(lane: AutomationLane, points: AutomationPoint[]): AutomationLane {
  return { ...lane, points: sortedPoints(points) };
}

// A value limited to the target's range and rounded to its resolution.
export function tidyValue(info: AutomationTargetInfo, value: number): number {
  if (info.target.valueKind === "boolean") return value >= 0.5 ? 1 : 0;
  const lowest = isDecibelTarget(info.target) ? -100 : info.min;
  if (isDecibelTarget(info.target) && value <= info.min) return -100;
  const v = Math.max(lowest, Math.min(info.max, value));
  const step = info.resolution > 0 ? info.resolution : 0;
  if (!step) return v;
  const rounded = Math.round(v / step) * step;
  // Keep the text short: 0.1 dB steps read as -3.2, not -3.2000000000000001.
  return Number(rounded.toFixed(6));
}

// Adds a point after every point at or before its time.
export function addPoint(lane: AutomationLane, p: AutomationPoint): { lane: AutomationLane; index: number } {
  const points = sortedPoints(lane.points);
  let index = points.length;
  for (let i = 0; i < points.length; i++)
    if (points[i].position.ticks > p.position.ticks) {
      index = i;
      break;
    }
  points.splice(index, 0, p);
  return { lane: { ...lane, points }, index };
}

// Moves one point of a sorted lane, held between its neighbours.
export function movePoint(lane: AutomationLane, index: number, ticks: number, value: number, toMillis: TicksToMillis): AutomationLane {
  const points = lane.points.slice();
  if (index < 0 || index >= points.length) return lane;
  const lo = index > 0 ? points[index - 1].position.ticks : 0;
  const hi = index < points.length - 1 ? points[index + 1].position.ticks : Number.POSITIVE_INFINITY;
  points[index] = point(Math.max(lo, Math.min(hi, ticks)), value, toMillis);
  return { ...lane, points };
}

export function deletePoints(lane: AutomationLane, indices: readonly number[]): AutomationLane {
  const gone = new Set(indices);
  return { ...lane, points: lane.points.filter((_, i) => !gone.has(i)) };
}

// Replaces the points in [from, to] (inclusive) with new ones.
export function replaceRange(lane: AutomationLane, from: number, to: number, added: AutomationPoint[]): AutomationLane {
  const a = Math.min(from, to);
  const b = Math.max(from, to);
  const kept = lane.points.filter((p) => p.position.ticks < a || p.position.ticks > b);
  return withPoints(lane, [...kept, ...added]);
}

// Copied points keep their distance from the first one.
export interface CopiedPoints {
  valueKey: string;
  points: { offset: number; value: number }[];
}

export function copyPoints(lane: AutomationLane, indices: readonly number[]): CopiedPoints | null {
  const chosen = indices.map((i) => lane.points[i]).filter((p): p is AutomationPoint => !!p);
  if (!chosen.length) return null;
  const first = Math.min(...chosen.map((p) => p.position.ticks));
  return { valueKey: unitKey(lane), points: chosen.map((p) => ({ offset: p.position.ticks - first, value: p.value })) };
}

export function pastePoints(lane: AutomationLane, copied: CopiedPoints, atTicks: number, toMillis: TicksToMillis): AutomationLane {
  const added = copied.points.map((p) => point(atTicks + p.offset, p.value, toMillis));
  const end = atTicks + Math.max(0, ...copied.points.map((p) => p.offset));
  return replaceRange(lane, atTicks, end, added);
}

// Points are only pasted into a lane of the same unit.
export function unitKey(lane: AutomationLane): string {
  if (isDecibelTarget(lane.target)) return "dB";
  if (lane.target.valueKind) return lane.target.valueKind;
  return lane.target.type === "INSERT" ? `insert:${lane.target.parameterId}` : lane.target.parameterId;
}

// A typed value in the target's unit: "-3.5" or "-3.5 dB", "30 L", "C", "on"/"off".
export function parseTypedValue(info: AutomationTargetInfo, text: string): number | null {
  const t = text.trim().toLowerCase();
  if (!t) return null;
  if (info.target.valueKind === "boolean") {
    if (["on", "1", "true", "yes"].includes(t)) return 1;
    if (["off", "0", "false", "no"].includes(t)) return 0;
    return null;
  }
  if (info.target.parameterId === "pan" && info.target.type !== "INSERT") {
    if (t === "c" || t === "centre" || t === "center") return 0;
    const m = /^(\d+(?:\.\d+)?)\s*([lr])$/.exec(t);
    if (m) return (m[2] === "l" ? -1 : 1) * Math.min(100, Number(m[1])) / 100;
  }
  if (isDecibelTarget(info.target) && (t === "-inf" || t === "-∞")) return -100;
  const n = Number(t.replace(/\s*db$/, "").replace(/^\+/, "").replace(/\s*[a-z%]+$/, ""));
  return Number.isFinite(n) ? tidyValue(info, n) : null;
}
