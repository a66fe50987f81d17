// The regions of a take while it records ("rec_<trackId>"): the engine sends
// each one's new peaks as a delta at an offset; they are gathered here per
// track and drawn over the region's box as it grows. A take recorded over a
// loop is shown folded onto the loop: a MIDI take one pass over the other, an
// audio take with the running pass's waveform.
import type { MidiNote, Region } from "../regions/regionModel";
import type { RegionStore } from "../regions/regionStore";
import type { TransportState } from "../state/model";
import type { Store } from "../state/store";
import type { RegionLayer } from "../ui/regionLayer";
import type { Timeline } from "../ui/timeline";

interface LivePeaks {
  intervalMs: number;
  mins: number[];
  maxes: number[];
}

export function isLiveRegion(r: Region): boolean {
  return r.id.startsWith("rec_") && r.raw.isRecording === true;
}

function numbers(v: unknown): number[] | null {
  if (!Array.isArray(v)) return null;
  for (const x of v) if (typeof x !== "number" || !Number.isFinite(x)) return null;
  return v as number[];
}

// Writes one push's peaks at their offset; a push of another shape is left out.
export function takePeaksDelta(into: Map<string, LivePeaks>, raw: Record<string, unknown>, trackId: string): boolean {
  if (raw.peaksDelta !== true) return false;
  const offset = raw.peaksDeltaOffset;
  const interval = raw.waveformPeakIntervalMs;
  const mins = numbers(raw.waveformPeakMins);
  const maxes = numbers(raw.waveformPeakMaxes);
  if (typeof offset !== "number" || !Number.isInteger(offset) || offset < 0 || typeof interval !== "number" || !(interval > 0) || !mins || !maxes || mins.length !== maxes.length) return false;
  let peaks = into.get(trackId);
  if (!peaks || peaks.intervalMs !== interval || offset === 0) {
    peaks = { intervalMs: interval, mins: [], maxes: [] };
    into.set(trackId, peaks);
  }
  // Pushes the page missed (a list it never read) leave a gap: it stays empty,
  // and what comes after is still drawn.
  for (let i = peaks.mins.length; i < offset; i++) {
    peaks.mins[i] = NaN;
    peaks.maxes[i] = NaN;
  }
  for (let i = 0; i < mins.length; i++) {
    peaks.mins[offset + i] = mins[i];
    peaks.maxes[offset + i] = maxes[i];
  }
  return true;
}

export interface LoopWindow {
  startTicks: number;
  endTicks: number;
  startMillis: number;
  endMillis: number;
}

