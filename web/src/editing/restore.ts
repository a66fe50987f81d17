// The engine keeps no undo history, so the page brings regions and markers
// back to an earlier state with ordinary calls: what is there and should not
// be is deleted, what moved is moved back (across tracks by transfer), changed
// properties are set again and what is gone is created again with its own id
// and fields, all of it as one batch of edits. Positions go out in ticks
// only, as the engine listed them: a take lies where its first sample was
// recorded, between ticks.
import type { BridgeClient } from "../bridge/client";
import { midiControllersSignature, midiNotesSignature, readRegionList, regionSignature, type Region } from "../regions/regionModel";
import { applyBatch, callBatchHolding, throwFirstRefusal, type RegionCall } from "./largeRequests";
import type { Marker } from "./markerStore";

export function regionCreateCall(r: Region, trackId = r.trackId): { method: string; params: Record<string, unknown> } {
  const common: Record<string, unknown> = {
    trackId,
    regionId: r.id,
    startTicks: r.startTicks,
    endTicks: r.endTicks,
    loopEnabled: r.loopEnabled,
    muted: r.muted,
  };
  if (r.color) common.color = r.color;
  if (typeof r.raw.name === "string" && r.raw.name) common.name = r.raw.name;
  if (r.loopLengthTicks > 0) common.loopLengthTicks = Math.round(r.loopLengthTicks);
  if (r.offsetTicks > 0) common.clipStartOffsetTicks = r.offsetTicks;
  if (r.midiNotes) {
    const raw = r.raw;
    const params: Record<string, unknown> = { ...common, midiNotes: Array.isArray(raw.midiNotes) ? raw.midiNotes : [] };
    if (Array.isArray(raw.midiControllers)) params.midiControllers = raw.midiControllers;
    if (Array.isArray(raw.midiTakes)) params.midiTakes = raw.midiTakes;
    if (typeof raw.activeMidiTake === "number") params.activeMidiTake = raw.activeMidiTake;
    if (typeof raw.linkGroupId === "string") params.linkGroupId = raw.linkGroupId;
    if (raw.realTimeProperties !== undefined) params.realTimeProperties = raw.realTimeProperties;
    return { method: "regions.createMidi", params };
  }
  const params: Record<string, unknown> = { ...common, clipId: r.clipId ?? "", clipGain: r.clipGain };
  if (r.fadeInMs > 0) params.fadeInMs = r.fadeInMs;
  if (r.fadeOutMs > 0) params.fadeOutMs = r.fadeOutMs;
  if (r.crossfadeInMs > 0) params.crossfadeInMs = r.crossfadeInMs;
  return { method: "regions.create", params };
}

// Regions the engine holds as it deleted them, under a token, with the page's
// copy of each as it was then: they come back by the token when they are the
// very regions to bring back, else (and when the engine no longer holds
// them) by their text.
export interface Held {
  token: string;
  regions: Map<string, Region>;
}

export interface Transfer {
  regionId: string;
  fromTrackId: string;
  fromStartTicks: number;
  fromEndTicks: number;
  toTrackId: string;
  toStartTicks: number;
  toEndTicks: number;
}

// The order in which to send regions to other tracks: the engine cuts what a
// region lands on, so a region goes only once those of the same set that lie
// where it lands have left (regions moved down a track together, an undo
// putting them back). Where they wait on each other round a circle, the rest
// go as given.
export function transferOrder<T extends Transfer>(transfers: T[]): T[] {
  const waitsFor = transfers.map((t) =>
    transfers.filter((o) => o !== t && o.fromTrackId === t.toTrackId && o.fromStartTicks < t.toEndTicks && o.fromEndTicks > t.toStartTicks),
  );
  const done = new Set<T>();
  const order: T[] = [];
  while (order.length < transfers.length) {
    const i = transfers.findIndex((t, k) => !done.has(t) && waitsFor[k].every((o) => done.has(o)));
    const next = i >= 0 ? transfers[i] : transfers.find((t) => !done.has(t))!;
    done.add(next);
    order.push(next);
  }
  return order;
}

function sameBounds(a: Region, b: Region): boolean {
  return Math.round(a.startTicks) === Math.round(b.startTicks) && Math.round(a.endTicks) === Math.round(b.endTicks) && Math.round(a.offsetTicks) === Math.round(b.offsetTicks);
}

function moveOf(r: Region): Record<string, unknown> {
  return { regionId: r.id, startTicks: r.startTicks, endTicks: r.endTicks, clipStartOffsetTicks: r.offsetTicks };
}

