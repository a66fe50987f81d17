// The busy indicator opens the engine's last report of waiting requests:
// which methods wait and for how long.
import type { BridgeClient } from "../bridge/client";
import { h } from "../ui/dom";
import { Popover } from "../ui/popover";

function seconds(ms: number): string {
  return `${(Math.max(0, ms) / 1000).toFixed(1)} s`;
}

export function installPendingPopover(bridge: BridgeClient): HTMLElement {
  const list = h("ul", {});
  const heading = h("strong", {});
  const el = h("div", { class: "pending-popover", hidden: true, role: "status", "data-testid": "pending-popover" }, heading, list);
  const name = (id: string) => bridge.methodOf(id) ?? "an earlier request";
  const render = () => {
    const last = bridge.lastPendingReport();
    list.replaceChildren();
    if (last) {
      const age = performance.now() - last.receivedAt;
      heading.textContent = "Waiting for the engine:";
      for (const r of last.report.running) if (r && typeof r.id === "string") list.append(h("li", {}, `${name(r.id)}: running for ${seconds(Number(r.ms) + age)}`));
      for (const q of last.report.queued)
        for (const id of Array.isArray(q?.ids) ? q.ids : []) list.append(h("li", {}, `${name(String(id))}: waiting behind ${name(String(q.behind))}`));
      for (const id of last.report.held) list.append(h("li", {}, `${name(String(id))}: held until a plug-in window opens`));
    }
    if (!list.childElementCount) {
      const waiting = bridge.waitingFor();
      heading.textContent = waiting.length ? "Waiting for the engine:" : "The engine is not busy.";
      for (const m of waiting) list.append(h("li", {}, m));
    }
  };
  const indicator = document.getElementById("busy-indicator");
  if (indicator) {
    const popover = new Popover(el, indicator);
    indicator.addEventListener("click", () => {
      render();
      popover.toggle();
    });
  }
  return el;
}
