// One write pass over one lane: the values a moved control gave between the
// pass's start and its end, and the lanes that go to the engine while the pass
// runs and when it ends. Nothing here talks to the bridge; the writer does.
import { requestBytes, requestBudgetBytes } from "../editing/largeRequests";
import { isDecibelTarget, isSteppedTarget, pointTicks as ticksOf, sortedPoints, valueAt } from "./laneEval";
import { thinPoints } from "./laneThin";
import type { AutomationLane, AutomationPoint, AutomationTarget } from "./laneTypes";

// touch: ends at release; latch: holds the last value until the transport
// stops; write: replaces everything from the play start to the stop.
export type WriteBehaviour = "touch" | "latch" | "write";

export function behaviourFor(mode: string, target: AutomationTarget): WriteBehaviour | null {
  const switchLike = target.valueKind === "boolean" || (target.type !== "INSERT" && target.parameterId === "mute");
  switch (mode) {
    case "touch":
      // A click has no length to hold, so a switch written in touch keeps its new state like latch.
      return switchLike ? "latch" : "touch";
    case "latch":
      return "latch";
    case "touch_latch":
      return target.type === "TRACK" && target.parameterId === "volume" ? "touch" : "latch";
    case "write":
      return "write";
    default:
      return null;
  }
}

export interface PassSetup {
  trackId: string;
  // The lane the pass writes into (the stored one, or a new one not yet sent).
  lane: AutomationLane;
  behaviour: WriteBehaviour;
  startTicks: number;
  // The control's value before it moved; held from the start to the first move.
  startValue: number;
  resolution: number;
  // How long the value takes to glide back to the earlier curve after a pass.
  returnTicks: number;
}

export class WritePass {
  readonly trackId: string;
  readonly laneId: string;
  readonly behaviour: WriteBehaviour;
  readonly startTicks: number;
  private readonly base: AutomationLane;
  private readonly before: AutomationPoint[];
  private readonly written: AutomationPoint[] = [];
  private readonly resolution: number;
  private readonly returnTicks: number;
  private readonly stepped: boolean;
  private readonly startValue: number;
  // Until the first move a write pass only holds the value it started with.
  moved = false;
  released = false;

  constructor(s: PassSetup) {
    this.trackId = s.trackId;
    this.base = s.lane;
    this.laneId = s.lane.id;
    this.behaviour = s.behaviour;
    this.startTicks = Math.max(0, s.startTicks);
    this.resolution = s.resolution;
    this.returnTicks = Math.max(1, s.returnTicks);
    this.stepped = isSteppedTarget(s.lane.target);
    this.before = sortedPoints(s.lane.points);
    this.startValue = s.startValue;
    this.written.push(this.point(this.startTicks, s.startValue));
  }

  get target(): AutomationTarget {
    return this.base.target;
  }

  // The value the control holds now (the write value the engine keeps).
  get value(): number {
    return this.written[this.written.length - 1].value;
  }

  get lastTicks(): number {
    return ticksOf(this.written[this.written.length - 1]);
  }

  // Points carry ticks only: the engine places them through its own tempo map.
  private point(ticks: number, value: number): AutomationPoint {
    return { position: { ticks: Math.round(ticks) } as AutomationPoint["position"], value };
  }

  // The curve that was there before the pass; a lane without points held the control's value.
  earlierValueAt(ticks: number): number {
    if (!this.before.length) return this.startValue;
    return valueAt({ ...this.base, points: this.before }, ticks) ?? this.startValue;
  }

  // A value the control gave at a play-head position. Positions never go back
  // inside a pass (the writer ends the pass when the play head jumps back).
  record(ticks: number, value: number): void {
    if (!Number.isFinite(value)) return;
    const at = Math.max(Math.round(ticks), this.lastTicks);
    this.moved = true;
    const last = this.written[this.written.length - 1];
    if (ticksOf(last) === at && this.written.length > 1) this.written[this.written.length - 1] = this.point(at, value);
    else this.written.push(this.point(at, value));
  }

  // The lane with the written range [start, end] in place of what was there,
  // and the earlier curve again after `end` (with a short glide back).
  private merged(written: AutomationPoint[], endTicks: number, glideBack: boolean): AutomationPoint[] {
    const end = Math.max(this.startTicks, Math.round(endTicks));
    const held = written.slice();
    if (ticksOf(held[held.length - 1]) < end) held.push(this.point(end, this.value));
    const resume = glideBack ? end + this.returnTicks : end;
    const out: AutomationPoint[] = [];
    for (const p of this.before) if (ticksOf(p) < this.startTicks) out.push(p);
    out.push(...held);
    if (glideBack) {
      const later = this.before.some((p) => ticksOf(p) > resume);
      const back = this.earlierValueAt(resume);
      // With nothing after the pass and the same value, the last written point already says it.
      if (later || Math.abs(back - this.value) > this.resolution / 2) out.push(this.point(resume, back));
    }
    for (const p of this.before) if (ticksOf(p) > resume) out.push(p);
    return out;
  }

  // What goes with "automation.setLaneDuringWrite": the lane so far, cut to
  // the points around the play head so that the request stays within the
  // bridge's inline budget. While a write value is held the engine plays
  // that value, not the curve, so the cut costs nothing audible.
  liveLane(nowTicks: number, budgetBytes = requestBudgetBytes - 512): AutomationLane {
    const points = this.merged(this.written, Math.max(nowTicks, this.lastTicks), false);
    const full = { ...this.base, points };
    const params = { lane: full, previewValue: this.value };
    if (requestBytes("automation.setLaneDuringWrite", params) <= budgetBytes) return full;
    const empty = requestBytes("automation.setLaneDuringWrite", { lane: { ...this.base, points: [] }, previewValue: this.value });
    let room = budgetBytes - empty;
    // Start at the play head and take neighbours on both sides while they fit.
    let centre = points.findIndex((p) => ticksOf(p) >= nowTicks);
    if (centre < 0) centre = points.length - 1;
    let lo = centre;
    let hi = centre - 1;
    const cost = (p: AutomationPoint) => JSON.stringify(p).length + 1;
    for (let side = 0, stuck = 0; stuck < 2; side ^= 1) {
      const i = side === 0 ? hi + 1 : lo - 1;
      if (i < 0 || i >= points.length || cost(points[i]) > room) {
        stuck++;
        continue;
      }
      stuck = 0;
      room -= cost(points[i]);
      if (side === 0) hi = i;
      else lo = i;
    }
    return { ...this.base, points: points.slice(lo, hi + 1) };
  }

  // The lane to keep once the pass has ended at `endTicks`: the written
  // points thinned within the target's resolution, replacing only the range
  // the pass covered.
  finalLane(endTicks: number): AutomationLane {
    const end = Math.max(this.startTicks, Math.round(endTicks), this.lastTicks);
    const held = this.written.slice();
    if (ticksOf(held[held.length - 1]) < end) held.push(this.point(end, this.value));
    // A stepped lane holds each value until the next point, so only repeats can go.
    const thinned = this.stepped
      ? held.filter((p, i) => i === 0 || i === held.length - 1 || p.value !== held[i - 1].value)
      : thinPoints(held, this.resolution, { decibels: isDecibelTarget(this.target) });
    return { ...this.base, points: this.merged(thinned, end, true) };
  }
}
