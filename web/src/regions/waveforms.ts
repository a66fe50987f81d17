// Where a region's waveform comes from: the peaks file the region names, else
// the sidecar the engine would have written for its clip (when its duration
// and rate match the clip), else one generation for the whole clip pool, never
// two at once. Zoomed finer than the files' 20 ms, the visible range is asked
// for on its own.
import type { BridgeClient } from "../bridge/client";
import { PeaksCache, sidecarName, type WaveformPeaks } from "./peaks";
import { PeaksReader } from "./peaksReader";
import type { Region } from "./regionModel";

export type WaveformState = WaveformPeaks | "loading" | "none";

export interface ClipInfo {
  id: string;
  url: string;
  durationSec: number;
  sampleRate: number;
  channels: number;
}

export const sidecarIntervalMs = 20;
// A region's visible range is asked for in finer peaks once the view has
// shown it this long: a zoom or scroll passing through would have the engine
// read its file and write peaks for ranges gone a moment later (the file's
// own peaks are drawn meanwhile).
export const fineRestMs = 150;

export interface FinePeaks {
  fromMs: number;
  peaks: WaveformPeaks;
}

interface FineEntry {
  key: string;
  loading: boolean;
  loaded: FinePeaks | null;
}

// A range a region's drawing wanted in finer peaks, and since when.
interface FineWish {
  key: string;
  since: number;
  region: Region;
  fromMs: number;
  toMs: number;
  count: number;
}

// Not in every web view.
type IdleDeadlineLike = { didTimeout: boolean; timeRemaining(): number };
const idleCallback = (window as unknown as { requestIdleCallback?: (f: (deadline?: IdleDeadlineLike) => void, o: { timeout: number }) => void }).requestIdleCallback;
// At most this much of one idle stretch goes to starting peaks loads.
const loadSliceMs = 3;

export function resourceUrl(route: string, absolutePath: string): string {
  return new URL(route + encodeURIComponent(absolutePath), document.baseURI).toString();
}

export function readClipList(v: unknown): ClipInfo[] {
  if (!Array.isArray(v)) return [];
  const out: ClipInfo[] = [];
  for (const item of v) {
    if (!item || typeof item !== "object") continue;
    const o = item as Record<string, unknown>;
    if (typeof o.id !== "string") continue;
    out.push({
      id: o.id,
      url: typeof o.url === "string" ? o.url : "",
      durationSec: Number(o.durationSec) || 0,
      sampleRate: Number(o.sampleRate) || 0,
      channels: Number(o.channels) || 0,
    });
  }
  return out;
}

// A file path from a clip's url ("file:///a%20b.wav" or a plain path).
export function clipPath(clip: ClipInfo): string {
  if (clip.url.startsWith("file://")) {
    try {
      return decodeURIComponent(new URL(clip.url).pathname);
    } catch {
      return "";
    }
  }
  return clip.url.startsWith("/") ? clip.url : "";
}

export class WaveformSource {
  readonly cache = new PeaksCache();
  readonly reader = new PeaksReader();
  private readonly state = new Map<string, "loading" | "none">();
  private generating: Promise<void> | null = null;
  private generateAgain = false;
  private supportDir: Promise<string> | null = null;
  private clips = new Map<string, ClipInfo>();
  private clipsComing: Promise<void> | null = null;
  private readonly fine = new Map<string, FineEntry>();
  private readonly fineFailed = new Set<string>();
  private fineLoading = 0;
  private readonly fineWanted = new Map<string, FineWish>();
  private fineWake: ReturnType<typeof setTimeout> | null = null;
  private readonly loadsToStart: (() => Promise<void>)[] = [];
  onChange: () => void = () => undefined;

  constructor(private readonly bridge: BridgeClient) {
    if (idleCallback) idleCallback(() => this.reader.warm(), { timeout: 1000 });
    else setTimeout(() => this.reader.warm(), 0);
  }

  // The peaks of a region's file, or why there are none yet.
  peaksFor(region: Region): WaveformState {
    if (region.midiNotes || !region.clipId) return "none";
    const key = region.peaksFile ?? "clip:" + region.clipId;
    const cached = this.cache.get(key);
    if (cached) return cached;
    const s = this.state.get(key);
    if (s) return s;
    this.state.set(key, "loading");
    this.startLoad(() => this.load(region, key));
    return "loading";
  }

