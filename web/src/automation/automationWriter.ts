// Writing automation while the transport plays: a control of a track in
// touch, latch, touch_latch or write mode (the page's faders, pans, mutes and
// send controls, a built-in plug-in page's control, a native editor's
// control) records what it does into its lane. While a pass runs the lane
// goes out with "automation.setLaneDuringWrite" and the value being written,
// at most one call at a time and the newest value first; when it ends the
// final lane is kept through the lane store, as one undo step.
import { describeError, type BridgeClient } from "../bridge/client";
import { callLarge } from "../editing/largeRequests";
import { ticksPerBeat } from "../state/model";
import type { Store } from "../state/store";
import type { PlayheadClock } from "../ui/playhead";
import { controlGestures, type ControlGesture } from "./controlGestures";
import { valueAt } from "./laneEval";
import type { AutomationLane, AutomationLaneStore, AutomationTarget } from "./laneTypes";
import { targetKey } from "./laneTargets";
import { behaviourFor, WritePass, type WriteBehaviour } from "./writePass";

export interface WritingDeps {
  bridge: BridgeClient;
  store: Store;
  clock: PlayheadClock;
  lanes: AutomationLaneStore;
  // Told when a control starts and stops being written, so that controls
  // following their lanes show the written value meanwhile.
  hold?: (trackId: string, target: AutomationTarget, held: boolean) => void;
}

// After a pass the value glides back to the earlier curve over this long.
const returnMs = 100;

interface Gesture {
  kind: "begin" | "change" | "end";
  insertId: string;
  parameterId: string;
  value: number;
  previousValue?: number;
}

const gestureKinds: Record<string, Gesture["kind"]> = { gestureBegin: "begin", gestureChange: "change", gestureEnd: "end" };

// "insertAutomationRequest" has two senders: a built-in plug-in page through
// "inserts.automationRequest" (the whole request) and the gesture relay of a
// native editor. Both say {insertId, kind "gestureBegin"..., parameterId,
// value, previousValue?}; anything else (other kinds, text values) is not a
// gesture to write.
export function readInsertGesture(d: unknown): Gesture | null {
  if (!d || typeof d !== "object" || Array.isArray(d)) return null;
  const o = d as Record<string, unknown>;
  const kind = typeof o.kind === "string" && Object.hasOwn(gestureKinds, o.kind) ? gestureKinds[o.kind] : undefined;
  const parameterId = typeof o.parameterId === "string" ? o.parameterId : "";
  const insertId = typeof o.insertId === "string" ? o.insertId : "";
  const value = typeof o.value === "number" ? o.value : NaN;
  if (!kind || !insertId || !parameterId) return null;
  if (kind !== "end" && !Number.isFinite(value)) return null;
  const g: Gesture = { kind, insertId, parameterId, value };
  if (typeof o.previousValue === "number" && Number.isFinite(o.previousValue)) g.previousValue = o.previousValue;
  return g;
}

// Calls for one lane run one at a time and in order: a pass's final lane
// always reaches the engine after its last preview and before the next
// pass's first one. Previews waiting their turn collapse into the newest.
class LaneChannel {
  private running = false;
  private readonly jobs: (() => Promise<void>)[] = [];
  private preview: (() => Promise<void>) | null = null;

  constructor(private readonly onIdle: () => void) {}

  setPreview(job: () => Promise<void>): void {
    this.preview = job;
    this.pump();
  }

  dropPreview(): void {
    this.preview = null;
  }

  then(job: () => Promise<void>): void {
    this.jobs.push(job);
    this.pump();
  }

  idle(): boolean {
    return !this.running && !this.jobs.length && !this.preview;
  }

  private pump(): void {
    if (this.running) return;
    const job = this.jobs.shift() ?? this.preview;
    if (!job) return;
    if (job === this.preview) this.preview = null;
    this.running = true;
    void job()
      .catch(() => undefined)
      .finally(() => {
        this.running = false;
        this.pump();
        if (this.idle()) this.onIdle();
      });
  }
}

