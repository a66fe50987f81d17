// The keeper of the page's lanes. A lane changes here only after the engine
// accepted it, so the document, the undo history and what plays agree; a
// refused lane is reported and the last accepted one stays.
import { BridgeError, describeError, type BridgeClient } from "../bridge/client";
import { callLarge } from "../editing/largeRequests";
import type { History } from "../editing/history";
import type { Insert } from "../plugins/insertModel";
import { masterTrackId, type Track } from "../state/model";
import type { Store } from "../state/store";
import { fallbackInfo, laneTrackId, sameTarget, targetKey, targetsOfTrack } from "./laneTargets";
import { SchemaPager, schemaPageSize } from "../plugins/parameterSchema";
import type { AutomationLane, AutomationLaneStore, AutomationPoint, AutomationTarget, AutomationTargetInfo } from "./laneTypes";

export interface InsertSource {
  inserts(): Insert[];
  insertsOf(trackId: string): Insert[];
}

export const defaultLaneHeight = 64;

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function readPoint(v: unknown): AutomationPoint | null {
  const o = obj(v);
  const pos = obj(o?.position);
  if (!o || !pos) return null;
  const ticks = typeof pos.ticks === "number" && Number.isFinite(pos.ticks) ? pos.ticks : 0;
  const value = typeof o.value === "number" && Number.isFinite(o.value) ? o.value : 0;
  // A point without millis is placed by its ticks; one is never made up.
  const position = (typeof pos.millis === "number" && Number.isFinite(pos.millis) ? { ticks, millis: pos.millis } : { ticks }) as AutomationPoint["position"];
  return { ...o, position, value };
}

// A lane from a document or a push, or null when it is not one.
export function readLane(v: unknown): AutomationLane | null {
  const o = obj(v);
  const target = obj(o?.target);
  if (!o || !target || typeof o.id !== "string" || !o.id || (typeof o.trackId !== "string" && typeof o.trackId !== "number")) return null;
  if (target.type !== "TRACK" && target.type !== "SEND" && target.type !== "INSERT") return null;
  if (typeof target.parameterId !== "string" || !target.parameterId) return null;
  const points = Array.isArray(o.points) ? o.points.map(readPoint).filter((p): p is AutomationPoint => !!p) : [];
  return { ...o, id: o.id, trackId: String(o.trackId), target: target as unknown as AutomationTarget, points, bypassed: o.bypassed === true };
}

function newLaneId(): string {
  const random = globalThis.crypto?.randomUUID ? globalThis.crypto.randomUUID().slice(0, 8) : Math.random().toString(16).slice(2, 10);
  return `lane-${Date.now()}-${random}`;
}

