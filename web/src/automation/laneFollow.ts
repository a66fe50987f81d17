// Controls follow their lanes: every frame while the transport plays, and
// wherever the play head stops or is moved to, the page works out each
// driving lane's value at the play head and shows it on the fader, pan, mute
// and send controls, as the engine plays it there. The engine's own lists
// stay the truth: once automation stops driving a control (bypass, mode
// "off", suspension) the control shows the last list the engine pushed again.
import type { Send, Track } from "../state/model";
import type { Store } from "../state/store";
import type { PlayheadClock } from "../ui/playhead";
import { laneDrives, valueAt } from "./laneEval";
import type { LaneStore } from "./laneStore";
import { laneTrackId, targetKey } from "./laneTargets";
import type { AutomationTarget } from "./laneTypes";

function round(v: number, digits: number): number {
  const f = 10 ** digits;
  return Math.round(v * f) / f;
}

function withPan(pans: number[], index: number, value: number): number[] {
  const next = pans.slice();
  while (next.length <= index) next.push(0);
  next[index] = value;
  return next;
}

export class LaneFollower {
  private engineTracks: Track[];
  private engineSends: Send[];
  private shownTracks: Track[] | null = null;
  private shownSends: Send[] | null = null;
  // Controls the user holds (a write pass): they show the hand, not the lane.
  private readonly held = new Set<string>();

  private suspendedSeen = false;

  constructor(private readonly lanes: LaneStore, private readonly store: Store, private readonly clock: PlayheadClock) {
    this.engineTracks = store.get().tracks;
    this.engineSends = store.get().sends;
    store.subscribe(() => this.adoptAndFollow());
    lanes.subscribe(() => this.followStopped());
    clock.onTick((ticks) => this.follow(ticks));
  }

  // Playing, every frame follows; stopped, a list the engine pushed, a lane
  // changed or automation suspended or resumed shows at once.
  private adoptAndFollow(): void {
    const tracks = this.engineTracks;
    const sends = this.engineSends;
    this.adopt();
    const suspended = this.store.get().transport.automationSuspended;
    const changed = tracks !== this.engineTracks || sends !== this.engineSends || suspended !== this.suspendedSeen;
    this.suspendedSeen = suspended;
    if (changed) this.followStopped();
  }

  private followStopped(): void {
    if (!this.store.get().transport.isPlaying) this.follow(this.clock.now().ticks);
  }

  // Lists that did not come from here are the engine's (or a reply's).
  private adopt(): void {
    const s = this.store.get();
    if (s.tracks !== this.shownTracks) this.engineTracks = s.tracks;
    if (s.sends !== this.shownSends) this.engineSends = s.sends;
  }

  // The lists as the engine last gave them, whatever the controls show now.
  engineLists(): { tracks: Track[]; sends: Send[] } {
    this.adopt();
    return { tracks: this.engineTracks, sends: this.engineSends };
  }

  hold(trackId: string, target: AutomationTarget, held: boolean): void {
    const key = targetKey(trackId, target);
    if (held) this.held.add(key);
    else this.held.delete(key);
  }

  // The tracks and sends as they show at a play-head position, or the
  // engine's lists themselves when no lane drives anything.
  evaluate(ticks: number): { tracks: Track[]; sends: Send[] } {
    this.adopt();
    const s = this.store.get();
    const suspended = s.transport.automationSuspended;
    let tracks = this.engineTracks;
    let sends = this.engineSends;
    // Stopped, the engine rests each driven control at its lane's value at the play head.
    if (suspended) return { tracks, sends };
    const sendIndex = new Map<string, number>();
    let tracksCopied = false;
    let sendsCopied = false;
    for (let i = 0; i < this.engineTracks.length; i++) {
      const track = this.engineTracks[i];
      const trackId = laneTrackId(track);
      const own = this.lanes.lanes(trackId);
      if (!own.length) continue;
      let t = track;
      for (const lane of own) {
        // The key is made only while the user holds a control: this runs for every lane in every frame.
        if (!laneDrives(lane, track.automationMode, suspended) || (this.held.size > 0 && this.held.has(targetKey(trackId, lane.target)))) continue;
        const v = valueAt(lane, ticks);
        if (v === undefined) continue;
        const target = lane.target;
        if (target.type === "TRACK") {
          if (target.parameterId === "volume") t = t.faderGain === round(v, 2) ? t : { ...t, faderGain: round(v, 2) };
          else if (target.parameterId === "mute") t = t.isMuted === v >= 0.5 ? t : { ...t, isMuted: v >= 0.5 };
          else if (target.parameterId === "pan") {
            const pan = round(Math.max(-1, Math.min(1, v)), 3);
            if (track.channelCount > 1) {
              const index = target.channelIndex === 1 ? 1 : 0;
              if (t.channelPans[index] !== pan) t = { ...t, channelPans: withPan(t.channelPans, index, pan) };
            } else if (t.pan !== pan) t = { ...t, pan };
          }
        } else if (target.type === "SEND" && target.sendId) {
          if (!sendIndex.size) this.engineSends.forEach((x, k) => sendIndex.set(x.id, k));
          const k = sendIndex.get(target.sendId);
          if (k === undefined) continue;
          const send = sends[k];
          let next = send;
          if (target.parameterId === "level") next = send.levelDb === round(v, 2) ? send : { ...send, levelDb: round(v, 2) };
          else if (target.parameterId === "mute") next = send.bypassed === v >= 0.5 ? send : { ...send, bypassed: v >= 0.5 };
          else if (target.parameterId === "pan") {
            const pan = round(Math.max(-1, Math.min(1, v)), 3);
            if (track.channelCount > 1) {
              const index = target.channelIndex === 1 ? 1 : 0;
              if (send.channelPans[index] !== pan) next = { ...send, channelPans: withPan(send.channelPans, index, pan) };
            } else if (send.pan !== pan) next = { ...send, pan };
          }
          if (next !== send) {
            if (!sendsCopied) {
              sends = sends.slice();
              sendsCopied = true;
            }
            sends[k] = next;
          }
        }
      }
      if (t !== track) {
        if (!tracksCopied) {
          tracks = tracks.slice();
          tracksCopied = true;
        }
        tracks[i] = t;
      }
    }
    return { tracks, sends };
  }

  private follow(ticks: number): void {
    const s = this.store.get();
    const { tracks, sends } = this.evaluate(ticks);
    const patch: { tracks?: Track[]; sends?: Send[] } = {};
    if (tracks !== s.tracks) patch.tracks = tracks;
    if (sends !== s.sends) patch.sends = sends;
    if (!patch.tracks && !patch.sends) return;
    // Marked as shown from here before the store tells its listeners.
    this.store.update(patch);
    this.shownTracks = this.store.get().tracks;
    this.shownSends = this.store.get().sends;
  }
}
