// Region and marker edits as bridge calls, each one undoable step: moves
// (across tracks by transfer), copies, trims, fades, crossfades, gain,
// colour, loop, mute, split, delete, processing jobs, markers, and copy and
// paste through the clipboard. The edits of a selection go to the engine as
// one batch, however many regions it holds.
import { BridgeError, describeError, type BridgeClient } from "../bridge/client";
import { readRegion, type Region } from "../regions/regionModel";
import type { RegionStore } from "../regions/regionStore";
import { barTicks } from "../state/model";
import type { Store } from "../state/store";
import type { History } from "./history";
import { applyBatch, applyBatchHolding, callBatch, callLarge, type RegionCall } from "./largeRequests";
import type { MarkerStore } from "./markerStore";
import { regionCreateCall, transferOrder } from "./restore";

export const clipboardFormat = "tarnvelle.regions";
export const clipboardVersion = 1;

export interface Job {
  jobId: string;
  regionId: string;
  label: string;
  fraction: number;
  state: "started" | "progress" | "finished";
  // The user asked to stop it; a step the engine has not started yet is not started.
  cancelRequested?: boolean;
}

export interface RegionMove {
  region: Region;
  trackId: string;
  startTicks: number;
  endTicks: number;
  offsetTicks?: number;
}

export function newRegionId(): string {
  return `region-${Date.now()}-${Math.random().toString().slice(2, 12)}`;
}