  // Loads asked for while a frame is drawn start once the frame is out (when
  // the thread is next idle, at most a few frames later): starting a fetch
  // costs the thread a little, and a scroll that shows a screen of new
  // tracks asks for many, so they start a slice at a time and one idle
  // stretch does not run into the next frame.
  private startLoad(load: () => Promise<void>): void {
    this.loadsToStart.push(load);
    if (this.loadsToStart.length === 1) this.scheduleLoads();
  }

  private scheduleLoads(): void {
    const start = (deadline?: IdleDeadlineLike) => {
      const began = performance.now();
      while (this.loadsToStart.length) {
        void this.loadsToStart.shift()!();
        if (performance.now() - began >= loadSliceMs) break;
        if (deadline && !deadline.didTimeout && deadline.timeRemaining() < 1) break;
      }
      if (this.loadsToStart.length) this.scheduleLoads();
    };
    if (idleCallback) idleCallback(start, { timeout: 50 });
    else setTimeout(start, 0);
  }

  // Peaks for one visible range of a region, finer than the sidecar's; the
  // last range loaded is drawn while a newer one is asked for.
  finePeaksFor(region: Region, fromMs: number, toMs: number, count: number): FinePeaks | null {
    const key = `${Math.round(fromMs)}:${Math.round(toMs)}:${count}`;
    const held = this.fine.get(region.id);
    // A region whose range failed is not asked again.
    if (this.fineFailed.has(region.id) || held?.key === key) return held?.loaded ?? null;
    const wish = this.fineWanted.get(region.id);
    if (wish?.key === key) wish.region = region;
    else {
      // Regions passed by long ago are forgotten rather than kept for ever.
      if (this.fineWanted.size >= 4096) this.fineWanted.clear();
      this.fineWanted.set(region.id, { key, since: performance.now(), region, fromMs, toMs, count });
    }
    this.wakeFine(fineRestMs);
    return held?.loaded ?? null;
  }

  // Wishes of regions no longer drawn are dropped (the drawing tells which
  // are on screen, each frame while there are any).
  get fineWishes(): number {
    return this.fineWanted.size;
  }

  keepFineWishes(shown: (regionId: string) => boolean): void {
    for (const id of this.fineWanted.keys()) if (!shown(id)) this.fineWanted.delete(id);
  }

  // Looked at in a frame, after that frame's drawing: a view that moved
  // while the page was held up has its new ranges recorded first.
  private wakeFine(ms: number): void {
    if (this.fineWake !== null) return;
    this.fineWake = setTimeout(() => {
      requestAnimationFrame(() => {
        this.fineWake = null;
        this.startFine();
      });
    }, ms);
  }

  // One range at a time for the whole view: the oldest wish the view has
  // held long enough.
  private startFine(): void {
    if (this.fineLoading >= 1) return;
    const now = performance.now();
    let oldest: [string, FineWish] | null = null;
    let wait = Infinity;
    for (const entry of this.fineWanted) {
      if (this.fineFailed.has(entry[0])) {
        this.fineWanted.delete(entry[0]);
        continue;
      }
      const age = now - entry[1].since;
      if (age < fineRestMs) wait = Math.min(wait, fineRestMs - age);
      else if (!oldest || entry[1].since < oldest[1].since) oldest = entry;
    }
    if (oldest) {
      const [id, w] = oldest;
      this.fineWanted.delete(id);
      const next = { key: w.key, loading: true, loaded: this.fine.get(id)?.loaded ?? null };
      this.fine.set(id, next);
      void this.loadFine(w.region, next, w.fromMs, w.toMs, w.count);
    } else if (wait < Infinity) this.wakeFine(wait + 5);
  }

  // The finer peaks last loaded for a region (what a drawing of it used).
  heldFine(regionId: string): FinePeaks | null {
    return this.fine.get(regionId)?.loaded ?? null;
  }

  setClips(clips: ClipInfo[]): void {
    this.clips = new Map(clips.map((c) => [c.id, c]));
  }

