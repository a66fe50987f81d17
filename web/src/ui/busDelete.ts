// Deleting a bus that tracks feed asks first and names what changes: the
// sends into it go away and the outputs routed to it go back to the master.
import type { Send, Track } from "../state/model";
import { h } from "./dom";

export function describeBusRoutes(bus: Track, outputs: Track[], sends: Send[], nameOf: (id: string) => string): string[] {
  const lines: string[] = [];
  for (const t of outputs) lines.push(`${t.name}'s output goes back to the Master.`);
  const sources = [...new Set(sends.map((s) => nameOf(s.sourceTrackId)))];
  if (sources.length) lines.push(`The send${sends.length > 1 ? "s" : ""} from ${sources.join(", ")} to ${bus.name} ${sends.length > 1 ? "are" : "is"} removed.`);
  return lines;
}

// Resolves true when the user confirms.
export function confirmBusDelete(bus: Track, lines: string[]): Promise<boolean> {
  return new Promise((resolve) => {
    const finish = (answer: boolean) => {
      backdrop.remove();
      resolve(answer);
    };
    const cancel = h("button", { class: "btn", type: "button", "data-testid": "bus-delete-cancel", onclick: () => finish(false) }, "Cancel");
    const confirm = h("button", { class: "btn danger", type: "button", "data-testid": "bus-delete-confirm", onclick: () => finish(true) }, "Delete bus");
    const backdrop = h(
      "div",
      { class: "modal-backdrop", "data-testid": "bus-delete-dialog" },
      h(
        "div",
        { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "bus-delete-title" },
        h("h2", { id: "bus-delete-title" }, `Delete the bus "${bus.name}"?`),
        h("p", {}, "These routes change:"),
        h("ul", { class: "route-changes", "data-testid": "bus-delete-routes" }, ...lines.map((l) => h("li", {}, l))),
        h("div", { class: "modal-buttons" }, cancel, confirm),
      ),
    );
    backdrop.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Escape") finish(false);
      else if (e.key === "Tab") {
        e.preventDefault();
        (document.activeElement === cancel ? confirm : cancel).focus();
      }
    });
    document.body.append(backdrop);
    requestAnimationFrame(() => cancel.focus());
  });
}
