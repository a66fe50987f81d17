// "Play selection once": the engine plays the ruler's selection (or the loop)
// one time and answers how it went; Cancel stops it, and any other transport
// action interrupts it. The outcome goes to the status line.
import type { BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { h } from "../ui/dom";
import { failureSentence, readObject } from "./failures";
import { loopRange, selectionRange } from "./ranges";

const outcomeText: Record<string, string> = {
  completed: "The selection played to its end",
  interrupted: "The selection's playback was interrupted",
  cancelled: "The selection's playback was cancelled",
};

export function createAudition(bridge: BridgeClient, store: Store, log: (line: string) => void): { el: HTMLElement; start(): Promise<void>; running(): boolean } {
  let running = false;
  // Said shorter where the transport bar is narrow: "Play once".
  const play = h("button", { class: "btn audition-btn", type: "button", "data-testid": "audition-play", title: "Play the selection (or the loop) once" }, "Play ", h("span", { class: "audition-long" }, "selection "), "once");
  const cancel = h("button", { class: "btn audition-btn", type: "button", "data-testid": "audition-cancel", hidden: true }, "Cancel");
  const el = h("div", { class: "transport-group audition" }, play, cancel);
  const show = () => {
    play.disabled = running;
    cancel.hidden = !running;
  };
  const start = async () => {
    if (running) return;
    const range = selectionRange() ?? loopRange(store);
    if (!range) {
      store.notify("warning", "Select a range on the ruler first (Shift and drag), or set a loop.");
      return;
    }
    running = true;
    show();
    store.update({ auditionLoopOn: !!store.get().transport.loop });
    log("Playing the selection once…");
    try {
      const r = await bridge.call<unknown>("transport.auditionRange", { startTicks: Math.round(range.startTicks), endTicks: Math.round(range.endTicks) });
      const o = readObject(r);
      const status = o && typeof o.status === "string" ? o.status : "";
      const seconds = o && typeof o.elapsedSeconds === "number" && Number.isFinite(o.elapsedSeconds) ? ` after ${o.elapsedSeconds.toFixed(1)} s` : "";
      log(status in outcomeText ? `${outcomeText[status]}${seconds}.` : "The selection's playback ended.");
    } catch (e) {
      const text = failureSentence(e);
      log("Play selection once: " + text);
      store.notify("error", "Play selection once: " + text);
    } finally {
      running = false;
      store.update({ auditionLoopOn: null });
      show();
    }
  };
  play.addEventListener("click", () => void start());
  cancel.addEventListener("click", () => {
    void bridge.call("transport.cancelAuditionRange").catch((e) => store.notify("error", "Cancelling: " + failureSentence(e)));
  });
  return { el, start, running: () => running };
}
