// Shift and drag on the ruler marks a selection range (the engine keeps it
// for range operations); Shift and click clears it. The ruler's context menu
// clears the loop range. Both travel as transport calls whose answer is the
// transport state.
import type { Actions } from "../actions";
import { BridgeClient, describeError } from "../bridge/client";
import { readTransport, rulerStepTicks } from "../state/model";
import type { Store } from "../state/store";
import { h } from "./dom";

interface TickMapping {
  ticksToX(ticks: number): number;
  xToTicks(x: number): number;
}

const dragThresholdPx = 4;

export function wireRulerSelection(ruler: HTMLElement, timeline: TickMapping, bridge: BridgeClient, store: Store, actions: Actions): void {
  const band = h("div", { class: "selection-band", hidden: true, "data-testid": "selection-range" });
  ruler.parentElement?.append(band);
  let range: { start: number; end: number } | null = null;
  const snap = (t: number) => {
    const step = rulerStepTicks(store.get().transport.timeSignature);
    return Math.round(t / step) * step;
  };

  const draw = () => {
    if (!range) {
      band.hidden = true;
      return;
    }
    const x0 = timeline.ticksToX(Math.min(range.start, range.end));
    const x1 = timeline.ticksToX(Math.max(range.start, range.end));
    band.hidden = false;
    band.style.left = ruler.offsetLeft + x0 + "px";
    band.style.width = Math.max(1, x1 - x0) + "px";
    band.style.top = ruler.offsetTop + "px";
    band.dataset.startTicks = String(Math.min(range.start, range.end));
    band.dataset.endTicks = String(Math.max(range.start, range.end));
  };

  const send = async (what: string, method: string, params: Record<string, unknown>) => {
    try {
      const t = readTransport(await bridge.call(method, params));
      if (t) actions.takeTransport(t);
      return true;
    } catch (e) {
      store.notify("error", `${what}: ${describeError(e)}`);
      return false;
    }
  };

  ruler.addEventListener(
    "pointerdown",
    (e) => {
      if (e.button !== 0 || !e.shiftKey) return;
      // The ruler's own click (seek) and drag (loop) are for presses without Shift.
      e.stopImmediatePropagation();
      e.preventDefault();
      const rect = ruler.getBoundingClientRect();
      const startX = e.clientX - rect.left;
      const from = snap(timeline.xToTicks(startX));
      let dragging = false;
      const before = range;
      ruler.setPointerCapture(e.pointerId);
      const move = (ev: PointerEvent) => {
        const x = ev.clientX - rect.left;
        if (!dragging && Math.abs(x - startX) < dragThresholdPx) return;
        dragging = true;
        range = { start: from, end: snap(timeline.xToTicks(x)) };
        draw();
      };
      const up = async () => {
        ruler.removeEventListener("pointermove", move);
        ruler.removeEventListener("pointerup", up);
        if (dragging && range && range.start !== range.end) {
          const startTicks = Math.min(range.start, range.end);
          const endTicks = Math.max(range.start, range.end);
          if (!(await send("Selecting a range", "transport.setSelectionRange", { hasRange: true, startTicks, endTicks }))) range = before;
        } else {
          range = null;
          if (before && !(await send("Clearing the selection", "transport.setSelectionRange", { hasRange: false }))) range = before;
        }
        draw();
      };
      ruler.addEventListener("pointermove", move);
      ruler.addEventListener("pointerup", up);
    },
    { capture: true },
  );

  ruler.addEventListener("contextmenu", async (e) => {
    e.preventDefault();
    const s = store.get();
    if (!s.transport.loop && !s.loopMemory) return;
    if (await send("Clearing the loop", "transport.clearLoop", {})) store.update({ loopMemory: null });
  });

  // The band follows zoom and scroll. With no range and the band hidden there
  // is nothing to draw, and most store changes (a fader drag) come so.
  store.subscribe(() => {
    if (range || !band.hidden) requestAnimationFrame(draw);
  });
  ruler.parentElement?.addEventListener("wheel", () => requestAnimationFrame(draw), { passive: true });
}
