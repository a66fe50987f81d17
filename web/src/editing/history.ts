// Undo and redo as the page keeps them: each step remembers the regions and
// markers an action changed, before and after, and goes back or forth with
// the calls that restore them. One user action is one step.
import { describeError, type BridgeClient } from "../bridge/client";
import type { Region } from "../regions/regionModel";
import type { RegionStore } from "../regions/regionStore";
import type { Store } from "../state/store";
import type { Marker, MarkerStore } from "./markerStore";
import { changedMarkerIds, changedRegionIds, restoreMarkers, restoreRegions, type Held } from "./restore";

interface Step {
  label: string;
  regionsBefore: Region[];
  regionsAfter: Region[];
  regionIds: Set<string>;
  markersBefore: Marker[];
  markersAfter: Marker[];
  markerIds: Set<string>;
  // What the engine holds of the regions the way to the other side deleted,
  // for going back to this side.
  held?: { before?: Held | null; after?: Held | null };
  // A step of another part of the page (inserts) that knows its own way back and forth.
  own?: { undo(): Promise<void>; redo(): Promise<void> };
}

const maxSteps = 200;

export class History {
  private readonly undoStack: Step[] = [];
  private readonly redoStack: Step[] = [];
  private running: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly regions: RegionStore,
    private readonly markers: MarkerStore,
  ) {}

  canUndo(): boolean {
    return this.undoStack.length > 0;
  }

  canRedo(): boolean {
    return this.redoStack.length > 0;
  }

  nextUndoLabel(): string {
    return this.undoStack[this.undoStack.length - 1]?.label ?? "";
  }

  // The clip ids that regions of the undo and redo steps name: an undo or a
  // redo may bring such a region back, and it plays only while its clip is in the pool.
  clipIdsHeld(): Set<string> {
    const ids = new Set<string>();
    for (const step of [...this.undoStack, ...this.redoStack])
      for (const r of [...step.regionsBefore, ...step.regionsAfter]) if (r.clipId) ids.add(r.clipId);
    return ids;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  clear(): void {
    this.undoStack.length = 0;
    this.redoStack.length = 0;
    this.changed();
  }

  // Runs an action as one undoable step. Actions run one after the other so
  // that each step's "before" is the previous step's "after". A failed action
  // keeps what it did as a step (so it can still be undone) and says why.
  // The action may answer the token under which the engine holds what it deleted.
  record(label: string, action: () => Promise<void | string | null>): Promise<boolean> {
    const job = this.running.then(async () => {
      let regionsBefore: Region[];
      let markersBefore: Marker[];
      try {
        [regionsBefore, markersBefore] = await Promise.all([this.regions.current(), this.markers.fetchAll()]);
      } catch (e) {
        this.store.notify("error", `${label}: ${describeError(e)}`);
        return false;
      }
      let ok = true;
      let heldToken: string | null = null;
      try {
        heldToken = (await action()) || null;
      } catch (e) {
        ok = false;
        this.store.notify("error", `${label}: ${describeError(e)}`);
      }
      try {
        const [regionsAfter, markersAfter] = await Promise.all([this.regions.current(), this.markers.fetchAll()]);
        this.markers.set(markersAfter);
        const regionIds = changedRegionIds(regionsBefore, regionsAfter);
        const markerIds = changedMarkerIds(markersBefore, markersAfter);
        if (regionIds.size || markerIds.size) {
          const after = new Set(regionsAfter.map((r) => r.id));
          const held = heldToken ? { before: { token: heldToken, regions: new Map(regionsBefore.filter((r) => !after.has(r.id)).map((r) => [r.id, r])) } } : undefined;
          this.undoStack.push({ label, regionsBefore, regionsAfter, regionIds, markersBefore, markersAfter, markerIds, held });
          if (this.undoStack.length > maxSteps) this.undoStack.shift();
          this.redoStack.length = 0;
          this.changed();
        }
      } catch {
        // The edit stands; it only cannot be undone.
      }
      return ok;
    });
    this.running = job.catch(() => undefined);
    return job;
  }

  // Adds a step that was already done and undoes and redoes itself.
  push(label: string, undo: () => Promise<void>, redo: () => Promise<void>): void {
    this.undoStack.push({ label, regionsBefore: [], regionsAfter: [], regionIds: new Set(), markersBefore: [], markersAfter: [], markerIds: new Set(), own: { undo, redo } });
    if (this.undoStack.length > maxSteps) this.undoStack.shift();
    this.redoStack.length = 0;
    this.changed();
  }

  // An edit already under way elsewhere: undo and redo wait until it is done,
  // and it becomes a step only when it gives one.
  pushWhenDone(step: Promise<{ label: string; undo: () => Promise<void>; redo: () => Promise<void> } | null>): void {
    const job = this.running.then(async () => {
      const s = await step.catch(() => null);
      if (s) this.push(s.label, s.undo, s.redo);
    });
    this.running = job.catch(() => undefined);
  }

  // A long job (stretch, invert) runs beside other edits instead of holding
  // them up; its step covers only the regions it names.
  async recordOutside(label: string, regionIds: string[], action: () => Promise<void>): Promise<boolean> {
    let regionsBefore: Region[];
    try {
      regionsBefore = await this.regions.current();
    } catch (e) {
      this.store.notify("error", `${label}: ${describeError(e)}`);
      return false;
    }
    let ok = true;
    try {
      await action();
    } catch (e) {
      ok = false;
      this.store.notify("error", `${label}: ${describeError(e)}`);
    }
    const mine = (list: Region[]) => list.filter((r) => regionIds.includes(r.id));
    const job = this.running.then(async () => {
      try {
        const regionsAfter = await this.regions.current();
        const ids = changedRegionIds(mine(regionsBefore), mine(regionsAfter));
        if (!ids.size) return;
        this.undoStack.push({ label, regionsBefore, regionsAfter, regionIds: ids, markersBefore: [], markersAfter: [], markerIds: new Set() });
        if (this.undoStack.length > maxSteps) this.undoStack.shift();
        this.redoStack.length = 0;
        this.changed();
      } catch {
        // The result stands; it only cannot be undone.
      }
    });
    this.running = job.catch(() => undefined);
    await job;
    return ok;
  }

  // A step whose "before" was read earlier, when the change began outside the
  // page's own calls (a recording take: the engine adds its regions itself).
  recordSince(label: string, regionsBefore: Region[]): Promise<void> {
    const job = this.running.then(async () => {
      try {
        const regionsAfter = await this.regions.current();
        const regionIds = changedRegionIds(regionsBefore, regionsAfter);
        if (!regionIds.size) return;
        this.undoStack.push({ label, regionsBefore, regionsAfter, regionIds, markersBefore: [], markersAfter: [], markerIds: new Set() });
        if (this.undoStack.length > maxSteps) this.undoStack.shift();
        this.redoStack.length = 0;
        this.changed();
      } catch {
        // The take stands; it only cannot be undone.
      }
    });
    this.running = job.catch(() => undefined);
    return job;
  }

  // Puts back, without a step, the regions on the chosen tracks that changed
  // since `regionsBefore`: what a take thrown away had already written (the
  // loop passes merged while it recorded) goes with it.
  putBack(regionsBefore: Region[], onTrack: (trackId: string) => boolean): Promise<void> {
    const job = this.running.then(async () => {
      try {
        const regionsNow = await this.regions.current();
        const ids = new Set([...changedRegionIds(regionsBefore, regionsNow)].filter((id) =>
          [...regionsBefore, ...regionsNow].some((r) => r.id === id && onTrack(r.trackId))));
        if (ids.size) await restoreRegions(this.bridge, regionsBefore, regionsNow, ids);
      } catch (e) {
        this.store.notify("error", `Discarding the take: ${describeError(e)}`);
      }
    });
    this.running = job.catch(() => undefined);
    return job;
  }

  undo(): Promise<void> {
    return this.travel(this.undoStack, this.redoStack, "before", "Undo");
  }

  redo(): Promise<void> {
    return this.travel(this.redoStack, this.undoStack, "after", "Redo");
  }

  private travel(from: Step[], to: Step[], side: "before" | "after", what: string): Promise<void> {
    const job = this.running.then(async () => {
      const step = from.pop();
      if (!step) return;
      try {
        if (step.own) {
          await (side === "before" ? step.own.undo() : step.own.redo());
          to.push(step);
          this.changed();
          return;
        }
        const [regionsNow, markersNow] = await Promise.all([this.regions.current(), this.markers.fetchAll()]);
        // A hold serves once; what this way deletes is held for the way back.
        const held = step.held?.[side];
        step.held = { ...step.held, [side]: null };
        const nowHeld = await restoreRegions(this.bridge, side === "before" ? step.regionsBefore : step.regionsAfter, regionsNow, step.regionIds, held);
        step.held[side === "before" ? "after" : "before"] = nowHeld;
        await restoreMarkers(this.bridge, side === "before" ? step.markersBefore : step.markersAfter, markersNow, step.markerIds);
        this.markers.set(await this.markers.fetchAll());
        to.push(step);
      } catch (e) {
        // Whatever was restored stays; the step stays where it was so that it can be tried again.
        from.push(step);
        this.store.notify("error", `${what} of "${step.label}": ${describeError(e)}`);
      }
      this.changed();
    });
    this.running = job.catch(() => undefined);
    return job;
  }

  private changed(): void {
    for (const l of this.listeners) l();
  }
}