// The ids whose state differs between two lists (added, removed or changed).
// A region the push left as it was is the very same object in both lists, and
// one only in one list differs anyway: only the others are compared field by
// field (a big session's notes written out for each would cost the most).
export function changedRegionIds(before: Region[], after: Region[]): Set<string> {
  const a = new Map(before.map((r) => [r.id, r]));
  const b = new Map(after.map((r) => [r.id, r]));
  const ids = new Set<string>();
  for (const [id, r] of a) {
    const o = b.get(id);
    if (!o || (o !== r && regionSignature(o) !== regionSignature(r))) ids.add(id);
  }
  for (const id of b.keys()) if (!a.has(id)) ids.add(id);
  return ids;
}

// Answers what the engine holds of the regions this restore deleted, if anything.
export async function restoreRegions(bridge: BridgeClient, target: Region[], current: Region[], ids: Set<string>, held?: Held | null): Promise<Held | null> {
  const want = new Map(target.filter((r) => ids.has(r.id)).map((r) => [r.id, r]));
  const have = new Map(current.filter((r) => ids.has(r.id)).map((r) => [r.id, r]));
  // Steps 1 to 4 go to the engine as one batch, in this order.
  const calls: RegionCall[] = [];
  const call = (method: string, params: Record<string, unknown>) => calls.push({ method, params });
  // 1. Regions that should not exist.
  for (const id of have.keys()) if (!want.has(id)) call("regions.delete", { regionId: id });
  // 2. Regions on another track, another clip, or with other bounds.
  const moves: Record<string, unknown>[] = [];
  const transfers: (Transfer & { offsetChanged: boolean; target: Region })[] = [];
  for (const [id, t] of want) {
    const c = have.get(id);
    if (!c) continue;
    if (t.clipId && c.clipId !== t.clipId) call("regions.setClipId", { regionId: id, clipId: t.clipId });
    if (c.trackId !== t.trackId)
      transfers.push({
        regionId: id,
        fromTrackId: c.trackId,
        fromStartTicks: c.startTicks,
        fromEndTicks: c.endTicks,
        toTrackId: t.trackId,
        toStartTicks: t.startTicks,
        toEndTicks: t.endTicks,
        offsetChanged: Math.round(c.offsetTicks) !== Math.round(t.offsetTicks),
        target: t,
      });
    else if (!sameBounds(c, t) || c.clipId !== t.clipId) moves.push(moveOf(t));
  }
  for (const x of transferOrder(transfers)) {
    call("regions.transfer", { regionId: x.regionId, newTrackId: x.toTrackId, startTicks: x.toStartTicks, endTicks: x.toEndTicks });
    if (x.offsetChanged) moves.push(moveOf(x.target));
  }
  if (moves.length === 1) call("regions.move", moves[0]);
  else if (moves.length > 1) call("regions.moveBatch", { moves });
  // 3. Properties (fades and crossfades come last).
  for (const [id, t] of want) {
    const c = have.get(id);
    if (!c) continue;
    if (c.clipGain !== t.clipGain) call("regions.setGain", { regionId: id, gainDb: t.clipGain });
    if (t.color && c.color !== t.color) call("regions.setColor", { regionId: id, color: t.color });
    if (c.muted !== t.muted) call("regions.setMute", { regionId: id, muted: t.muted });
    if (c.loopEnabled !== t.loopEnabled || Math.round(c.loopLengthTicks) !== Math.round(t.loopLengthTicks))
      call("regions.setLoop", { regionId: id, loopEnabled: t.loopEnabled, loopLengthTicks: Math.round(t.loopLengthTicks) });
    // Another take chosen comes back by choosing the take again (and its
    // name with it): the notes shown are that take's own, and writing them
    // over the take shown now would lose it.
    const take = (r: Region) => (Array.isArray(r.raw.midiTakes) && typeof r.raw.activeMidiTake === "number" ? r.raw.activeMidiTake : null);
    if (t.midiNotes && take(t) !== null && take(c) !== null && take(t) !== take(c)) {
      call("regions.selectMidiTake", { regionId: id, takeIndex: take(t) });
      if (JSON.stringify(c.raw.midiTakes) === JSON.stringify(t.raw.midiTakes)) continue;
    }
    if (t.midiNotes && midiNotesSignature(c) !== midiNotesSignature(t) && Array.isArray(t.raw.midiNotes))
      call("regions.setMidiNotes", { regionId: id, midiNotes: t.raw.midiNotes });
    if (t.midiNotes && midiControllersSignature(c) !== midiControllersSignature(t))
      call("regions.setMidiControllers", { regionId: id, midiControllers: Array.isArray(t.raw.midiControllers) ? t.raw.midiControllers : [] });
  }
  // 4. Regions that are gone come back last, so that nothing moved afterwards
  // cuts them: those the engine holds by their token, when they are exactly
  // the ones to bring back as they are wanted.
  const creates: RegionCall[] = [];
  for (const [id, t] of want) if (!have.has(id)) creates.push(regionCreateCall(t));
  const gone = [...want.values()].filter((t) => !have.has(t.id));
  const byToken =
    !!held &&
    gone.length > 0 &&
    gone.length === held.regions.size &&
    gone.every((t) => {
      const h = held.regions.get(t.id);
      return !!h && (h === t || regionSignature(h) === regionSignature(t));
    });
  const restoreAt = byToken ? calls.length : -1;
  calls.push(...(byToken ? [{ method: "regions.restoreDeleted", params: { token: held!.token } }] : creates));
  const reply = await callBatchHolding(bridge, calls);
  throwFirstRefusal(reply.outcomes, undefined, restoreAt);
  // Held no longer (the session was opened again, or the engine let them
  // go): they come back by their text, and nothing came back by the token.
  if (restoreAt >= 0 && reply.outcomes[restoreAt] instanceof Error) await applyBatch(bridge, creates);
  const deleted = [...have.values()].filter((c) => !want.has(c.id));
  const nowHeld = reply.heldToken && deleted.length ? { token: reply.heldToken, regions: new Map(deleted.map((c) => [c.id, c])) } : null;
  // 5. Crossfades after everything else: one needs the region that ends where
  // it starts, which step 4 may only now have brought back; and taking a
  // region away or moving it clears the crossfade of the region after it,
  // also of one the step never changed (the right neighbour of a split).
  let fadesNow = have;
  if ([...target, ...current].some((r) => r.crossfadeInMs > 0)) {
    const now = new Map((readRegionList(await bridge.call("regions.getAll")) ?? []).map((r) => [r.id, r]));
    const was = new Map(current.map((r) => [r.id, Math.round(r.crossfadeInMs)]));
    const crossfades: RegionCall[] = [];
    for (const t of target) {
      const n = now.get(t.id);
      if (t.midiNotes || !n || Math.round(n.crossfadeInMs) === Math.round(t.crossfadeInMs)) continue;
      // Outside the step only what this restore took away is put back.
      if (!ids.has(t.id) && was.get(t.id) !== Math.round(t.crossfadeInMs)) continue;
      crossfades.push({ method: "regions.setCrossfade", params: { regionId: t.id, crossfadeMs: t.crossfadeInMs } });
    }
    await applyBatch(bridge, crossfades);
    if (crossfades.length) fadesNow = new Map((readRegionList(await bridge.call("regions.getAll")) ?? []).map((r) => [r.id, r]));
  }
  // 6. Fades after the crossfades, which set the fades of both their regions:
  // a region's own fade-out comes back once the crossfade that took its place
  // is gone. The fade a crossfade makes is left to it.
  const fades: RegionCall[] = [];
  for (const [id, t] of want) {
    const c = fadesNow.get(id);
    if (!c || t.midiNotes) continue;
    const change: Record<string, unknown> = {};
    if (c.fadeInMs !== t.fadeInMs && !(t.crossfadeInMs > 0)) change.fadeInMs = t.fadeInMs;
    if (c.fadeOutMs !== t.fadeOutMs) change.fadeOutMs = t.fadeOutMs;
    if (Object.keys(change).length) fades.push({ method: "regions.setFade", params: { regionId: id, ...change } });
  }
  await applyBatch(bridge, fades);
  return nowHeld;
}

