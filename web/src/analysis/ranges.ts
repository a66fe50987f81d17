// The ranges a user picks for renders and measurements (the whole session,
// the loop or the ruler's selection) and the mapping between session seconds
// and ticks at the session tempo.
import type { Store } from "../state/store";
import { ticksPerBeat } from "../state/model";

export type RangeChoice = "session" | "loop" | "selection";

export interface TickRange {
  startTicks: number;
  endTicks: number;
}

export function selectionRange(): TickRange | null {
  const band = document.querySelector<HTMLElement>('[data-testid="selection-range"]');
  if (!band || band.hidden) return null;
  const startTicks = Number(band.dataset.startTicks);
  const endTicks = Number(band.dataset.endTicks);
  return Number.isFinite(startTicks) && Number.isFinite(endTicks) && endTicks > startTicks ? { startTicks, endTicks } : null;
}

export function loopRange(store: Store): TickRange | null {
  const s = store.get();
  const loop = s.transport.loop;
  if (loop && loop.end.ticks > loop.start.ticks) return { startTicks: loop.start.ticks, endTicks: loop.end.ticks };
  if (s.loopMemory && s.loopMemory.endTicks > s.loopMemory.startTicks) return { ...s.loopMemory };
  return null;
}

// The range of a choice; the session is 0 to 0 (the engine reads 0 as the edit's end).
export function rangeOf(choice: RangeChoice, store: Store): TickRange | null {
  if (choice === "session") return { startTicks: 0, endTicks: 0 };
  const r = choice === "loop" ? loopRange(store) : selectionRange();
  return r ? { startTicks: Math.round(r.startTicks), endTicks: Math.round(r.endTicks) } : null;
}

export function rangeMissingText(choice: RangeChoice): string {
  return choice === "loop" ? "There is no loop range to use." : "There is no selection on the ruler to use (Shift and drag on the ruler).";
}

export function secondsToTicks(store: Store, seconds: number): number {
  return (seconds * store.get().transport.tempoBpm * ticksPerBeat) / 60;
}

export function ticksToSeconds(store: Store, ticks: number): number {
  return (ticks * 60) / (store.get().transport.tempoBpm * ticksPerBeat);
}

export function rangeSelect(testId: string, value: RangeChoice = "session"): HTMLSelectElement {
  const select = document.createElement("select");
  select.dataset.testid = testId;
  for (const [v, label] of [["session", "Whole session"], ["loop", "Loop"], ["selection", "Selection"]]) {
    const o = document.createElement("option");
    o.value = v;
    o.textContent = label;
    select.append(o);
  }
  select.value = value;
  return select;
}