interface RunningPass {
  pass: WritePass;
  key: string;
  // The lane as it was before the pass (undefined: a new lane).
  earlier: AutomationLane | undefined;
  // A preview the engine accepted: the engine then holds a cut-down lane until the final one.
  accepted: boolean;
  failure: string | null;
}

export interface AutomationWriter {
  isWriting(trackId?: string): boolean;
  // Resolves once every pass has ended and its lane is kept (or refused).
  settled(): Promise<void>;
  dispose(): void;
}

export function installAutomationWriting({ bridge, store, clock, lanes, hold = () => undefined }: WritingDeps): AutomationWriter {
  const passes = new Map<string, RunningPass>();
  const channels = new Map<string, LaneChannel>();
  // Final lanes on their way to the store: a pass that starts meanwhile builds on them.
  const finals = new Map<string, AutomationLane>();
  // Controls held by the user now (touch keeps writing only while held).
  const holding = new Map<string, number>();
  let playing = store.get().transport.isPlaying;
  let playStart = 0;
  let lastTicks = 0;
  const waiters: (() => void)[] = [];

  const tempo = () => {
    const bpm = store.get().transport.tempoBpm;
    return bpm > 0 ? bpm : 120;
  };
  // Reports that arrive late put the play head back a little; a loop or a seek puts it back far.
  const jumpTicks = () => Math.round((1000 * tempo() * ticksPerBeat) / 60000);
  const jumpedBack = (ticks: number) => {
    if (ticks + jumpTicks() < lastTicks) return true;
    const loop = store.get().transport.loop;
    return !!loop && ticks < lastTicks && lastTicks > loop.start.ticks && ticks - loop.start.ticks < (lastTicks - loop.start.ticks) / 2;
  };
  const returnTicks = () => Math.max(1, Math.round((returnMs * tempo() * ticksPerBeat) / 60000));

  const channelFor = (laneId: string) => {
    let c = channels.get(laneId);
    if (!c) channels.set(laneId, (c = new LaneChannel(() => checkSettled())));
    return c;
  };

  const checkSettled = () => {
    if (passes.size || finals.size || [...channels.values()].some((c) => !c.idle())) return;
    for (const w of waiters.splice(0)) w();
  };

  const trackOf = (trackId: string) => store.get().tracks.find((t) => t.id === trackId);

  // The canonical target (with its value kind) of something a control moved.
  const resolve = (trackId: string, target: AutomationTarget) => {
    const mode = trackOf(trackId)?.automationMode ?? "read";
    // A mode that writes nothing needs no look at what the track offers.
    if (!behaviourFor(mode, target)) return null;
    const info = lanes.infoFor(trackId, target);
    if (!info) return null;
    const behaviour = behaviourFor(mode, info.target);
    return behaviour ? { info, behaviour } : null;
  };

  const canWrite = () => playing && !store.get().transport.automationSuspended;

  // With targets armed on a track only those are written; with none, every moved control is.
  const armedFor = (trackId: string, target: AutomationTarget) => {
    if (lanes.isArmedForWriting(trackId, target)) return true;
    const anyArmed = lanes.targetsOf(trackId).some((i) => lanes.isArmedForWriting(trackId, i.target)) || lanes.lanes(trackId).some((l) => lanes.isArmedForWriting(trackId, l.target));
    return !anyArmed;
  };

  const sendPreview = (run: RunningPass) => {
    const channel = channelFor(run.pass.laneId);
    channel.setPreview(async () => {
      if (run.failure || passes.get(run.key) !== run) return;
      const lane = run.pass.liveLane(Math.max(lastTicks, run.pass.lastTicks));
      try {
        const r = await bridge.call("automation.setLaneDuringWrite", { lane, previewValue: run.pass.value });
        if (!r || typeof r !== "object") throw new Error("The engine did not take the automation being written.");
        run.accepted = true;
      } catch (e) {
        run.failure = describeError(e);
        // The pass cannot go on; it ends here and puts the earlier lane back.
        // The control writes again only when it is taken hold of again.
        holding.delete(run.key);
        if (passes.get(run.key) === run) finish(run, run.pass.lastTicks);
      }
    });
  };

  const start = (trackId: string, target: AutomationTarget, behaviour: WriteBehaviour, startTicks: number, startValue: number): RunningPass => {
    const key = targetKey(trackId, target);
    const existing = finals.get(key) ?? lanes.laneFor(trackId, target);
    const lane = existing ? structuredClone(existing) : lanes.createLane(trackId, target);
    const info = lanes.infoFor(trackId, target);
    const pass = new WritePass({
      trackId,
      lane: { ...lane, target: lane.target ?? target },
      behaviour,
      startTicks,
      startValue,
      resolution: info?.resolution ?? 0,
      returnTicks: returnTicks(),
    });
    const run: RunningPass = { pass, key, earlier: existing, accepted: false, failure: null };
    passes.set(key, run);
    hold(trackId, pass.target, true);
    return run;
  };

  // Ends a pass: exactly one final lane goes to the engine (through the
  // store, one undo step), or, when the engine refused the pass, the lane it
  // had before goes back and the refusal is shown.
  const finish = (run: RunningPass, endTicks: number) => {
    if (passes.get(run.key) !== run) return;
    passes.delete(run.key);
    hold(run.pass.trackId, run.pass.target, false);
    const channel = channelFor(run.pass.laneId);
    channel.dropPreview();
    const final = run.failure ? null : run.pass.finalLane(endTicks);
    if (final) finals.set(run.key, final);
    channel.then(async () => {
      try {
        if (final) {
          const kept = await lanes.commit(final, "Write automation");
          if (kept || !run.accepted) return;
        } else {
          store.notify("error", run.failure ?? "The automation could not be written.");
          if (!run.accepted) return;
        }
        await restore(run);
      } finally {
        if (finals.get(run.key) === final) finals.delete(run.key);
      }
    });
  };

  // The engine took cut-down lanes during the pass but not the result: it gets its earlier lane back.
  const restore = async (run: RunningPass) => {
    const earlier = lanes.lane(run.pass.laneId) ?? run.earlier;
    try {
      if (earlier) await callLarge(bridge, "automation.setLane", { lane: earlier });
      else await bridge.call("automation.deleteLane", { laneId: run.pass.laneId });
    } catch (e) {
      store.notify("error", describeError(e));
    }
  };

  const finishAll = (endTicks: number, which: (r: RunningPass) => boolean = () => true) => {
    for (const run of [...passes.values()]) if (which(run)) finish(run, endTicks);
  };

  // Write mode takes over the track's lanes from the play start, moved or not.
  const startWriteLanes = (ticks: number) => {
    if (!canWrite()) return;
    for (const track of store.get().tracks) {
      if (track.automationMode !== "write") continue;
      for (const lane of lanes.lanes(track.id)) {
        if (lane.bypassed || !armedFor(track.id, lane.target)) continue;
        const key = targetKey(track.id, lane.target);
        if (passes.has(key)) continue;
        const value = valueAt(lane, ticks);
        if (value === undefined) continue;
        sendPreview(start(track.id, lane.target, "write", ticks, value));
      }
    }
  };

  const onGesture = (kind: "begin" | "change" | "end", trackId: string, rawTarget: AutomationTarget, value: number, previousValue?: number) => {
    // Moves while nothing can be written (every pointer move of a drag) end here.
    if (kind === "change" && !canWrite()) return;
    const resolved = resolve(trackId, rawTarget);
    const key = resolved ? targetKey(trackId, resolved.info.target) : targetKey(trackId, rawTarget);
    if (kind === "begin") holding.set(key, previousValue ?? value);
    const run = passes.get(key);
    if (kind === "end") {
      holding.delete(key);
      if (!run) return;
      // Touch lets go at release; latch and write hold the last value until the stop.
      if (run.pass.behaviour === "touch") finish(run, Math.max(lastTicks, run.pass.lastTicks));
      return;
    }
    if (!resolved || !canWrite() || !armedFor(trackId, resolved.info.target)) return;
    const now = Math.max(clock.now().ticks, lastTicks);
    let current = run;
    if (!current) {
      // Only a control that was taken hold of starts a pass: with its value
      // before it moved, at the moment it was taken; write mode covers
      // everything since the play start.
      if (!holding.has(key)) return;
      const before = kind === "begin" ? previousValue ?? value : holding.get(key) ?? value;
      const from = resolved.behaviour === "write" ? Math.min(playStart, now) : now;
      current = start(trackId, resolved.info.target, resolved.behaviour, from, before);
      if (resolved.behaviour === "write" && now > from) current.pass.record(now, before);
    }
    if (kind === "change" || previousValue !== undefined || value !== current.pass.value) current.pass.record(now, value);
    sendPreview(current);
  };

  const stopGestures = controlGestures.listen((g: ControlGesture) => onGesture(g.kind, g.trackId, g.target, g.value));

  // Plug-in gestures name an insert; its track and target come from the lane store's targets.
  const insertTarget = (insertId: string, parameterId: string): { trackId: string; target: AutomationTarget } | null => {
    const named = (t: AutomationTarget) => t.type === "INSERT" && t.insertId === insertId && t.parameterId === parameterId;
    for (const track of store.get().tracks) {
      // Only parameters enabled for automation on their insert are written by its gestures.
      const info = lanes.targetsOf(track.id).find((t) => named(t.target) && t.enabled !== false);
      if (info) return { trackId: track.id, target: info.target };
    }
    // A lane kept for a parameter that is no longer offered still takes its writes.
    const lane = lanes.lanes().find((l) => named(l.target));
    return lane ? { trackId: lane.trackId, target: lane.target } : null;
  };
  const stopInserts = bridge.on("insertAutomationRequest", (d) => {
    const g = readInsertGesture(d);
    if (!g) return;
    const where = insertTarget(g.insertId, g.parameterId);
    if (!where) return;
    onGesture(g.kind, where.trackId, where.target, g.value, g.previousValue);
  });

  const stopClock = clock.onTick((ticks) => {
    // The clock hears of a stop before this writer does; the stop ends the passes, not a jump.
    if (!playing || !store.get().transport.isPlaying) return;
    // The play head went back (a loop or a seek): what was written up to there
    // is kept. Small steps back are the clock catching up with the engine.
    if (jumpedBack(ticks)) {
      const at = lastTicks;
      finishAll(at);
      lastTicks = ticks;
      playStart = ticks;
      startWriteLanes(ticks);
      return;
    }
    lastTicks = Math.max(lastTicks, ticks);
  });

  const stopStore = store.subscribe((s) => {
    const nowPlaying = s.transport.isPlaying;
    if (nowPlaying && !playing) {
      playing = true;
      // Where playing began, not where this (frame-late) view first sees it.
      playStart = s.playStartTicks;
      lastTicks = Math.max(playStart, clock.now().ticks);
      startWriteLanes(playStart);
    } else if (!nowPlaying && playing) {
      playing = false;
      finishAll(lastTicks);
      holding.clear();
    }
    if (s.transport.automationSuspended) finishAll(lastTicks);
    // A mode that no longer writes (a punch-out) ends the track's passes there.
    for (const run of [...passes.values()]) {
      const mode = trackOf(run.pass.trackId)?.automationMode;
      if (mode === undefined || behaviourFor(mode, run.pass.target) !== run.pass.behaviour) finish(run, lastTicks);
    }
  });

  const writer: AutomationWriter = {
    isWriting(trackId) {
      return [...passes.values()].some((r) => trackId === undefined || r.pass.trackId === trackId);
    },
    settled() {
      return new Promise((resolve) => {
        waiters.push(resolve);
        checkSettled();
      });
    },
    dispose() {
      stopGestures();
      stopInserts();
      stopClock();
      stopStore();
    },
  };
  return writer;
}