export function changedMarkerIds(before: Marker[], after: Marker[]): Set<string> {
  const key = (m: Marker) => `${m.name}\u0000${Math.round(m.ticks)}`;
  const a = new Map(before.map((m) => [m.id, key(m)]));
  const b = new Map(after.map((m) => [m.id, key(m)]));
  const ids = new Set<string>();
  for (const [id, k] of a) if (b.get(id) !== k) ids.add(id);
  for (const id of b.keys()) if (!a.has(id)) ids.add(id);
  return ids;
}

export async function restoreMarkers(bridge: BridgeClient, target: Marker[], current: Marker[], ids: Set<string>): Promise<void> {
  const want = new Map(target.filter((m) => ids.has(m.id)).map((m) => [m.id, m]));
  const have = new Map(current.filter((m) => ids.has(m.id)).map((m) => [m.id, m]));
  for (const id of have.keys()) if (!want.has(id)) await bridge.call("markers.delete", { markerId: id });
  for (const [id, m] of want) {
    const c = have.get(id);
    if (!c) await bridge.call("markers.add", { markerId: id, name: m.name, positionTicks: Math.round(m.ticks) });
    else if (c.name !== m.name || Math.round(c.ticks) !== Math.round(m.ticks))
      await bridge.call("markers.update", { markerId: id, name: m.name, positionTicks: Math.round(m.ticks) });
  }
}
