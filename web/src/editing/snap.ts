// Snapping: an adaptive grid from the bar down to 1/32 notes (or triplets),
// plus region edges, markers and the play head when they are close.
import { barTicks, ticksPerBeat } from "../state/model";

export interface SnapSettings {
  enabled: boolean;
  triplets: boolean;
}

// The finest grid whose lines are at least `minPx` apart.
export function gridStep(pixelsPerBeat: number, sig: { numerator: number; denominator: number }, triplets: boolean, minPx = 12): number {
  const bar = barTicks(sig);
  const straight = [ticksPerBeat / 8, ticksPerBeat / 4, ticksPerBeat / 2, ticksPerBeat, ticksPerBeat * 2];
  // Only steps that fit a whole number of times into the bar: counted from
  // the start, quarters in 7/8 (or halves in 3/4) would leave every other
  // bar line off the grid.
  const steps = (triplets ? straight.map((s) => (s * 2) / 3) : straight).filter((s) => s < bar && bar % s === 0);
  for (const s of steps) if ((s / ticksPerBeat) * pixelsPerBeat >= minPx) return s;
  return bar;
}

// The snapped position: a nearby anchor wins over the grid. With
// `cellToleranceTicks`, the grid line at or before the position (the cell it
// lies in) unless the next line is within that tolerance: what a click that
// places something new means, where rounding would put it up to half a step
// right of the pointer.
export function snapTicks(ticks: number, step: number, anchors: number[], thresholdTicks: number, cellToleranceTicks?: number): number {
  const cell = cellToleranceTicks !== undefined;
  let best = cell ? Math.floor(ticks / step) * step : Math.round(ticks / step) * step;
  if (cell && best + step - ticks <= cellToleranceTicks) best += step;
  let bestDistance = thresholdTicks;
  for (const a of anchors) {
    const d = Math.abs(a - ticks);
    if (d <= bestDistance) {
      bestDistance = d;
      best = a;
    }
  }
  return Math.max(0, Math.round(best));
}