function finite(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// The live MIDI region of a loop recording as the loop shows it: a box over
// the loop (up to the play head in the first pass) holding the notes of the
// running pass, and with `merge` those of every earlier pass too, each at its
// place in the loop. Notes are cut at the loop end; a note from before the
// loop starts at the loop start. Null when the region or loop is unusable.
export function foldLiveLoopRegion(r: Region, loop: LoopWindow, pass: number, merge: boolean, positionTicks: number): Region | null {
  const lengthMs = loop.endMillis - loop.startMillis;
  const lengthTicks = loop.endTicks - loop.startTicks;
  if (!(lengthMs > 0) || !(lengthTicks > 0) || !Array.isArray(r.raw.midiNotes)) return null;
  const ticksPerMs = lengthTicks / lengthMs;
  // Notes without unlooped times (the note that started a wait-for-note take)
  // sit where they were played, in the first pass.
  const takeMsPerTick = r.endTicks > r.startTicks ? (r.endMillis - r.startMillis) / (r.endTicks - r.startTicks) : 1 / ticksPerMs;
  const notes: MidiNote[] = [];
  // A note from a later pass than the one counted means the play head's
  // wrap fell between two pushes (a busy machine): the notes know the pass.
  const placed: { o: Record<string, unknown>; pitch: number; startMs: number; endMs: number; notePass: number }[] = [];
  for (const v of r.raw.midiNotes as unknown[]) {
    if (!v || typeof v !== "object") continue;
    const o = v as Record<string, unknown>;
    const pitch = finite(o.pitch);
    if (pitch === null) continue;
    let startMs = finite(o.unloopedStartSeconds);
    let endMs = finite(o.unloopedEndSeconds);
    if (startMs !== null && endMs !== null) {
      startMs *= 1000;
      endMs *= 1000;
    } else {
      const startTicks = finite(o.startTicks);
      if (startTicks === null) continue;
      startMs = r.startMillis + startTicks * takeMsPerTick;
      endMs = startMs + Math.max(0, finite(o.durationTicks) ?? 0) * takeMsPerTick;
    }
    if (endMs < loop.startMillis) continue;
    const notePass = Math.max(0, Math.floor((startMs - loop.startMillis) / lengthMs));
    placed.push({ o, pitch, startMs, endMs, notePass });
    if (notePass > pass) pass = notePass;
  }
  for (const { o, pitch, startMs, endMs, notePass } of placed) {
    if (!merge && notePass !== pass) continue;
    const passStart = loop.startMillis + notePass * lengthMs;
    const from = Math.max(startMs, passStart) - passStart;
    const to = Math.min(endMs, passStart + lengthMs) - passStart;
    notes.push({
      id: typeof o.id === "string" ? o.id : "",
      pitch,
      startTicks: from * ticksPerMs,
      durationTicks: Math.max(0, to - from) * ticksPerMs,
      velocity: finite(o.velocity) ?? 100,
      channel: finite(o.channel) ?? 0,
    });
  }
  const endTicks = pass > 0 ? loop.endTicks : Math.min(loop.endTicks, Math.max(positionTicks, loop.startTicks + 1));
  return {
    ...r,
    startTicks: loop.startTicks,
    endTicks,
    startMillis: loop.startMillis,
    endMillis: loop.startMillis + (endTicks - loop.startTicks) / ticksPerMs,
    offsetTicks: 0,
    offsetMillis: 0,
    loopEnabled: false,
    midiNotes: notes,
    raw: { ...r.raw, loopPass: pass, foldedOnLoop: true },
  };
}

// The live audio region of a loop recording as the loop shows it: a box over
// the loop (from the take's start up to the play head in the first pass), in
// which the running pass's peaks are drawn. The take's own start stays in
// "unloopedStartMillis", where its peaks begin. Null when the loop is unusable.
export function foldLiveLoopAudio(r: Region, loop: LoopWindow, pass: number, positionTicks: number): Region | null {
  const lengthMs = loop.endMillis - loop.startMillis;
  const lengthTicks = loop.endTicks - loop.startTicks;
  if (!(lengthMs > 0) || !(lengthTicks > 0)) return null;
  // What is written tells the pass too, when a wrap fell between two pushes.
  if (r.endMillis > loop.startMillis) pass = Math.max(pass, Math.floor((r.endMillis - loop.startMillis) / lengthMs - 1e-9));
  const startTicks = pass > 0 ? loop.startTicks : r.startTicks;
  const endTicks = pass > 0 ? loop.endTicks : Math.min(loop.endTicks, Math.max(positionTicks, r.endTicks, startTicks + 1));
  const ticksPerMs = lengthTicks / lengthMs;
  return {
    ...r,
    startTicks,
    endTicks,
    startMillis: loop.startMillis + (startTicks - loop.startTicks) / ticksPerMs,
    endMillis: loop.startMillis + (endTicks - loop.startTicks) / ticksPerMs,
    offsetTicks: 0,
    offsetMillis: 0,
    loopEnabled: false,
    raw: { ...r.raw, loopPass: pass, foldedOnLoop: true, unloopedStartMillis: r.startMillis },
  };
}

export class LiveTakes {
  private readonly peaks = new Map<string, LivePeaks>();
  private listeners = new Set<() => void>();
  // Whether loop passes are merged into the track's regions (the MIDI record setting).
  merge = false;
  // Loop passes seen to end during the running take, counted from the play
  // head jumping back to the loop start.
  private passes = 0;
  private lastPositionMs = -1;
  // The engine's own live regions, kept to fold again when a pass ends.
  private unfolded = new Map<string, Region>();
  private liveFrom: Region[] | null = null;
  private liveList: Region[] = [];
  private wasRecording = false;

  constructor(private readonly regions: RegionStore, private readonly timeline: Timeline, private readonly layer: RegionLayer, private readonly store?: Store) {
    regions.subscribe(() => this.take());
    timeline.laneLayers.push((c) => this.draw(c));
    store?.subscribe(() => this.follow());
  }

  // The pass the play head is in, and the loop, while a take records over a loop.
  loopPass(): { pass: number; loop: LoopWindow; positionTicks: number } | null {
    const t = this.store?.get().transport;
    if (!t || !t.isRecording || !t.loop) return null;
    const loop = { startTicks: t.loop.start.ticks, endTicks: t.loop.end.ticks, startMillis: t.loop.start.millis, endMillis: t.loop.end.millis };
    if (!(loop.endMillis > loop.startMillis)) return null;
    return { pass: this.passes, loop, positionTicks: t.position.ticks };
  }

  // Called with every transport push as well as on redraws: the store hands
  // its changes over once a frame, and two pushes within one frame could
  // otherwise hide the play head's jump back to the loop start.
  follow(pushed?: TransportState): void {
    const t = pushed ?? this.store?.get().transport;
    if (!t) return;
    if (t.isRecording && !this.wasRecording) {
      this.passes = 0;
      this.lastPositionMs = -1;
    }
    this.wasRecording = t.isRecording;
    if (!t.isRecording || !t.loop) {
      this.lastPositionMs = -1;
      return;
    }
    const now = t.position.millis;
    const length = t.loop.end.millis - t.loop.start.millis;
    // A jump back of more than half the loop is the play head wrapping.
    if (this.lastPositionMs >= 0 && length > 0 && now < this.lastPositionMs - length / 2) {
      this.passes++;
      this.refold();
    }
    this.lastPositionMs = now;
  }

  onChange(listener: () => void): void {
    this.listeners.add(listener);
  }

  // The live regions of the list shown, found again only for a new list
  // (a list is replaced, never changed in place): the takes' layer draws in
  // every frame, and the list holds thousands of regions.
  live(): Region[] {
    const all = this.regions.all();
    if (all !== this.liveFrom) {
      this.liveFrom = all;
      this.liveList = all.filter(isLiveRegion);
    }
    return this.liveList;
  }

  peakCount(trackId: string): number {
    return this.peaks.get(trackId)?.mins.length ?? 0;
  }

  reset(): void {
    this.peaks.clear();
  }

  private take(): void {
    let any = false;
    // One walk of the list (thousands of regions, a handful live), again only
    // when the listeners may have changed it.
    let live = this.live();
    // A folded copy carries the push it was made from: its peaks are in already.
    for (const r of live) if (r.raw.foldedOnLoop !== true && takePeaksDelta(this.peaks, r.raw, r.trackId)) any = true;
    if (any) {
      for (const l of this.listeners) l();
      live = this.live();
    }
    const seen = new Map<string, Region>();
    for (const r of live) seen.set(r.id, r.raw.foldedOnLoop === true ? this.unfolded.get(r.id) ?? r : r);
    this.unfolded = seen;
    this.refold();
  }

  // Shown in place of the engine's live MIDI regions until its next push;
  // a folded region is never folded again.
  private refold(): void {
    const at = this.loopPass();
    if (!at) return;
    const folded: Region[] = [];
    for (const r of this.unfolded.values()) {
      if (r.raw.foldedOnLoop === true) continue;
      const f = r.midiNotes ? foldLiveLoopRegion(r, at.loop, at.pass, this.merge, at.positionTicks) : foldLiveLoopAudio(r, at.loop, at.pass, at.positionTicks);
      // The count missed a wrap that the notes or the peaks show; later wraps count on from there.
      if (f && typeof f.raw.loopPass === "number" && f.raw.loopPass > this.passes) this.passes = f.raw.loopPass;
      const shown = this.regions.get(r.id);
      // Unchanged: nothing to show again (and no loop of notifications).
      if (f && !(shown && shown.raw.foldedOnLoop === true && shown.raw.loopPass === f.raw.loopPass && shown.startTicks === f.startTicks && shown.endTicks === f.endTicks && shown.midiNotes?.length === f.midiNotes?.length)) folded.push(f);
    }
    if (folded.length) this.regions.showPending(folded);
  }

  // Where the peaks of a take folded on the loop begin: the first peak of
  // the running pass, drawn from `startTicks` on. Null for a take not folded
  // or still in its first pass (drawn where it was recorded).
  private foldedPass(r: Region, intervalMs: number): { first: number; startTicks: number } | null {
    const pass = r.raw.loopPass;
    const start = r.raw.unloopedStartMillis;
    const at = this.loopPass();
    if (r.raw.foldedOnLoop !== true || typeof pass !== "number" || pass < 1 || typeof start !== "number" || !at || !(intervalMs > 0)) return null;
    const lengthMs = at.loop.endMillis - at.loop.startMillis;
    const passStartMs = at.loop.startMillis + pass * lengthMs;
    const first = Math.max(0, Math.ceil((passStartMs - start) / intervalMs));
    const ticksPerMs = (at.loop.endTicks - at.loop.startTicks) / lengthMs;
    return { first, startTicks: at.loop.startTicks + (start + first * intervalMs - passStartMs) * ticksPerMs };
  }

  private draw(c: CanvasRenderingContext2D): void {
    for (const r of this.live()) {
      if (r.midiNotes) continue;
      const found = this.layer.waveBox(r);
      if (!found) continue;
      // The engine lists what it has written; the take reaches the play head.
      const box = { ...found };
      if (this.store?.get().transport.isRecording) box.w = Math.max(box.w, this.timeline.ticksToX(this.timeline.playheadTicks()) - box.x);
      c.save();
      c.fillStyle = "rgba(180,30,40,0.55)";
      c.fillRect(box.x, box.y, box.w, box.h);
      const p = this.peaks.get(r.trackId);
      if (p && p.mins.length) {
        const spanMs = r.endMillis - r.startMillis;
        const ticksPerMs = spanMs > 0 ? (r.endTicks - r.startTicks) / spanMs : 0;
        const mid = box.y + box.h / 2;
        const half = box.h / 2;
        c.fillStyle = "rgba(255,235,235,0.9)";
        // Folded on the loop, the running pass's peaks start at the loop start.
        const pass = this.foldedPass(r, p.intervalMs);
        const x0 = this.timeline.ticksToX(pass ? pass.startTicks : r.startTicks);
        const step = ticksPerMs > 0 ? this.timeline.ticksToX(r.startTicks + p.intervalMs * ticksPerMs) - this.timeline.ticksToX(r.startTicks) : 0;
        // Peaks that fall in one pixel column are drawn as one bar.
        let col = -Infinity;
        let lo = 0;
        let hi = 0;
        // Bars as wide as a peak's step, so that a zoom between whole pixels leaves no gaps.
        const barW = Math.max(1, Math.ceil(step));
        const flush = () => {
          if (col !== -Infinity) c.fillRect(col, mid - hi * half, barW, Math.max(1, (hi - lo) * half));
        };
        for (let i = pass ? pass.first : 0; i < p.mins.length; i++) {
          if (Number.isNaN(p.mins[i])) continue;
          const x = Math.floor(x0 + (pass ? i - pass.first : i) * step);
          if (x !== col) {
            flush();
            col = x;
            lo = p.mins[i] ?? 0;
            hi = p.maxes[i] ?? 0;
          } else {
            lo = Math.min(lo, p.mins[i] ?? 0);
            hi = Math.max(hi, p.maxes[i] ?? 0);
          }
        }
        flush();
      }
      c.restore();
    }
  }
}
