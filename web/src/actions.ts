// What the user can do, as bridge calls. Replies update the store at once;
// the engine's pushes confirm them. Failures become one sentence on screen.
import { BridgeClient, describeError, type LeftAnswer } from "./bridge/client";
import { barTicks, hasChannelPans, masterTrackId, pairForPan, readTrack, readTransport, type Track } from "./state/model";
import { keepTrackColours, newTrackColour } from "./state/trackColours";
import { Store } from "./state/store";

// Continuous controls (faders, pan knobs) send at most one call at a time and
// then the latest value, so a drag never queues hundreds of requests.
class Coalescer {
  private running = new Set<string>();
  private latest = new Map<string, () => Promise<unknown>>();

  busy(key: string): boolean {
    return this.running.has(key);
  }

  run(key: string, job: () => Promise<unknown>): void {
    if (this.running.has(key)) {
      this.latest.set(key, job);
      return;
    }
    this.running.add(key);
    job().finally(() => {
      this.running.delete(key);
      const next = this.latest.get(key);
      if (next) {
        this.latest.delete(key);
        this.run(key, next);
      }
    });
  }
}

export class Actions {
  private readonly coalescer = new Coalescer();
  // Fader and pan drags under way, and the last unread answer of each control's calls.
  private holds = 0;
  private readonly leftAnswers = new Map<string, { what: string; answer: LeftAnswer }>();

  constructor(private readonly bridge: BridgeClient, private readonly store: Store) {}

  // ---------------------------------------------------------------- helpers

  private async attempt<T>(what: string, job: () => Promise<T>): Promise<T | undefined> {
    try {
      return await job();
    } catch (e) {
      this.store.notify("error", `${what}: ${describeError(e)}`);
      return undefined;
    }
  }

  private async trackCall(what: string, method: string, params: Record<string, unknown>): Promise<void> {
    this.takeTrackAnswer(await this.attempt(what, () => this.bridge.call(method, params)));
  }

  private async transportCall(what: string, method: string, params: Record<string, unknown> = {}): Promise<void> {
    const result = await this.attempt(what, () => this.bridge.call(method, params));
    const t = readTransport(result);
    if (t) this.takeTransport(t);
  }

  takeTransport(t: NonNullable<ReturnType<typeof readTransport>>): void {
    const patch: Parameters<Store["update"]>[0] = { transport: t };
    if (t.loop) patch.loopMemory = { startTicks: t.loop.start.ticks, endTicks: t.loop.end.ticks };
    if (t.isPlaying && !this.store.get().transport.isPlaying) patch.playStartTicks = t.position.ticks;
    this.store.update(patch);
  }

  // ---------------------------------------------------------------- loading

  async refresh(): Promise<void> {
    await this.reloadTracks();
    const t = readTransport(await this.attempt("Loading the transport", () => this.bridge.call("transport.getState")));
    if (t) this.takeTransport(t);
  }

  // ---------------------------------------------------------------- tracks

  userTracks(): Track[] {
    return this.store.get().tracks.filter((t) => t.type !== "master");
  }

  async addTrack(type: "audio" | "instrument"): Promise<void> {
    const index = this.userTracks().length;
    const result = await this.attempt("Adding a track", () => this.bridge.call("tracks.create", { type, index, color: newTrackColour(index) }));
    if (result === null) {
      this.store.notify("warning", "The session already holds the most tracks it can.");
      return;
    }
    const track = readTrack(result);
    if (track) {
      this.store.upsertTrack(track);
      this.store.update({ selectedTrackId: track.id });
    }
  }

  rename(trackId: string, name: string): Promise<void> {
    const trimmed = name.trim();
    if (!trimmed) return Promise.resolve();
    return this.trackCall("Renaming the track", "tracks.setName", { trackId, name: trimmed });
  }

  setColor(trackId: string, color: string): Promise<void> {
    return this.trackCall("Changing the colour", "tracks.setColor", { trackId, color: "#" + color.replace("#", "") });
  }

  setMute(trackId: string, muted: boolean): Promise<void> {
    return this.trackCall("Muting the track", "tracks.setMute", { trackId, muted });
  }

  setSolo(trackId: string, soloed: boolean): Promise<void> {
    return this.trackCall("Soloing the track", "tracks.setSolo", { trackId, soloed });
  }

