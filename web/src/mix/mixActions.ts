// The mixer's routing as bridge calls: buses, sends, output routes, solo-safe,
// pan links, the pan law, the meters' tap point and moves of several strips
// at once. Every call answers the sentence to show beside its control when
// the engine refused it (null when it was done); a refused change puts the
// control's previous value back and leaves the document as it was.
import { BridgeClient, describeError } from "../bridge/client";
import type { MeterBank } from "../bridge/meters";
import { masterTrackId, readMeterFrame, readSend, readTrack, type Send, type Track } from "../state/model";
import { keepTrackColours } from "../state/trackColours";
import type { Store } from "../state/store";

export type Outcome = Promise<string | null>;

// A route as the output selector offers it: the default output (master),
// "no output", or a bus or track by id.
export type OutputChoice = { kind: "master" } | { kind: "none" } | { kind: "bus" | "track"; targetId: string };

export function outputChoiceOf(track: Track): string {
  const r = track.outputRouting;
  const type = typeof r?.type === "string" ? r.type : "";
  const target = r ? String(r.targetId ?? r.trackId ?? "") : "";
  if (type === "none" || type === "disconnected") return "none";
  if (type === "device") return "device";
  if ((type === "bus" || type === "track") && target) return `${type}:${target}`;
  if (track.outputDestinationTrackId) return `track:${track.outputDestinationTrackId}`;
  return "master";
}

export function parseOutputChoice(value: string): OutputChoice | null {
  if (value === "master") return { kind: "master" };
  if (value === "none") return { kind: "none" };
  const m = /^(bus|track):(\d+)$/.exec(value);
  return m ? { kind: m[1] as "bus" | "track", targetId: m[2] } : null;
}

// Continuous controls send one call at a time and then only the latest value;
// a value overtaken by a newer one settles as null without being sent.
class Latest {
  private readonly running = new Set<string>();
  private readonly queued = new Map<string, { job: () => Promise<string | null>; settle: (v: string | null) => void }>();

  run(key: string, job: () => Promise<string | null>): Promise<string | null> {
    return new Promise((settle) => {
      if (this.running.has(key)) {
        this.queued.get(key)?.settle(null);
        this.queued.set(key, { job, settle });
        return;
      }
      this.start(key, job, settle);
    });
  }

  private start(key: string, job: () => Promise<string | null>, settle: (v: string | null) => void): void {
    this.running.add(key);
    job()
      .then(settle, () => settle(null))
      .finally(() => {
        this.running.delete(key);
        const next = this.queued.get(key);
        if (next) {
          this.queued.delete(key);
          this.start(key, next.job, next.settle);
        }
      });
  }
}

