// The page's side of the inserts: the engine's list, the creations still
// loading (each shown as a spinner in its slot until the engine reports the
// outcome) and the calls that change inserts. Views subscribe and redraw.
import { describeError, type BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { readInsert, readInsertList, type Insert } from "./insertModel";

export interface PendingInsert {
  insertId: string;
  trackId: string;
  slotIndex: number;
  pluginType: string;
  name: string;
  // Created again by a redo: not a new step.
  redone?: boolean;
}

// A refusal or failure meant for one track's rack.
export interface TrackMessage {
  trackId: string;
  text: string;
}

type Listener = () => void;

// Where the user's insert edits go to be undone.
export interface UndoSink {
  push(label: string, undo: () => Promise<void>, redo: () => Promise<void>): void;
}

// Creations survive a reload of the page: their outcome may arrive while it reloads.
const pendingKey = "tarnvelle.pendingInserts";

function describeCreationFailure(d: Record<string, unknown>): string {
  const message = typeof d.message === "string" && d.message ? d.message : "The plug-in could not be added.";
  const attempts = typeof d.attempts === "number" && d.attempts > 1 ? ` (${d.attempts} attempts)` : "";
  const kind = d.failureKind === "plugin" ? "The plug-in failed while loading: " : "";
  return kind + message + attempts;
}

export class InsertsController {
  private list: Insert[] = [];
  private readonly pending = new Map<string, PendingInsert>();
  // Outcomes that arrived before the reply naming their insert.
  private readonly early = new Map<string, Record<string, unknown>>();
  private readonly listeners = new Set<Listener>();
  private readonly messageListeners = new Set<(m: TrackMessage) => void>();
  history: UndoSink | null = null;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store) {
    bridge.on("insertList", (d) => {
      const list = readInsertList(d);
      if (list) this.setList(list);
    });
    bridge.on<Record<string, unknown>>("insertCreationSucceeded", (d) => this.takeOutcome(d));
    bridge.on<Record<string, unknown>>("insertCreationFailed", (d) => this.takeOutcome(d));
  }

  inserts(): Insert[] {
    return this.list;
  }

  insertsOf(trackId: string): Insert[] {
    return this.list.filter((i) => i.trackId === trackId).sort((a, b) => a.slotIndex - b.slotIndex);
  }

  pendingOf(trackId: string): PendingInsert[] {
    return [...this.pending.values()].filter((p) => p.trackId === trackId);
  }

  byId(id: string): Insert | undefined {
    return this.list.find((i) => i.id === id);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  onMessage(listener: (m: TrackMessage) => void): () => void {
    this.messageListeners.add(listener);
    return () => this.messageListeners.delete(listener);
  }

  setList(list: Insert[]): void {
    this.list = list;
    // A creation whose insert is listed has finished, whatever its push said.
    for (const id of [...this.pending.keys()]) if (list.some((i) => i.id === id)) this.pending.delete(id);
    this.keepPending();
    this.changed();
  }

  async refresh(): Promise<void> {
    try {
      const list = readInsertList(await this.bridge.call("inserts.getAll"));
      if (list) this.setList(list);
    } catch {
      // The next "insertList" brings the list.
    }
  }

  // After a reload: creations the engine still runs keep their spinners; the rest are dropped.
  async resumePending(): Promise<void> {
    let kept: PendingInsert[] = [];
    try {
      const parsed = JSON.parse(sessionStorage.getItem(pendingKey) ?? "[]");
      if (Array.isArray(parsed)) kept = parsed.filter((p) => p && typeof p.insertId === "string" && typeof p.trackId === "string");
    } catch {
      kept = [];
    }
    for (const p of kept) {
      try {
        const status = await this.bridge.call<Record<string, unknown>>("inserts.getCreateStatus", { insertId: p.insertId });
        if (status && (status.status === "queued" || status.status === "creating")) this.pending.set(p.insertId, p);
      } catch {
        // Unknown: not shown as loading.
      }
    }
    this.keepPending();
    await this.refresh();
  }

  async create(trackId: string, pluginType: string, slotIndex: number, name: string): Promise<boolean> {
    let reply: Record<string, unknown>;
    try {
      reply = await this.bridge.call<Record<string, unknown>>("inserts.create", { trackId, pluginType, slotIndex });
    } catch (e) {
      this.message(trackId, describeError(e));
      return false;
    }
    const insertId = reply && typeof reply.insertId === "string" ? reply.insertId : "";
    if (!insertId || reply.loading !== true) {
      this.message(trackId, "The plug-in could not be added.");
      return false;
    }
    const taken = this.insertsOf(trackId).map((i) => i.slotIndex);
    const at = slotIndex >= 0 ? slotIndex : taken.length ? Math.max(...taken) + 1 : 0;
    this.pending.set(insertId, { insertId, trackId, slotIndex: at, pluginType, name });
    this.keepPending();
    this.changed();
    const early = this.early.get(insertId);
    if (early) {
      this.early.delete(insertId);
      this.takeOutcome(early);
    }
    return true;
  }

  async setBypass(insert: Insert, bypassed: boolean): Promise<void> {
    const id = insert.id;
    if (await this.edit(insert.trackId, "inserts.setBypass", { insertId: id, bypassed }))
      this.history?.push(
        `${bypassed ? "Bypass" : "Switch on"} ${insert.pluginName}`,
        () => this.apply("inserts.setBypass", { insertId: id, bypassed: !bypassed }),
        () => this.apply("inserts.setBypass", { insertId: id, bypassed }),
      );
  }

  async move(insert: Insert, newSlotIndex: number): Promise<void> {
    const { id, slotIndex } = insert;
    if (await this.edit(insert.trackId, "inserts.move", { insertId: id, newSlotIndex }))
      this.history?.push(
        `Move ${insert.pluginName}`,
        () => this.apply("inserts.move", { insertId: id, newSlotIndex: slotIndex }),
        () => this.apply("inserts.move", { insertId: id, newSlotIndex }),
      );
  }

  async transfer(insert: Insert, newTrackId: string, newSlotIndex: number): Promise<void> {
    const { id, trackId, slotIndex } = insert;
    if (await this.edit(newTrackId, "inserts.transfer", { insertId: id, newTrackId, newSlotIndex }))
      this.history?.push(
        `Move ${insert.pluginName} to another track`,
        () => this.apply("inserts.transfer", { insertId: id, newTrackId: trackId, newSlotIndex: slotIndex }),
        () => this.apply("inserts.transfer", { insertId: id, newTrackId, newSlotIndex }),
      );
  }

  // An undo or redo: a refusal is the history's to report.
  private async apply(method: string, params: Record<string, unknown>): Promise<void> {
    const updated = readInsert(await this.bridge.call(method, params));
    if (updated) this.replace(updated);
  }

  async remove(insert: Insert): Promise<void> {
    if (await this.edit(insert.trackId, "inserts.delete", { insertId: insert.id }, false)) {
      this.list = this.list.filter((i) => i.id !== insert.id);
      this.changed();
    }
  }

  async openEditor(insert: Insert): Promise<void> {
    try {
      const r = await this.bridge.call<Record<string, unknown>>("inserts.openEditor", { insertId: insert.id });
      if (r && r.opened === false) this.message(insert.trackId, `The editor of ${insert.pluginName} could not be opened.`);
    } catch (e) {
      this.message(insert.trackId, describeError(e));
    }
  }

  async setParameter(insert: Insert, paramId: string, value: number | string): Promise<string | null> {
    try {
      const updated = readInsert(await this.bridge.call("inserts.setParameter", { insertId: insert.id, paramId, value }));
      if (updated) this.replace(updated);
      return null;
    } catch (e) {
      return describeError(e);
    }
  }

  async setKeyInput(insert: Insert, trackId: string | null): Promise<void> {
    await this.edit(insert.trackId, "inserts.setKeyInput", { insertId: insert.id, keyInput: trackId ? { kind: "track", trackId } : null });
  }

  // The calls answering the insert's JSON: the answer replaces the insert at once.
  private async edit(trackId: string, method: string, params: Record<string, unknown>, answersInsert = true): Promise<boolean> {
    try {
      const result = await this.bridge.call(method, params);
      if (answersInsert) {
        const updated = readInsert(result);
        if (updated) this.replace(updated);
      }
      return true;
    } catch (e) {
      this.message(trackId, describeError(e));
      return false;
    }
  }

  private replace(updated: Insert): void {
    const others = this.list.filter((i) => i.id !== updated.id);
    this.list = [...others, updated];
    this.changed();
  }

  private takeOutcome(d: Record<string, unknown>): void {
    if (!d || typeof d !== "object" || typeof d.insertId !== "string") return;
    const p = this.pending.get(d.insertId);
    if (!p) {
      if (this.early.size < 64) this.early.set(d.insertId, d);
      return;
    }
    this.pending.delete(d.insertId);
    this.keepPending();
    // A creation cancelled by a session change goes away without a word.
    if (d.status === "failed" && d.cancelled !== true) this.message(p.trackId, `${p.name}: ${describeCreationFailure(d)}`);
    if (d.status === "created" && !p.redone)
      this.history?.push(
        `Add ${p.name}`,
        async () => {
          await this.bridge.call("inserts.delete", { insertId: p.insertId });
          this.list = this.list.filter((i) => i.id !== p.insertId);
          this.changed();
        },
        // The same id again, so that later steps still name it.
        async () => {
          const r = await this.bridge.call<Record<string, unknown>>("inserts.create", { trackId: p.trackId, pluginType: p.pluginType, slotIndex: p.slotIndex, insertId: p.insertId });
          if (r && r.loading === true) {
            this.pending.set(p.insertId, { ...p, redone: true });
            this.keepPending();
            this.changed();
          }
        },
      );
    this.changed();
    void this.refresh();
  }

  private message(trackId: string, text: string): void {
    for (const l of this.messageListeners) l({ trackId, text });
    if (!this.messageListeners.size) this.store.notify("error", text);
  }

  private keepPending(): void {
    try {
      if (this.pending.size) sessionStorage.setItem(pendingKey, JSON.stringify([...this.pending.values()]));
      else sessionStorage.removeItem(pendingKey);
    } catch {
      // Storage unavailable: a reload then forgets the spinners.
    }
  }

  private changed(): void {
    for (const l of this.listeners) l();
  }
}