  // The pool is being read again: a sidecar guess for a clip not known yet
  // waits until `refreshed` has settled (and handed the pool to setClips).
  clipsRefreshing(refreshed: Promise<unknown>): void {
    const settled: Promise<void> = refreshed.then(
      () => undefined,
      () => undefined,
    );
    this.clipsComing = settled;
    void settled.then(() => {
      if (this.clipsComing === settled) this.clipsComing = null;
    });
  }

  // After an import batch: one generation for the pool, queued behind a running one.
  async generateAll(): Promise<void> {
    if (this.generating) {
      this.generateAgain = true;
      return this.generating;
    }
    this.generating = (async () => {
      try {
        await this.bridge.call("regions.generateAllWaveformPeaks", { peakIntervalMs: sidecarIntervalMs });
      } catch (e) {
        console.warn("waveform peaks could not be generated", e);
      }
      // Regions now name their files; try those again.
      for (const [k, v] of this.state) if (v === "none") this.state.delete(k);
      this.onChange();
    })();
    try {
      await this.generating;
    } finally {
      this.generating = null;
    }
    if (this.generateAgain) {
      this.generateAgain = false;
      await this.generateAll();
    }
  }

  private async load(region: Region, key: string): Promise<void> {
    let peaks: WaveformPeaks | null = null;
    if (region.peaksFile) peaks = await this.fetchPeaks(region.peaksFile);
    else if (region.clipId) peaks = await this.guessSidecar(region.clipId);
    if (peaks) {
      this.cache.set(key, peaks);
      this.state.delete(key);
    } else {
      this.state.set(key, "none");
    }
    this.onChange();
  }

  private async guessSidecar(clipId: string): Promise<WaveformPeaks | null> {
    if (!this.clips.has(clipId) && this.clipsComing) await this.clipsComing;
    const clip = this.clips.get(clipId);
    if (!clip) return null;
    this.supportDir ??= this.bridge
      .call<{ path?: string }>("fs.getAppSupportDir")
      .then((r) => (typeof r?.path === "string" ? r.path.replace(/\/+$/, "") : ""))
      .catch(() => "");
    const dir = await this.supportDir;
    if (!dir) return null;
    const path = `${dir}/peaks-cache/${sidecarName(clipId)}`;
    // Asked first: a missing sidecar is usual and not worth a failed load.
    const exists = await this.bridge.call<{ exists?: boolean }>("fs.fileExists", { path }).catch(() => null);
    if (!exists || exists.exists !== true) return null;
    const peaks = await this.fetchPeaks(path);
    if (!peaks) return null;
    // A sidecar of another file that once had this id is not this clip's.
    const sameLength = Math.abs(peaks.durationMs - clip.durationSec * 1000) <= 1;
    const sameRate = !clip.sampleRate || !peaks.sampleRate || clip.sampleRate === peaks.sampleRate;
    return sameLength && sameRate ? peaks : null;
  }

  // Fetched and read into pyramids by the reader (on a worker where one runs).
  private fetchPeaks(path: string): Promise<WaveformPeaks | null> {
    return this.reader.load(resourceUrl("tarnvelle/localjson/", path));
  }

  private async loadFine(region: Region, entry: FineEntry, fromMs: number, toMs: number, count: number): Promise<void> {
    this.fineLoading++;
    try {
      this.supportDir ??= this.bridge
        .call<{ path?: string }>("fs.getAppSupportDir")
        .then((r) => (typeof r?.path === "string" ? r.path.replace(/\/+$/, "") : ""))
        .catch(() => "");
      const dir = await this.supportDir;
      if (!dir) return;
      const r = await this.bridge.call<{ success?: boolean; filePath?: string }>("regions.getWaveformPeaks", {
        regionId: region.id,
        startOffsetMs: fromMs,
        durationMs: toMs - fromMs,
        targetPeakCount: count,
        outputPath: `${dir}/peaks-cache/view-${sidecarName(region.id)}`,
      });
      const peaks = r && r.success && typeof r.filePath === "string" ? await this.fetchPeaks(r.filePath) : null;
      if (peaks) entry.loaded = { fromMs, peaks };
      else this.fineFailed.add(region.id);
    } catch {
      // The coarse peaks stay drawn.
      this.fineFailed.add(region.id);
    } finally {
      this.fineLoading--;
      entry.loading = false;
      this.onChange();
      this.startFine();
    }
  }
}