export class MixActions {
  private readonly latest = new Latest();
  private bulkOpen = false;
  private readonly groupCalls = new Set<Promise<unknown>>();

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly meters: MeterBank,
    private readonly generation: () => number = () => -1,
  ) {}

  // ------------------------------------------------------------ helpers

  // Runs a call; an answer that arrives after the session was replaced is dropped.
  private async call<T>(method: string, params: Record<string, unknown>): Promise<{ ok: true; value: T | null } | { ok: false; error: string }> {
    const asked = this.generation();
    try {
      const value = await this.bridge.call<T>(method, params);
      if (this.generation() !== asked) return { ok: true, value: null };
      return { ok: true, value };
    } catch (e) {
      return { ok: false, error: describeError(e) };
    }
  }

  private takeTrack(value: unknown): Track | null {
    const track = readTrack(value);
    if (track) this.store.upsertTrack(track);
    return track;
  }

  private takeSend(value: unknown): Send | null {
    const send = readSend(value);
    if (!send) return null;
    const sends = this.store.get().sends.slice();
    const i = sends.findIndex((s) => s.id === send.id);
    if (i >= 0) sends[i] = send;
    else sends.push(send);
    this.store.update({ sends });
    return send;
  }

  private patchSend(sendId: string, patch: Partial<Send>): Send | null {
    const sends = this.store.get().sends;
    const i = sends.findIndex((s) => s.id === sendId);
    if (i < 0) return null;
    const before = sends[i];
    const next = sends.slice();
    next[i] = { ...before, ...patch };
    this.store.update({ sends: next });
    return before;
  }

  private restoreSend(send: Send): void {
    const sends = this.store.get().sends.slice();
    const i = sends.findIndex((s) => s.id === send.id);
    if (i >= 0) sends[i] = send;
    this.store.update({ sends });
  }

  // Re-reads one track from the engine (after a refusal, so the control shows the engine's value).
  async rereadTrack(trackId: string): Promise<void> {
    const r = await this.call("tracks.getById", { trackId });
    if (r.ok) this.takeTrack(r.value);
  }

  // ------------------------------------------------------------ buses

  async listBuses(): Promise<Track[]> {
    const r = await this.call<unknown[]>("buses.getAll", {});
    if (!r.ok || !Array.isArray(r.value)) return this.store.get().tracks.filter((t) => t.isBus);
    const buses = r.value.map(readTrack).filter((t): t is Track => !!t);
    for (const b of buses) if (!this.store.get().tracks.some((t) => t.id === b.id)) this.store.upsertTrack(b);
    return buses;
  }

  async createBus(name: string): Outcome {
    const r = await this.call("buses.create", name.trim() ? { name: name.trim() } : {});
    if (!r.ok) return r.error;
    this.takeTrack(r.value);
    return null;
  }

  async renameBus(trackId: string, name: string): Outcome {
    if (!name.trim()) return "A bus needs a name.";
    const r = await this.call("buses.rename", { trackId, name: name.trim() });
    if (!r.ok) return r.error;
    this.takeTrack(r.value);
    return null;
  }

  // What deleting a bus changes: the tracks whose output goes to it and the sends into it.
  routesInto(busId: string): { outputs: Track[]; sends: Send[] } {
    const s = this.store.get();
    const outputs = s.tracks.filter((t) => t.id !== busId && [`bus:${busId}`, `track:${busId}`].includes(outputChoiceOf(t)));
    return { outputs, sends: s.sends.filter((x) => x.destinationTrackId === busId) };
  }

  async deleteBus(trackId: string): Outcome {
    const r = await this.call<{ success?: boolean }>("buses.delete", { trackId });
    if (!r.ok) return r.error;
    if (r.value && r.value.success === true) {
      const s = this.store.get();
      this.store.update({
        tracks: s.tracks.filter((t) => t.id !== trackId),
        sends: s.sends.filter((x) => x.destinationTrackId !== trackId && x.sourceTrackId !== trackId),
        mixSelection: s.mixSelection.filter((id) => id !== trackId),
      });
    }
    return null;
  }

  // ------------------------------------------------------------ sends

  async refreshSends(): Promise<void> {
    const r = await this.call<unknown[]>("sends.getAll", {});
    if (!r.ok || !Array.isArray(r.value)) return;
    const sends = r.value.map(readSend).filter((x): x is Send => !!x);
    this.store.update({ sends });
  }

  sendsOf(trackId: string): Send[] {
    return this.store.get().sends.filter((s) => s.sourceTrackId === trackId).sort((a, b) => a.slotIndex - b.slotIndex);
  }

  async createSend(sourceTrackId: string, destinationTrackId: string): Outcome {
    const used = this.sendsOf(sourceTrackId).map((s) => s.slotIndex);
    let slotIndex = 0;
    while (used.includes(slotIndex)) slotIndex++;
    const r = await this.call("sends.create", { sourceTrackId, destinationTrackId, slotIndex, levelDb: 0, preFader: false });
    if (!r.ok) return r.error;
    this.takeSend(r.value);
    return null;
  }

  async deleteSend(sendId: string): Outcome {
    const r = await this.call<{ success?: boolean }>("sends.delete", { sendId });
    if (!r.ok) return r.error;
    if (r.value && r.value.success === true) this.store.update({ sends: this.store.get().sends.filter((s) => s.id !== sendId) });
    return null;
  }

  // Drags and typed values alike: the view moves at once, the engine gets the latest value.
  setSendLevel(sendId: string, levelDb: number): Outcome {
    return this.sendSetting(sendId, { levelDb }, "sends.setLevel", { sendId, levelDb }, true);
  }

  setSendPan(sendId: string, pan: number): Outcome {
    const clamped = Math.max(-1, Math.min(1, pan));
    return this.sendSetting(sendId, { pan: clamped }, "sends.setPan", { sendId, pan: clamped }, true);
  }

  setSendChannelPans(sendId: string, channelPans: number[]): Outcome {
    const pans = channelPans.map((p) => Math.max(-1, Math.min(1, p)));
    return this.sendSetting(sendId, { channelPans: pans }, "sends.setChannelPans", { sendId, channelPans: pans }, true);
  }

  setSendBypass(sendId: string, bypassed: boolean): Outcome {
    return this.sendSetting(sendId, { bypassed }, "sends.setBypass", { sendId, bypassed }, false);
  }

  setSendPreFader(sendId: string, preFader: boolean): Outcome {
    return this.sendSetting(sendId, { preFader }, "sends.setPreFader", { sendId, preFader }, false);
  }

  setSendFollowMainPan(sendId: string, followMainPan: boolean): Outcome {
    return this.sendSetting(sendId, { followMainPan }, "sends.setFollowMainPan", { sendId, followMainPan }, false);
  }

  private sendSetting(sendId: string, patch: Partial<Send>, method: string, params: Record<string, unknown>, continuous: boolean): Outcome {
    const before = this.patchSend(sendId, patch);
    const job = async (): Promise<string | null> => {
      const r = await this.call(method, params);
      if (!r.ok) {
        if (before) this.restoreSend(before);
        return r.error;
      }
      this.takeSend(r.value);
      return null;
    };
    if (!continuous) return job();
    return this.latest.run(`${method}:${sendId}`, job);
  }

  async moveSend(sendId: string, newSlotIndex: number): Outcome {
    const r = await this.call("sends.move", { sendId, newSlotIndex });
    if (!r.ok) return r.error;
    this.takeSend(r.value);
    return null;
  }

  async transferSend(sendId: string, newSourceTrackId: string, newSlotIndex: number): Outcome {
    const r = await this.call("sends.transfer", { sendId, newSourceTrackId, newSlotIndex });
    if (!r.ok) return r.error;
    // The engine may give the moved send a new id: the list push that follows is exact.
    const moved = readSend(r.value);
    if (moved) this.store.update({ sends: [...this.store.get().sends.filter((s) => s.id !== sendId && s.id !== moved.id), moved] });
    return null;
  }

  // ------------------------------------------------------------ tracks

  async setOutput(trackId: string, choice: OutputChoice): Outcome {
    const routing = choice.kind === "master" ? { type: "master" } : choice.kind === "none" ? { type: "none" } : { type: choice.kind, targetId: choice.targetId };
    const r = await this.call("tracks.setOutputRouting", { trackId, routing });
    if (!r.ok) {
      await this.rereadTrack(trackId);
      return r.error;
    }
    this.takeTrack(r.value);
    return null;
  }

  private async trackSetting(trackId: string, method: string, params: Record<string, unknown>): Outcome {
    const r = await this.call(method, { trackId, ...params });
    if (!r.ok) {
      await this.rereadTrack(trackId);
      return r.error;
    }
    this.takeTrack(r.value);
    return null;
  }

  setSoloSafe(trackId: string, soloSafe: boolean): Outcome {
    return this.trackSetting(trackId, "tracks.setSoloSafe", { soloSafe });
  }

  setPanLink(trackId: string, link: boolean, inverse: boolean): Outcome {
    return this.trackSetting(trackId, "tracks.setPanLink", { link, inverse });
  }

  setRealTimeProperties(trackId: string, realTimeProperties: Record<string, unknown>): Outcome {
    return this.trackSetting(trackId, "tracks.setRealTimeProperties", { realTimeProperties });
  }

  renameTrack(trackId: string, name: string): Outcome {
    if (!name.trim()) return Promise.resolve("A track needs a name.");
    return this.trackSetting(trackId, "tracks.setName", { name: name.trim() });
  }

  // Several strips dragged to a new place: the listed tracks, in the new order.
  async reorderMany(order: string[]): Outcome {
    await keepTrackColours(this.bridge, this.store.get().tracks.filter((t) => t.type !== "master"));
    const s = this.store.get();
    const previous = s.tracks;
    const byId = new Map(previous.map((t) => [t.id, t]));
    const moved = order.map((id) => byId.get(id)).filter((t): t is Track => !!t && t.id !== masterTrackId);
    this.store.update({ tracks: [...moved, ...previous.filter((t) => !order.includes(t.id))] });
    const r = await this.call<unknown[]>("tracks.reorderBatch", { trackIds: order });
    if (!r.ok) {
      this.store.update({ tracks: previous });
      return r.error;
    }
    if (Array.isArray(r.value)) {
      const tracks = r.value.map(readTrack).filter((t): t is Track => !!t);
      if (tracks.length) this.store.update({ tracks });
    }
    return null;
  }

  // ------------------------------------------------------------ faders of several strips

  // A drag that moves several faders holds the engine's graph rebuilds until it ends.
  async beginGroupMove(): Promise<void> {
    if (this.bulkOpen) return;
    this.bulkOpen = true;
    await this.call("engine.beginBulkEdit", {});
  }

  // The faders of a group move: shown at once, each track's latest value sent.
  setGroupGains(gains: Map<string, number>): void {
    for (const [trackId, gainDb] of gains) {
      const t = this.store.get().tracks.find((x) => x.id === trackId);
      if (t) this.store.upsertTrack({ ...t, faderGain: gainDb });
      const sent = this.latest.run("gain:" + trackId, () => this.trackSetting(trackId, "tracks.setGain", { gainDb }));
      this.groupCalls.add(sent);
      void sent.finally(() => this.groupCalls.delete(sent));
    }
  }

  // Ends the hold once the last values of the move were answered.
  async endGroupMove(): Promise<void> {
    if (!this.bulkOpen) return;
    this.bulkOpen = false;
    while (this.groupCalls.size) await Promise.all([...this.groupCalls]);
    await this.call("engine.endBulkEdit", {});
  }

  // ------------------------------------------------------------ mix settings

  async setPanDepth(depthDb: number): Outcome {
    const before = this.store.get().panDepthDb;
    this.store.update({ panDepthDb: depthDb });
    const r = await this.call<{ depthDb?: unknown }>("mix.setPanDepth", { depthDb });
    if (!r.ok) {
      this.store.update({ panDepthDb: before });
      return r.error;
    }
    if (r.value && typeof r.value.depthDb === "number") this.store.update({ panDepthDb: r.value.depthDb });
    return null;
  }

  async setMeterPreFader(enabled: boolean): Outcome {
    const before = this.store.get().meterPreFader;
    this.store.update({ meterPreFader: enabled });
    const r = await this.call<Record<string, unknown>>("metering.setPreFader", { enabled });
    if (!r.ok) {
      this.store.update({ meterPreFader: before });
      return r.error;
    }
    if (r.value && typeof r.value.preFader === "boolean") this.store.update({ meterPreFader: r.value.preFader });
    return null;
  }

  // Levels for strips shown before the first meter frame arrives; with
  // `tapOnly`, only where the meters tap (the levels then wait for the mixer).
  async readLevels(tapOnly = false): Promise<void> {
    const r = await this.call<unknown>("metering.getLevels", {});
    if (!r.ok) return;
    const levels = tapOnly ? null : readMeterFrame(r.value);
    if (levels) this.meters.take(levels);
    const o = r.value as Record<string, unknown> | null;
    if (o && typeof o.preFader === "boolean" && o.preFader !== this.store.get().meterPreFader) this.store.update({ meterPreFader: o.preFader });
  }
}
