// The markers the engine holds, fed by "markerList" pushes and replies.
import type { BridgeClient } from "../bridge/client";

export interface Marker {
  id: string;
  name: string;
  ticks: number;
}

export function readMarkerList(v: unknown): Marker[] | null {
  if (!Array.isArray(v)) return null;
  const out: Marker[] = [];
  for (const item of v) {
    if (!item || typeof item !== "object") return null;
    const o = item as Record<string, unknown>;
    const pos = o.position && typeof o.position === "object" ? (o.position as Record<string, unknown>) : null;
    if (typeof o.id !== "string" || !pos || typeof pos.ticks !== "number" || !Number.isFinite(pos.ticks)) return null;
    out.push({ id: o.id, name: typeof o.name === "string" ? o.name : "", ticks: pos.ticks });
  }
  return out;
}

export function readMarker(v: unknown): Marker | null {
  return readMarkerList([v])?.[0] ?? null;
}

export class MarkerStore {
  private list: Marker[] = [];
  private readonly listeners = new Set<() => void>();

  constructor(private readonly bridge: BridgeClient) {
    bridge.on("markerList", (data) => {
      const list = readMarkerList(data);
      if (list) this.set(list);
    });
  }

  all(): Marker[] {
    return this.list;
  }

  // Sorted by position, for jumping between them.
  byPosition(): Marker[] {
    return this.list.slice().sort((a, b) => a.ticks - b.ticks);
  }

  set(list: Marker[]): void {
    this.list = list;
    for (const l of this.listeners) l();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async fetchAll(): Promise<Marker[]> {
    const list = readMarkerList(await this.bridge.call("markers.getAll"));
    if (!list) throw new Error("The engine answered the marker list in a form the page does not know.");
    return list;
  }

  // A marker id no marker has: the page names its own so that undo can bring it back.
  freshId(): string {
    const used = new Set(this.list.map((m) => m.id));
    for (let n = this.list.length + 1; ; n++) {
      const id = `marker-${Date.now().toString(36)}-${n}`;
      if (!used.has(id)) return id;
    }
  }
}