export class LaneStore implements AutomationLaneStore {
  private readonly byId = new Map<string, AutomationLane>();
  private readonly hidden = new Set<string>();
  private readonly selection = new Map<string, number[]>();
  private readonly armed = new Set<string>();
  private readonly listeners = new Set<() => void>();
  // Bumped on every change, so that views and the document can tell.
  version = 0;
  history: History | null = null;
  // Told after every accepted edit, undo and redo included.
  onEdited: (() => void) | null = null;

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly insertSource: InsertSource | null = null,
  ) {}

  // The lanes, all and by track, listed once per change rather than on every
  // call: the follower and the lane view ask for them in every frame.
  private listed: { version: number; all: AutomationLane[]; byTrack: Map<string, AutomationLane[]> } | null = null;

  lanes(trackId?: string): readonly AutomationLane[] {
    let listed = this.listed;
    if (!listed || listed.version !== this.version) {
      const all = [...this.byId.values()];
      const byTrack = new Map<string, AutomationLane[]>();
      for (const l of all) {
        const list = byTrack.get(l.trackId);
        if (list) list.push(l);
        else byTrack.set(l.trackId, [l]);
      }
      listed = this.listed = { version: this.version, all, byTrack };
    }
    return trackId === undefined ? listed.all : listed.byTrack.get(trackId) ?? [];
  }

  lane(laneId: string): AutomationLane | undefined {
    return this.byId.get(laneId);
  }

  laneFor(trackId: string, target: AutomationTarget): AutomationLane | undefined {
    for (const l of this.byId.values()) if (l.trackId === trackId && sameTarget(l.target, target)) return l;
    return undefined;
  }

  private track(trackId: string): Track | undefined {
    return this.store.get().tracks.find((t) => t.id === trackId || (trackId === masterTrackId && t.type === "master"));
  }

  // A track's targets depend on the track lists, the sends and the inserts,
  // all replaced (never changed in place) when they change: they are worked
  // out once per change of those, not for every lane drawn in every frame.
  private offered = new Map<string, AutomationTargetInfo[]>();
  private offeredFrom: { tracks: unknown; sends: unknown; inserts: unknown } = { tracks: null, sends: null, inserts: null };

  targetsOf(trackId: string): AutomationTargetInfo[] {
    const s = this.store.get();
    const inserts = this.insertSource?.inserts() ?? null;
    const from = this.offeredFrom;
    if (from.tracks !== s.tracks || from.sends !== s.sends || from.inserts !== inserts) {
      this.offered = new Map();
      this.offeredFrom = { tracks: s.tracks, sends: s.sends, inserts };
    }
    let targets = this.offered.get(trackId);
    if (!targets) {
      const track = this.track(trackId);
      targets = track ? targetsOfTrack(track, s.tracks, s.sends, this.insertSource?.insertsOf(trackId) ?? [], this.parameterName) : [];
      this.offered.set(trackId, targets);
    }
    return targets;
  }

  // External plug-ins' parameter names, read once per insert from its parameter list.
  private readonly externalNames = new Map<string, Map<string, string> | null>();
  // Told when names arrived, so that menus and lane headers show them.
  onTargetsChanged: (() => void) | null = null;

  private readonly parameterName = (insertId: string, parameterId: string): string | undefined => this.externalNames.get(insertId)?.get(parameterId);

  // Called where a track's targets are shown by name: its external inserts' names are read once.
  readParameterNames(trackId: string): void {
    for (const insert of this.insertSource?.insertsOf(trackId) ?? []) if (insert.isExternal && !insert.unavailable) this.readNamesOf(insert.id);
  }

  private readNamesOf(insertId: string): void {
    if (this.externalNames.has(insertId)) return;
    this.externalNames.set(insertId, null);
    void (async () => {
      const pager = new SchemaPager(this.bridge, insertId);
      const names = new Map<string, string>();
      // The insert lists at most its first 128 automatable parameters: two pages hold them.
      for (let offset = 0; offset < Math.min(Math.max(pager.total, schemaPageSize), 2 * schemaPageSize); offset += schemaPageSize) {
        await pager.ensure(offset);
        if (pager.error) break;
        for (let i = offset; i < Math.min(pager.total, offset + schemaPageSize); i++) {
          const p = pager.parameterAt(i);
          if (p && p.automatable) names.set(p.id, p.name);
        }
      }
      if (!names.size) return;
      this.externalNames.set(insertId, names);
      this.offered = new Map();
      this.onTargetsChanged?.();
    })();
  }

  infoFor(trackId: string, target: AutomationTarget): AutomationTargetInfo | undefined {
    const offered = this.targetsOf(trackId).find((i) => sameTarget(i.target, target));
    if (offered) return offered;
    return this.track(trackId) ? fallbackInfo(target) : undefined;
  }

  createLane(trackId: string, target: AutomationTarget): AutomationLane {
    const info = this.infoFor(trackId, target) ?? fallbackInfo(target);
    const t: AutomationTarget = { ...info.target, ...target };
    if (info.target.valueKind) t.valueKind = info.target.valueKind;
    return { id: newLaneId(), trackId, target: t, points: [], bypassed: false, name: info.label, min: info.min, max: info.max, height: defaultLaneHeight };
  }

  // Sends a lane to the engine; throws with the engine's words when refused.
  private async send(lane: AutomationLane): Promise<void> {
    const result = await callLarge(this.bridge, "automation.setLane", { lane });
    if (result === null || result === undefined) throw new BridgeError("NOT_FOUND", "The lane's track was not found.", "automation.setLane");
  }

  private async sendDelete(lane: AutomationLane): Promise<void> {
    await this.bridge.call("automation.deleteLane", { laneId: lane.id });
  }

  // Puts a lane (or its absence) in place in the engine and here, without a
  // history step: what undo and redo run.
  private async restore(laneId: string, lane: AutomationLane | undefined): Promise<void> {
    const current = this.byId.get(laneId);
    if (lane) await this.send(lane);
    else if (current) await this.sendDelete(current);
    this.put(laneId, lane);
  }

  private put(laneId: string, lane: AutomationLane | undefined): void {
    this.onEdited?.();
    if (lane) this.byId.set(laneId, lane);
    else {
      this.byId.delete(laneId);
      this.selection.delete(laneId);
    }
    this.changed();
  }

  // Edits run one after the other, so each one's "before" is the last one's
  // "after"; undo waits for an edit still under way.
  private queue: Promise<unknown> = Promise.resolve();

  private edit(label: string, laneId: string, change: (before: AutomationLane | undefined) => Promise<{ after: AutomationLane | undefined } | null>): Promise<boolean> {
    type Step = { label: string; undo: () => Promise<void>; redo: () => Promise<void> } | null;
    let settle: (s: Step) => void = () => undefined;
    this.history?.pushWhenDone(new Promise<Step>((r) => (settle = r)));
    const job = this.queue.then(async () => {
      const before = this.byId.get(laneId);
      let result: { after: AutomationLane | undefined } | null = null;
      try {
        result = await change(before);
      } finally {
        if (!result) settle(null);
      }
      if (!result) return false;
      const after = result.after;
      this.put(laneId, after);
      settle({ label, undo: () => this.restore(laneId, before), redo: () => this.restore(laneId, after) });
      return true;
    });
    this.queue = job.catch(() => undefined);
    return job;
  }

  private refused(label: string, e: unknown): null {
    this.store.notify("error", `${label}: ${describeError(e)}`);
    return null;
  }

  commit(lane: AutomationLane, label: string): Promise<boolean> {
    const checked = readLane(lane);
    if (!checked) {
      this.refused(label, new Error("The lane is not complete."));
      return Promise.resolve(false);
    }
    const accepted = structuredClone(checked);
    return this.edit(label, accepted.id, async () => {
      try {
        await this.send(accepted);
      } catch (e) {
        // The engine kept what it had; so does the page (views redraw the lane held).
        this.changed();
        return this.refused(label, e);
      }
      return { after: accepted };
    });
  }

  remove(laneId: string, label = "Delete lane"): Promise<boolean> {
    if (!this.byId.has(laneId)) return Promise.resolve(false);
    return this.edit(label, laneId, async (before) => {
      if (!before) return null;
      try {
        // False means the engine held no such lane: it is gone there as well.
        await this.sendDelete(before);
      } catch (e) {
        return this.refused(label, e);
      }
      return { after: undefined };
    });
  }

  setBypass(laneId: string, bypassed: boolean): Promise<boolean> {
    const label = bypassed ? "Bypass lane" : "Play lane";
    const held = this.byId.get(laneId);
    if (!held) return Promise.resolve(false);
    if (held.bypassed === bypassed) return Promise.resolve(true);
    return this.edit(label, laneId, async (before) => {
      if (!before) return null;
      const after = { ...before, bypassed };
      try {
        const result = await this.bridge.call("automation.setBypass", { laneId, bypassed });
        // The engine lost the lane (a session replaced under it): store it whole again.
        if (result === null || result === undefined) await this.send(after);
      } catch (e) {
        return this.refused(label, e);
      }
      return { after };
    });
  }

  // The tempo changed: every point's time in milliseconds follows its ticks
  // again, so lanes stay on the beat. Not an edit of its own: no undo step.
  retime(toMillis: (ticks: number) => number): Promise<void> {
    const job = this.queue.then(async () => {
      for (const lane of [...this.byId.values()]) {
        let changed = false;
        const points = lane.points.map((p) => {
          const millis = Math.round(toMillis(p.position.ticks) * 1000) / 1000;
          if (typeof p.position.millis === "number" && Math.abs(p.position.millis - millis) < 0.5) return p;
          changed = true;
          return { ...p, position: { ticks: p.position.ticks, millis } };
        });
        if (!changed) continue;
        const after = { ...lane, points };
        try {
          await this.send(after);
          this.byId.set(lane.id, after);
          this.listed = null;
        } catch (e) {
          this.store.notify("error", `${String(lane.name ?? "Automation lane")}: ${describeError(e)}`);
        }
      }
      this.changed();
    });
    this.queue = job.catch(() => undefined);
    return job;
  }

  isShown(laneId: string): boolean {
    return this.byId.has(laneId) && !this.hidden.has(laneId);
  }

  setShown(laneId: string, shown: boolean): void {
    const lane = this.byId.get(laneId);
    if (shown && lane) this.onShown?.(lane);
    if (shown === !this.hidden.has(laneId)) return;
    if (shown) this.hidden.delete(laneId);
    else this.hidden.add(laneId);
    this.changed();
  }

  // Told when a lane is asked to show (the lane view opens its track).
  onShown: ((lane: AutomationLane) => void) | null = null;

  selectedPoints(laneId: string): readonly number[] {
    return this.selection.get(laneId) ?? [];
  }

  setSelectedPoints(laneId: string, indices: number[]): void {
    if (indices.length) this.selection.set(laneId, [...new Set(indices)].sort((a, b) => a - b));
    else this.selection.delete(laneId);
    this.changed();
  }

  isArmedForWriting(trackId: string, target: AutomationTarget): boolean {
    return this.armed.has(targetKey(trackId, target));
  }

  setArmedForWriting(trackId: string, target: AutomationTarget, armed: boolean): void {
    const key = targetKey(trackId, target);
    if (armed === this.armed.has(key)) return;
    if (armed) this.armed.add(key);
    else this.armed.delete(key);
    this.changed();
  }

  hasArmedTargets(trackId: string): boolean {
    for (const k of this.armed) if (k.startsWith(trackId + "|")) return true;
    return false;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // ------------------------------------------------------------ sessions
  // The lanes of an opened document become the page's; nothing is sent (the
  // engine read them from the same document) and the history starts here.
  load(lanes: AutomationLane[]): void {
    this.byId.clear();
    this.hidden.clear();
    this.selection.clear();
    this.armed.clear();
    for (const l of lanes) this.byId.set(l.id, l);
    this.changed();
  }

  // The engine's track list arrived: lanes of tracks that are gone, and
  // SEND or INSERT lanes the engine dropped with their send or insert, leave.
  reconcile(tracks: readonly Track[], sendExists: (id: string) => boolean, insertExists: (id: string) => boolean): void {
    // Every track list comes here (a fader drag sends many): without lanes
    // there is nothing to look at, and the engine's lane ids are read only for
    // a lane whose send or insert is gone.
    if (!tracks.length || !this.byId.size) return;
    const byKey = new Map<string, Track>();
    for (const t of tracks) byKey.set(laneTrackId(t), t);
    let changed = false;
    for (const [id, lane] of this.byId) {
      const track = byKey.get(lane.trackId);
      const orphaned = (lane.target.type === "SEND" && !sendExists(lane.target.sendId ?? "")) || (lane.target.type === "INSERT" && !insertExists(lane.target.insertId ?? ""));
      const gone = !track || (orphaned && !track.automationLanes.some((l) => String(obj(l)?.id ?? "") === id));
      if (gone) {
        this.byId.delete(id);
        this.selection.delete(id);
        changed = true;
      }
    }
    if (changed) this.changed();
  }

  private changed(): void {
    this.version++;
    for (const l of this.listeners) {
      try {
        l();
      } catch (e) {
        console.warn("lane listener failed", e);
      }
    }
  }
}
