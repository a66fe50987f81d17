// A track keeps the colour it is given. A new track is given the colour its
// place would have shown; a track without one of its own (from a session made
// before colours were stored) shows its place's colour, and gets that colour
// stored before a deletion or a move changes the places below it.
import type { BridgeClient } from "../bridge/client";
import { defaultTrackColours, type Track } from "./model";

export function newTrackColour(index: number): string {
  return "#" + defaultTrackColours[Math.max(0, index) % defaultTrackColours.length];
}

// `userTracks`: the tracks other than the master, in their order now.
export async function keepTrackColours(bridge: BridgeClient, userTracks: Track[]): Promise<void> {
  const calls: Promise<unknown>[] = [];
  userTracks.forEach((t, i) => {
    if (!t.color) calls.push(bridge.call("tracks.setColor", { trackId: t.id, color: newTrackColour(i) }).catch(() => undefined));
  });
  await Promise.all(calls);
}
