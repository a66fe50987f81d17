// Deleting a track that holds regions asks first: the page cannot bring the
// track back with its regions, inserts, sends and lanes.
import type { Track } from "../state/model";
import { h } from "./dom";

// Resolves true when the user confirms.
export function confirmTrackDelete(track: Track, regionCount: number): Promise<boolean> {
  return new Promise((resolve) => {
    const finish = (answer: boolean) => {
      backdrop.remove();
      resolve(answer);
    };
    const cancel = h("button", { class: "btn", type: "button", "data-testid": "track-delete-cancel", onclick: () => finish(false) }, "Cancel");
    const confirm = h("button", { class: "btn danger", type: "button", "data-testid": "track-delete-confirm", onclick: () => finish(true) }, "Delete track");
    const what = regionCount === 1 ? "its region" : `its ${regionCount} regions`;
    const backdrop = h(
      "div",
      { class: "modal-backdrop", "data-testid": "track-delete-dialog" },
      h(
        "div",
        { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "track-delete-title", "aria-describedby": "track-delete-text" },
        h("h2", { id: "track-delete-title" }, `Delete the track "${track.name}"?`),
        h("p", { id: "track-delete-text" }, `The track goes with ${what}, its inserts, sends and automation. This cannot be undone.`),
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