  // A fader or pan held and dragged: the track lists the engine pushes for
  // each step wait, and the newest is read when the drag ends (or now and
  // then during a long one). The answers of its calls are left unread while
  // it is held: the page already shows each step, and the next step replaces
  // it. The last one left is read when the hold ends, so that a refusal is
  // still told and the engine's value shown. Returns the release.
  holdTrackList(): () => void {
    const release = this.bridge.holdPushes("trackList");
    this.holds++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      release();
      if (--this.holds === 0) void this.readLeftAnswers();
    };
  }

  setGain(trackId: string, gainDb: number): void {
    const t = this.store.get().tracks.find((x) => x.id === trackId);
    if (t) this.store.upsertTrack({ ...t, faderGain: gainDb });
    const key = "gain:" + trackId;
    this.coalescer.run(key, () => this.heldTrackCall(key, "Changing the level", "tracks.setGain", { trackId, gainDb }));
  }

  setPan(trackId: string, pan: number): void {
    const clamped = Math.max(-1, Math.min(1, pan));
    const t = this.store.get().tracks.find((x) => x.id === trackId);
    const key = "pan:" + trackId;
    if (t && hasChannelPans(t)) {
      // The engine pans a two-channel track by its channels alone: both are
      // set, and the answer for the second holds the pair.
      const channelPans = pairForPan(clamped);
      this.store.upsertTrack({ ...t, channelPans });
      this.coalescer.run(key, async () => {
        for (const [channelIndex, channelPan] of channelPans.entries())
          await this.heldTrackCall(key, "Changing the pan", "tracks.setPan", { trackId, pan: channelPan, channelIndex });
      });
      return;
    }
    if (t) this.store.upsertTrack({ ...t, pan: clamped });
    this.coalescer.run(key, () => this.heldTrackCall(key, "Changing the pan", "tracks.setPan", { trackId, pan: clamped }));
  }

  private async heldTrackCall(key: string, what: string, method: string, params: Record<string, unknown>): Promise<void> {
    if (!this.holds) {
      this.leftAnswers.delete(key);
      return this.trackCall(what, method, params);
    }
    const answer = await this.attempt(what, () => this.bridge.callLeavingAnswer(method, params));
    if (!answer) return;
    if (this.holds && "unread" in answer) {
      this.leftAnswers.set(key, { what, answer });
      return;
    }
    // The hold ended while the call was under way: this answer is the last.
    this.leftAnswers.delete(key);
    await this.takeLastAnswers([{ what, answer }]);
  }

  private async readLeftAnswers(): Promise<void> {
    // A control whose next call is still under way is answered by that call.
    const left = [...this.leftAnswers].filter(([key]) => !this.coalescer.busy(key)).map(([, a]) => a);
    this.leftAnswers.clear();
    await this.takeLastAnswers(left);
  }

  // A refused last step would leave the control where the drag took it (the
  // engine's lists read during the hold came before that step): the
  // engine's own values are read again.
  private async takeLastAnswers(answers: { what: string; answer: LeftAnswer }[]): Promise<void> {
    let refused = false;
    for (const { what, answer } of answers) {
      const result = await this.attempt(what, () => this.bridge.readAnswer(answer));
      if (result === undefined) refused = true;
      else this.takeTrackAnswer(result);
    }
    if (refused) await this.reloadTracks();
  }

  private async reloadTracks(): Promise<void> {
    const tracks = await this.attempt("Loading the tracks", () => this.bridge.call("tracks.getAll"));
    if (Array.isArray(tracks)) this.store.update({ tracks: tracks.map(readTrack).filter((t): t is Track => !!t) });
  }

  private takeTrackAnswer(result: unknown): void {
    const track = readTrack(result);
    if (track) this.store.upsertTrack(track);
  }

  // Asked before a track is deleted; false keeps it.
  confirmTrackDelete: (track: Track) => Promise<boolean> = async () => true;

  async deleteTrack(trackId: string): Promise<void> {
    if (trackId === masterTrackId) return;
    const track = this.store.get().tracks.find((t) => t.id === trackId);
    if (track && !(await this.confirmTrackDelete(track))) return;
    await keepTrackColours(this.bridge, this.userTracks());
    const result = await this.attempt("Deleting the track", () => this.bridge.call<{ success?: boolean }>("tracks.delete", { trackId }));
    if (result && result.success) {
      const s = this.store.get();
      this.store.update({
        tracks: s.tracks.filter((t) => t.id !== trackId),
        selectedTrackId: s.selectedTrackId === trackId ? null : s.selectedTrackId,
      });
    }
  }

  async reorder(trackId: string, newIndex: number): Promise<void> {
    // Show the move at once; the engine's list follows.
    const s = this.store.get();
    const user = this.userTracks();
    const from = user.findIndex((t) => t.id === trackId);
    if (from < 0 || from === newIndex) return;
    await keepTrackColours(this.bridge, user);
    const moved = user.slice();
    const [t] = moved.splice(from, 1);
    moved.splice(newIndex, 0, t);
    this.store.update({ tracks: [...moved, ...s.tracks.filter((x) => x.type === "master")] });
    await this.attempt("Moving the track", () => this.bridge.call("tracks.reorder", { trackId, newIndex }));
  }

  // ---------------------------------------------------------------- transport

  play(): Promise<void> {
    return this.transportCall("Playing", "transport.play");
  }

  pause(): Promise<void> {
    return this.transportCall("Pausing", "transport.pause");
  }

  stop(): Promise<void> {
    return this.transportCall("Stopping", "transport.stop");
  }

  togglePlay(): Promise<void> {
    return this.store.get().transport.isPlaying ? this.stop() : this.play();
  }

  seek(ticks: number): Promise<void> {
    return this.transportCall("Moving the play head", "transport.seek", { ticks: Math.max(0, Math.round(ticks)) });
  }

  // A tempo change is a step of the edit history: the engine moves every
  // region, marker and loop point with it, so the steps before it hold
  // places of the old tempo and are undone and redone only under it.
  async setTempo(bpm: number): Promise<void> {
    if (!Number.isFinite(bpm) || bpm <= 0) {
      this.store.notify("warning", "The tempo must be a number of beats per minute above zero.");
      return;
    }
    const before = this.store.get().transport.tempoBpm;
    try {
      await this.applyTempo(Math.min(1000, Math.max(1, bpm)));
    } catch (e) {
      this.store.notify("error", `Changing the tempo: ${describeError(e)}`);
      return;
    }
    const after = this.store.get().transport.tempoBpm;
    if (after !== before) this.recordStep("Change tempo", () => this.applyTempo(before), () => this.applyTempo(after));
  }

  private async applyTempo(bpm: number): Promise<void> {
    const t = readTransport(await this.bridge.call("transport.setTempo", { bpm }));
    if (t) this.takeTransport(t);
  }

  // Adds an undoable step that undoes and redoes itself (the edit history sets it).
  recordStep: (label: string, undo: () => Promise<void>, redo: () => Promise<void>) => void = () => undefined;

  setTimeSignature(numerator: number, denominator: number): Promise<void> {
    if (!(numerator >= 1 && numerator <= 64) || ![1, 2, 4, 8, 16, 32].includes(denominator)) {
      this.store.notify("warning", "A time signature is 1 to 64 beats of a whole, half, quarter, eighth, sixteenth or thirty-second note.");
      return Promise.resolve();
    }
    return this.transportCall("Changing the time signature", "transport.setTimeSignature", { numerator, denominator });
  }

  setLoop(startTicks: number, endTicks: number): Promise<void> {
    const a = Math.max(0, Math.round(Math.min(startTicks, endTicks)));
    const b = Math.max(0, Math.round(Math.max(startTicks, endTicks)));
    if (b - a < 1) return Promise.resolve();
    this.store.update({ loopMemory: { startTicks: a, endTicks: b } });
    return this.transportCall("Setting the loop", "transport.setLoop", { startTicks: a, endTicks: b });
  }

  toggleLoop(): Promise<void> {
    const s = this.store.get();
    if (s.transport.loop) return this.transportCall("Switching the loop off", "transport.setLoopEnabled", { enabled: false });
    if (s.loopMemory) return this.transportCall("Switching the loop on", "transport.setLoopEnabled", { enabled: true });
    // No range yet: loop the four bars from the bar under the play head.
    const bar = barTicks(s.transport.timeSignature);
    const start = Math.floor(s.transport.position.ticks / bar) * bar;
    return this.setLoop(start, start + 4 * bar);
  }

  setMetronome(enabled: boolean): Promise<void> {
    return this.transportCall("Switching the click", "transport.setMetronome", { enabled });
  }

  // ---------------------------------------------------------------- window

  windowCall(method: string, params: Record<string, unknown> = {}): void {
    this.bridge.call(method, params).catch((e) => this.store.notify("error", describeError(e)));
  }

  async requestQuit(): Promise<void> {
    await this.attempt("Closing", () => this.bridge.call("app.closeWindow"));
  }

  async answerQuit(confirm: boolean): Promise<void> {
    this.store.update({ quitAsked: false });
    await this.attempt("Closing", () => this.bridge.call(confirm ? "app.confirmQuit" : "app.cancelQuit"));
  }
}
