// The page's mirror of the engine's region list. The list held is exactly the
// one the engine pushed last (deltas apply only onto it); what an edit shows
// before the engine confirms it lives in an overlay that the next push, or a
// failed call, removes.
import type { BridgeClient } from "../bridge/client";
import { applyRegionPush, readRegionList, type HeldList, type Region } from "./regionModel";

type Listener = () => void;

// How long a read of the current list waits for a push the engine named
// before it reads the list itself (only slower, never wrong).
const pushWaitMs = 3000;

export class RegionStore {
  private held: HeldList = { seq: -1, regions: [] };
  private overlay = new Map<string, Region | null>();
  private view: Region[] = [];
  private byId: Map<string, Region> | null = null;
  private readonly listeners = new Set<Listener>();
  private resyncPending = false;
  // Reads waiting for the push of a sequence the engine named.
  private readonly waiting = new Set<() => void>();
  unreadablePushes = 0;

  constructor(private readonly bridge: BridgeClient) {
    bridge.on("regionListV2", (data) => this.take(data));
  }

  all(): Region[] {
    return this.view;
  }

  get(id: string): Region | undefined {
    // Looked up by id for each selected region after every push: a map,
    // made once for each list, rather than a walk of thousands each time.
    if (!this.byId) {
      this.byId = new Map();
      for (const r of this.view) if (!this.byId.has(r.id)) this.byId.set(r.id, r);
    }
    return this.byId.get(id);
  }

  onTrack(trackId: string): Region[] {
    return this.view.filter((r) => r.trackId === trackId);
  }

  sequence(): number {
    return this.held.seq;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  take(data: unknown): void {
    const outcome = applyRegionPush(this.held, data);
    if (outcome.kind === "ignored") {
      this.unreadablePushes++;
      return;
    }
    if (outcome.kind === "resync") {
      this.requestResync();
      return;
    }
    this.held = outcome.list;
    this.resyncPending = false;
    this.overlay.clear();
    this.rebuild();
    for (const wake of [...this.waiting]) wake();
  }

  // The engine's own list, read now (for undo and for checks), without
  // touching the held list: it carries no sequence number.
  async fetchAll(): Promise<Region[]> {
    const list = readRegionList(await this.bridge.call("regions.getAll"));
    if (!list) throw new Error("The engine answered the region list in a form the page does not know.");
    return list;
  }

  // The engine's list as it is now, for undo. Where the engine says that a
  // push carried exactly that list, the list held (or about to be held, once
  // that push is read) is it, and a big session's megabytes are not read and
  // parsed again. Otherwise, or when that push is overtaken, the list is read.
  async current(): Promise<Region[]> {
    const reply = await this.bridge.call<unknown>("regions.getAll", { sequenceIfPushed: true });
    if (Array.isArray(reply)) {
      const list = readRegionList(reply);
      if (!list) throw new Error("The engine answered the region list in a form the page does not know.");
      return list;
    }
    const seq = reply && typeof reply === "object" ? (reply as { sequence?: unknown }).sequence : undefined;
    if (typeof seq === "number" && (await this.reached(seq)) && this.held.seq === seq) return this.held.regions;
    return this.fetchAll();
  }

  // Whether the list held reaches push `seq`: at once, once that push is
  // read, or not when none comes in a while (a push the page could not use).
  private reached(seq: number): Promise<boolean> {
    if (this.held.seq >= seq) return Promise.resolve(true);
    return new Promise((resolve) => {
      const done = (ok: boolean) => {
        window.clearTimeout(timer);
        this.waiting.delete(wake);
        resolve(ok);
      };
      const wake = () => {
        if (this.held.seq >= seq) done(true);
      };
      const timer = window.setTimeout(() => done(false), pushWaitMs);
      this.waiting.add(wake);
    });
  }

  // Shown at once; removed by the next push or by `rollback`.
  showPending(regions: Region[], removedIds: string[] = []): void {
    for (const id of removedIds) this.overlay.set(id, null);
    for (const r of regions) this.overlay.set(r.id, r);
    this.rebuild();
  }

  rollback(ids: string[]): void {
    for (const id of ids) this.overlay.delete(id);
    this.rebuild();
  }

  private requestResync(): void {
    if (this.resyncPending) return;
    this.resyncPending = true;
    this.bridge.call("regions.resyncList").catch(() => {
      this.resyncPending = false;
    });
  }

  private rebuild(): void {
    this.byId = null;
    // Without pending edits the view is the held list itself.
    if (!this.overlay.size) {
      this.view = this.held.regions;
      this.notify();
      return;
    }
    const list: Region[] = [];
    const seen = new Set<string>();
    for (const r of this.held.regions) {
      seen.add(r.id);
      const o = this.overlay.get(r.id);
      if (o === null) continue;
      list.push(o ?? r);
    }
    for (const [id, r] of this.overlay) if (r && !seen.has(id)) list.push(r);
    this.view = list;
    this.notify();
  }

  private notify(): void {
    for (const l of this.listeners) {
      try {
        l();
      } catch (e) {
        console.warn("region view update failed", e);
      }
    }
  }
}
