// Deleting a track that holds regions asks first: the page cannot bring the
// track back with its regions, inserts, sends and lanes.
import type { Track } from "../state/model";
import { confirmDelete } from "./confirmDelete";
import { h } from "./dom";

// Resolves true when the user confirms.
export function confirmTrackDelete(track: Track, regionCount: number): Promise<boolean> {
  const what = regionCount === 1 ? "its region" : `its ${regionCount} regions`;
  return confirmDelete({
    id: "track-delete",
    title: `Delete the track "${track.name}"?`,
    body: [h("p", { id: "track-delete-text" }, `The track goes with ${what}, its inserts, sends and automation. This cannot be undone.`)],
    confirmLabel: "Delete track",
    describedBy: "track-delete-text",
  });
}
