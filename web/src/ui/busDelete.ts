// Deleting a bus that tracks feed asks first and names what changes: the
// sends into it go away and the outputs routed to it go back to the master.
import type { Send, Track } from "../state/model";
import { confirmDelete } from "./confirmDelete";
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
  return confirmDelete({
    id: "bus-delete",
    title: `Delete the bus "${bus.name}"?`,
    body: [h("p", {}, "These routes change:"), h("ul", { class: "route-changes", "data-testid": "bus-delete-routes" }, ...lines.map((l) => h("li", {}, l)))],
    confirmLabel: "Delete bus",
  });
}
