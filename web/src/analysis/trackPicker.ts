// A list of the session's tracks to tick, optionally with the master and
// with a most that can be ticked at once (the rest are disabled then).
import type { Store } from "../state/store";
import { h } from "../ui/dom";

export interface TrackPicker {
  el: HTMLElement;
  chosen(): string[];
  refresh(): void;
}

export function trackPicker(store: Store, name: string, options: { includeMaster?: boolean; most?: number } = {}): TrackPicker {
  const el = h("fieldset", { class: "track-picker", "data-testid": name + "-tracks" }, h("legend", {}, "Tracks"));
  const list = h("div", { class: "track-picker-list" });
  const note = h("small", { class: "hint", "data-testid": name + "-tracks-note" });
  el.append(list, note);
  const ticked = new Set<string>();
  // The ids and names shown: the list is made again only when one differs.
  let shown: { id: string; name: string }[] = [];
  let shownFrom: unknown = null;

  const limit = () => {
    const most = options.most;
    const boxes = [...list.querySelectorAll<HTMLInputElement>("input")];
    const full = most !== undefined && ticked.size >= most;
    for (const b of boxes) b.disabled = full && !b.checked;
    note.textContent = most !== undefined ? (full ? `At most ${most} tracks at once.` : `Up to ${most} tracks.`) : "";
  };

  const refresh = () => {
    const all = store.get().tracks;
    if (all === shownFrom) return;
    shownFrom = all;
    const tracks = all.filter((t) => options.includeMaster || t.type !== "master");
    if (shown.length === tracks.length && tracks.every((t, i) => t.id === shown[i].id && t.name === shown[i].name)) return;
    shown = tracks.map((t) => ({ id: t.id, name: t.name }));
    const ids = new Set(tracks.map((t) => t.id));
    for (const id of [...ticked]) if (!ids.has(id)) ticked.delete(id);
    list.replaceChildren();
    for (const t of tracks) {
      const box = h("input", { type: "checkbox", value: t.id, "data-testid": `${name}-track`, "data-track-id": t.id });
      box.checked = ticked.has(t.id);
      box.addEventListener("change", () => {
        if (box.checked) {
          if (options.most !== undefined && ticked.size >= options.most) {
            box.checked = false;
            return;
          }
          ticked.add(t.id);
        } else ticked.delete(t.id);
        limit();
      });
      list.append(h("label", {}, box, t.type === "master" ? "Master" : t.name));
    }
    limit();
  };
  store.subscribe(refresh);
  refresh();
  return {
    el,
    refresh,
    chosen: () => store.get().tracks.map((t) => t.id).filter((id) => ticked.has(id)),
  };
}