function newJobId(): string {
  return `job-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

type Listener = () => void;

export class RegionEditor {
  readonly selection = new Set<string>();
  readonly jobs = new Map<string, Job>();
  private readonly listeners = new Set<Listener>();
  // Where pasted regions go: the play head (ticks), on the selected track.
  playheadTicks: () => number = () => 0;
  // The file of a clip, carried on the clipboard so that another session can import it.
  clipPathOf: (clipId: string) => string = () => "";

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    readonly regions: RegionStore,
    readonly markers: MarkerStore,
    readonly history: History,
  ) {
    bridge.on<Record<string, unknown>>("regionJobProgress", (d) => this.onJobProgress(d));
    regions.subscribe(() => {
      // Regions that are gone leave the selection.
      let changed = false;
      for (const id of this.selection) if (!regions.get(id)) changed = this.selection.delete(id) || changed;
      if (changed) this.changed();
    });
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  changed(): void {
    for (const l of this.listeners) l();
  }

  notify(kind: "error" | "warning" | "info", text: string): void {
    this.store.notify(kind, text);
  }

  selected(): Region[] {
    // Asked on every list change: with nothing selected the list is not walked.
    if (!this.selection.size) return [];
    return this.regions.all().filter((r) => this.selection.has(r.id));
  }

  select(ids: string[], extend = false): void {
    if (!extend) this.selection.clear();
    for (const id of ids) {
      if (extend && this.selection.has(id) && ids.length === 1) this.selection.delete(id);
      else this.selection.add(id);
    }
    const first = this.regions.get(ids[0] ?? "");
    if (first) this.store.update({ selectedTrackId: first.trackId });
    this.changed();
  }

  selectAll(): void {
    this.select(this.regions.all().map((r) => r.id));
  }

  // ---------------------------------------------------------------- edits

  // An empty MIDI region at `atTicks` on an instrument track, `lengthTicks`
  // long (one bar when 0). It ends early where the next region of the track
  // begins sooner, so that nothing of that one is cut away. Answers the new
  // region's id, or "".
  async createMidiRegion(trackId: string, atTicks: number, lengthTicks = 0): Promise<string> {
    const s = this.store.get();
    const track = s.tracks.find((t) => t.id === trackId);
    if (!track || track.type !== "midi") {
      this.notify("info", "MIDI regions go on instrument tracks: choose or add one.");
      return "";
    }
    const start = Math.max(0, Math.round(atTicks));
    const others = this.regions.onTrack(trackId);
    if (others.some((r) => r.startTicks <= start && start < r.endTicks)) {
      this.notify("info", "A region is already there: double-click it to edit its notes.");
      return "";
    }
    const length = lengthTicks >= 1 ? Math.round(lengthTicks) : barTicks(s.transport.timeSignature);
    const end = Math.min(start + length, ...others.filter((r) => r.startTicks > start).map((r) => Math.round(r.startTicks)));
    const regionId = newRegionId();
    const ok = await this.history.record("New MIDI region", async () => {
      const created = await this.bridge.call("regions.createMidi", { trackId, regionId, startTicks: start, endTicks: end, midiNotes: [] });
      if (!created) throw new Error("The engine made no region on this track.");
    });
    if (!ok) return "";
    this.select([regionId]);
    return regionId;
  }

  // A drag's result: same-track moves go out together, track changes by transfer, copies as new regions.
  async applyMoves(moves: RegionMove[], copy: boolean): Promise<void> {
    if (!moves.length) return;
    const label = copy ? "Copy regions" : moves.length > 1 ? "Move regions" : "Move region";
    const shown = moves.map((m) => ({ ...m.region, id: copy ? newRegionId() : m.region.id, trackId: m.trackId, startTicks: m.startTicks, endTicks: m.endTicks }));
    this.regions.showPending(shown);
    const ok = await this.history.record(label, async () => {
      if (copy) {
        const calls = moves.map((m, i) => regionCreateCall({ ...m.region, id: shown[i].id, startTicks: Math.round(m.startTicks), endTicks: Math.round(m.endTicks) }, m.trackId));
        const outcomes = await callBatch(this.bridge, calls);
        this.select(shown.filter((_, i) => outcomes[i] === true).map((r) => r.id));
        for (const o of outcomes) if (o instanceof BridgeError) throw o;
        return;
      }
      const sameTrack = moves.filter((m) => m.trackId === m.region.trackId);
      const otherTrack = moves
        .filter((m) => m.trackId !== m.region.trackId)
        .map((m) => ({
          regionId: m.region.id,
          fromTrackId: m.region.trackId,
          fromStartTicks: m.region.startTicks,
          fromEndTicks: m.region.endTicks,
          toTrackId: m.trackId,
          toStartTicks: m.startTicks,
          toEndTicks: m.endTicks,
        }));
      const calls: RegionCall[] = transferOrder(otherTrack).map((m) => ({
        method: "regions.transfer",
        params: { regionId: m.regionId, newTrackId: m.toTrackId, startTicks: Math.round(m.toStartTicks), endTicks: Math.round(m.toEndTicks) },
      }));
      const batch = sameTrack.map((m) => {
        const move: Record<string, unknown> = { regionId: m.region.id, startTicks: Math.round(m.startTicks), endTicks: Math.round(m.endTicks) };
        if (m.offsetTicks !== undefined) move.clipStartOffsetTicks = Math.max(0, Math.round(m.offsetTicks));
        return move;
      });
      if (batch.length === 1) calls.push({ method: "regions.move", params: batch[0] });
      else if (batch.length > 1) calls.push({ method: "regions.moveBatch", params: { moves: batch } });
      await applyBatch(this.bridge, calls, "The region no longer exists.");
    });
    if (!ok) this.regions.rollback(shown.map((r) => r.id));
  }

  trim(region: Region, edge: "start" | "end", ticks: number): Promise<void> {
    const t = Math.max(0, Math.round(ticks));
    if (edge === "start") {
      // The file under the new start stays where it was on the timeline, and
      // the start cannot reach before the file's beginning.
      const start = Math.max(region.startTicks - region.offsetTicks, Math.min(t, region.endTicks - 1));
      const offset = region.offsetTicks + (start - region.startTicks);
      return this.applyMoves([{ region, trackId: region.trackId, startTicks: start, endTicks: region.endTicks, offsetTicks: offset }], false);
    }
    return this.applyMoves([{ region, trackId: region.trackId, startTicks: region.startTicks, endTicks: Math.max(region.startTicks + 1, t) }], false);
  }

  // Slips the file inside the region: the bounds stay, the offset changes.
  slip(region: Region, offsetTicks: number): Promise<void> {
    return this.applyMoves([{ region, trackId: region.trackId, startTicks: region.startTicks, endTicks: region.endTicks, offsetTicks: Math.max(0, offsetTicks) }], false);
  }

  private async edit(label: string, ids: string[], call: (id: string) => RegionCall): Promise<void> {
    if (!ids.length) return;
    await this.history.record(label, async () => {
      await applyBatch(this.bridge, ids.map(call), "The region no longer exists.");
    });
  }

  setFades(region: Region, fadeInMs: number, fadeOutMs: number): Promise<void> {
    return this.edit("Fade", [region.id], (regionId) => ({ method: "regions.setFade", params: { regionId, fadeInMs: Math.max(0, fadeInMs), fadeOutMs: Math.max(0, fadeOutMs) } }));
  }

  setCrossfade(region: Region, ms: number): Promise<void> {
    return this.edit("Crossfade", [region.id], (regionId) => ({ method: "regions.setCrossfade", params: { regionId, crossfadeMs: Math.max(0, ms) } }));
  }

  setGain(ids: string[], gainDb: number): Promise<void> {
    return this.edit("Clip gain", ids, (regionId) => ({ method: "regions.setGain", params: { regionId, gainDb: Math.max(-100, Math.min(24, gainDb)) } }));
  }

  setColor(ids: string[], color: string): Promise<void> {
    return this.edit("Region colour", ids, (regionId) => ({ method: "regions.setColor", params: { regionId, color: color.replace("#", "") } }));
  }

  setLoop(ids: string[], loopEnabled: boolean, loopLengthTicks?: number): Promise<void> {
    return this.edit("Loop", ids, (regionId) => {
      const params: Record<string, unknown> = { regionId, loopEnabled };
      if (loopLengthTicks !== undefined) params.loopLengthTicks = Math.max(0, Math.round(loopLengthTicks));
      return { method: "regions.setLoop", params };
    });
  }

  toggleMute(ids: string[]): Promise<void> {
    const muted = !ids.every((id) => this.regions.get(id)?.muted);
    return this.edit(muted ? "Mute regions" : "Unmute regions", ids, (regionId) => ({ method: "regions.setMute", params: { regionId, muted } }));
  }

  async deleteSelected(): Promise<void> {
    const ids = [...this.selection];
    if (!ids.length) return;
    this.regions.showPending([], ids);
    const ok = await this.history.record(ids.length > 1 ? "Delete regions" : "Delete region", async () => {
      // The engine may hold what it deleted, for the undo.
      return (await applyBatchHolding(this.bridge, ids.map((regionId) => ({ method: "regions.delete", params: { regionId } })))).heldToken;
    });
    if (!ok) this.regions.rollback(ids);
    this.selection.clear();
    this.changed();
  }

  // Splits the selected regions (or those under the play head on the selected track) at a position.
  async split(atTicks: number): Promise<void> {
    const at = Math.round(atTicks);
    let targets = this.selected().filter((r) => r.startTicks < at && r.endTicks > at);
    if (!targets.length) {
      const track = this.store.get().selectedTrackId;
      targets = this.regions.all().filter((r) => r.trackId === track && r.startTicks < at && r.endTicks > at);
    }
    if (!targets.length) return;
    await this.history.record("Split", async () => {
      const calls = targets.map((r) => ({ method: "regions.split", params: { regionId: r.id, splitTicks: at, rightId: newRegionId() } }));
      await applyBatch(this.bridge, calls, "The region no longer exists.");
    });
  }

  // ---------------------------------------------------------------- jobs

  async process(kind: "stretch" | "invert", ids: string[], options: { stretchFactor?: number; pitchSemitones?: number; quality?: "fast" | "high" } = {}): Promise<void> {
    for (const id of ids) {
      const region = this.regions.get(id);
      if (!region || region.midiNotes) continue;
      const jobId = newJobId();
      const label = kind === "stretch" ? "Stretch and pitch" : "Invert phase";
      this.jobs.set(jobId, { jobId, regionId: id, label, fraction: 0, state: "started" });
      this.changed();
      // A region that grows cuts the regions after it on its track, and its
      // crossfades with them may go: what it changes there is undone with it.
      const after = this.regions.onTrack(region.trackId).filter((o) => o.id !== id && o.startTicks >= region.startTicks).map((o) => o.id);
      void this.history.recordOutside(label, [id, ...after], async () => {
        try {
          if (kind === "stretch") {
            const pitch = Math.max(-24, Math.min(24, options.pitchSemitones ?? 0));
            await this.bridge.call("regions.timeStretch", {
              regionId: id,
              jobId,
              stretchFactor: options.stretchFactor ?? 1,
              pitchSemitones: pitch,
              quality: options.quality ?? "high",
            });
          } else {
            await this.bridge.call("regions.invertPhase", { regionId: id, jobId });
          }
        } catch (e) {
          // A cancelled job changed nothing and is not an error to report.
          if (!(e instanceof BridgeError && /^cancelled$/i.test(e.message))) throw e;
        } finally {
          this.jobs.delete(jobId);
          this.changed();
        }
      });
    }
  }

  async cancelJob(jobId: string): Promise<void> {
    const job = this.jobs.get(jobId);
    if (job && !job.cancelRequested) {
      this.jobs.set(jobId, { ...job, cancelRequested: true });
      this.changed();
    }
    try {
      await this.bridge.call("regions.cancelJob", { jobId });
    } catch (e) {
      this.store.notify("error", "Cancelling: " + describeError(e));
    }
  }

  private onJobProgress(d: Record<string, unknown> | null): void {
    if (!d || typeof d !== "object" || typeof d.jobId !== "string") return;
    const job = this.jobs.get(d.jobId);
    if (!job) return;
    const state = d.state === "progress" || d.state === "finished" || d.state === "started" ? d.state : job.state;
    const fraction = typeof d.fraction === "number" && Number.isFinite(d.fraction) ? Math.max(0, Math.min(1, d.fraction)) : state === "finished" ? 1 : job.fraction;
    this.jobs.set(job.jobId, { ...job, state, fraction });
    this.changed();
  }

  jobProgressByRegion(): Map<string, number> {
    const m = new Map<string, number>();
    for (const j of this.jobs.values()) m.set(j.regionId, j.fraction);
    return m;
  }

  // ---------------------------------------------------------------- markers

  addMarker(ticks: number, name?: string): Promise<boolean> {
    const markerId = this.markers.freshId();
    const label = name ?? `Marker ${this.markers.all().length + 1}`;
    return this.history.record("Add marker", async () => {
      await this.bridge.call("markers.add", { markerId, name: label, positionTicks: Math.max(0, Math.round(ticks)) });
    });
  }

  updateMarker(markerId: string, change: { name?: string; ticks?: number }): Promise<boolean> {
    const params: Record<string, unknown> = { markerId };
    if (change.name !== undefined) params.name = change.name;
    if (change.ticks !== undefined) params.positionTicks = Math.max(0, Math.round(change.ticks));
    return this.history.record(change.name !== undefined ? "Rename marker" : "Move marker", async () => {
      await this.bridge.call("markers.update", params);
    });
  }

  deleteMarker(markerId: string): Promise<boolean> {
    return this.history.record("Delete marker", async () => {
      await this.bridge.call("markers.delete", { markerId });
    });
  }

  // ---------------------------------------------------------------- clipboard

  clipboardText(regions: Region[]): string {
    const origin = Math.min(...regions.map((r) => r.startTicks));
    const firstTrack = regions[0]?.trackId;
    return JSON.stringify({
      format: clipboardFormat,
      version: clipboardVersion,
      regions: regions.map((r) => ({ ...r.raw, id: r.id, trackId: r.trackId, relativeTicks: r.startTicks - origin, sameTrack: r.trackId === firstTrack, clipPath: r.clipId ? this.clipPathOf(r.clipId) : "" })),
    });
  }

  async copy(cut = false): Promise<void> {
    const regions = this.selected();
    if (!regions.length) return;
    // A selection of any size: a large one goes to the engine as a request file.
    try {
      await callLarge(this.bridge, "clipboard.setText", { text: this.clipboardText(regions) });
    } catch (e) {
      // Nothing was copied, so a cut deletes nothing.
      this.store.notify("error", (cut ? "Cutting: " : "Copying: ") + describeError(e));
      return;
    }
    if (cut) await this.deleteSelected();
  }

  // Pastes regions from the clipboard at the play head on the selected track.
  // Text that is not the page's own is left alone.
  async paste(readClips: (raw: Record<string, unknown>[]) => Promise<Map<string, string>>): Promise<void> {
    let text = "";
    try {
      const r = await this.bridge.call<{ text?: string } | string>("clipboard.getText");
      text = typeof r === "string" ? r : typeof r?.text === "string" ? r.text : "";
    } catch (e) {
      this.store.notify("error", "Pasting: " + describeError(e));
      return;
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return;
    }
    const o = parsed as { format?: unknown; version?: unknown; regions?: unknown };
    if (!o || o.format !== clipboardFormat || o.version !== clipboardVersion || !Array.isArray(o.regions)) return;
    const raws = o.regions.filter((x): x is Record<string, unknown> => !!x && typeof x === "object" && !Array.isArray(x));
    await this.placeCopies(raws, this.playheadTicks(), "Paste", readClips);
  }

  async duplicate(): Promise<void> {
    const regions = this.selected();
    if (!regions.length) return;
    const end = Math.max(...regions.map((r) => r.endTicks));
    const raws = JSON.parse(this.clipboardText(regions)).regions as Record<string, unknown>[];
    await this.placeCopies(raws, end, "Duplicate", async () => new Map(), regions[0].trackId);
  }

  private async placeCopies(raws: Record<string, unknown>[], at: number, label: string, readClips: (raw: Record<string, unknown>[]) => Promise<Map<string, string>>, trackId?: string): Promise<void> {
    const target = trackId ?? this.store.get().selectedTrackId ?? this.store.get().tracks.find((t) => t.type !== "master")?.id;
    if (!target) {
      this.store.notify("warning", "Select a track to paste onto.");
      return;
    }
    // Clips of another session are imported first; their new ids replace the old.
    let clipIds = new Map<string, string>();
    try {
      clipIds = await readClips(raws);
    } catch (e) {
      this.store.notify("error", `${label}: ${describeError(e)}`);
      return;
    }
    // Pasted regions of several tracks keep their rows relative to each
    // other, the uppermost of them on the target track (a duplicate keeps
    // each on its own track). Those that would land below the last track
    // are left out, and the page says so, rather than piled onto another.
    const rows = this.store.get().tracks.filter((t) => t.type !== "master").map((t) => t.id);
    const read = raws.map((raw) => readRegion(raw));
    const copiedRows = read.map((r) => (r ? rows.indexOf(r.trackId) : -1));
    const top = Math.min(...copiedRows.filter((row) => row >= 0));
    const targetRow = rows.indexOf(target);
    const trackFor = (r: Region, i: number, raw: Record<string, unknown>): string | null => {
      if (trackId !== undefined) return raw.sameTrack === false ? r.trackId : target;
      return targetRow >= 0 && copiedRows[i] >= 0 ? rows[targetRow + copiedRows[i] - top] ?? null : target;
    };
    const left = read.filter((r, i) => r && trackFor(r, i, raws[i]) === null).length;
    if (left) this.store.notify("warning", `${label}: ${left} region${left === 1 ? "" : "s"} left out, with no track below for ${left === 1 ? "it" : "them"}.`);
    // A copy keeps a crossfade only with a copy of the region it crossfades
    // with; alone, its crossfade would fade out whatever it lands after.
    const partnerCopied = (r: Region) => read.some((o) => !!o && o.id !== r.id && o.trackId === r.trackId && Math.abs(o.endMillis - r.startMillis) < 10);
    const ids: string[] = [];
    await this.history.record(label, async () => {
      const calls: RegionCall[] = [];
      const made: string[] = [];
      for (const [i, raw] of raws.entries()) {
        const r = read[i];
        if (!r) continue;
        const length = r.endTicks - r.startTicks;
        const start = Math.max(0, Math.round(at + (Number(raw.relativeTicks) || 0)));
        const copyOf: Region = { ...r, id: newRegionId(), startTicks: start, endTicks: start + length, clipId: r.clipId ? clipIds.get(r.clipId) ?? r.clipId : null };
        const onTrack = trackFor(r, i, raw);
        if (onTrack === null) continue;
        if (copyOf.crossfadeInMs > 0 && !partnerCopied(r)) copyOf.crossfadeInMs = 0;
        calls.push(regionCreateCall(copyOf, onTrack));
        made.push(copyOf.id);
      }
      // The copies go as one edit; those the engine made are selected.
      const outcomes = await callBatch(this.bridge, calls);
      ids.push(...made.filter((_, i) => outcomes[i] === true));
      for (const o of outcomes) if (o instanceof BridgeError) throw o;
      if (outcomes.includes(null)) throw new BridgeError("NOT_FOUND", "A track or file of the copied regions is gone.");
    });
    if (ids.length) this.select(ids);
  }
}
