// Where each track's row sits in the arrange view. A row is the region part
// (a fixed height) plus whatever is shown beneath it (automation lanes); the
// master has no region part, only its lanes, after the last track. Tops are
// kept as prefix sums so that finding the row under a y is a binary search.
import { masterTrackId, type Track } from "../state/model";
import type { Store } from "../state/store";

export const regionRowHeight = 58;

export class RowLayout {
  // User tracks in order, then the master's key.
  private ids: string[] = [];
  private index = new Map<string, number>();
  private tops = new Float64Array(2);
  private extras = new Map<string, number>();
  private readonly listeners = new Set<() => void>();
  private tracks: Track[] | null = null;

  constructor(store: Store) {
    const take = (tracks: Track[]) => {
      if (tracks === this.tracks) return;
      this.tracks = tracks;
      if (this.sameRows(tracks)) return;
      const ids = tracks.filter((t) => t.type !== "master").map((t) => t.id);
      ids.push(masterTrackId);
      this.ids = ids;
      this.index = new Map(ids.map((id, i) => [id, i]));
      this.rebuild();
    };
    take(store.get().tracks);
    store.subscribe((s) => take(s.tracks));
  }

  // The same user tracks in the same order as the rows held (most changes
  // are a fader or a button), read without building a list.
  private sameRows(tracks: Track[]): boolean {
    const ids = this.ids;
    let k = 0;
    for (const t of tracks) {
      if (t.type === "master") continue;
      if (k >= ids.length - 1 || ids[k] !== t.id) return false;
      k++;
    }
    return k === ids.length - 1 && ids[k] === masterTrackId;
  }

  // Extra height beneath each track (by id; the master by its key). Only a
  // change rebuilds the tops and tells the listeners.
  setExtras(extras: Map<string, number>): void {
    const clean = new Map<string, number>();
    for (const [id, px] of extras) if (Number.isFinite(px) && px > 0) clean.set(id, Math.round(px));
    if (clean.size === this.extras.size && [...clean].every(([id, px]) => this.extras.get(id) === px)) return;
    this.extras = clean;
    this.rebuild();
  }

  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private rebuild(): void {
    const n = this.ids.length;
    const tops = new Float64Array(n + 1);
    for (let i = 0; i < n; i++) tops[i + 1] = tops[i] + this.regionHeightAt(i) + (this.extras.get(this.ids[i]) ?? 0);
    this.tops = tops;
    for (const l of this.listeners) l();
  }

  // Rows holding regions (the user tracks); the master block comes after them.
  get count(): number {
    return Math.max(0, this.ids.length - 1);
  }

  get totalHeight(): number {
    return this.tops[this.ids.length] ?? 0;
  }

  indexOf(trackId: string): number {
    return this.index.get(trackId) ?? -1;
  }

  private regionHeightAt(i: number): number {
    return i < this.ids.length - 1 ? regionRowHeight : 0;
  }

  // Top of row i in content pixels; rowTop(count) is the master block's top.
  rowTop(i: number): number {
    return this.tops[Math.max(0, Math.min(this.ids.length, i))];
  }

  // Height of row i, its lanes included.
  rowHeightAt(i: number): number {
    return this.rowTop(i + 1) - this.rowTop(i);
  }

  // Top of the space beneath a track's regions (its lanes).
  lanesTop(trackId: string): number {
    const i = this.indexOf(trackId);
    return i < 0 ? NaN : this.rowTop(i) + this.regionHeightAt(i);
  }

  extraOf(trackId: string): number {
    return this.extras.get(trackId) ?? 0;
  }

  // The row whose whole height (lanes included) holds a content y, clamped to
  // the first and last track: where a dragged region goes.
  rowNear(y: number): number {
    const n = this.count;
    if (n === 0) return -1;
    let a = 0;
    let b = n - 1;
    while (a < b) {
      const m = (a + b + 1) >> 1;
      if (this.tops[m] <= y) a = m;
      else b = m - 1;
    }
    return a;
  }

  // The track row under a content y (lanes included), or -1 past the tracks.
  rowAt(y: number): number {
    if (!(y >= 0) || y >= this.rowTop(this.count)) return -1;
    return this.rowNear(y);
  }
}
