// Shapes the engine sends, read defensively: a push or reply of an unexpected
// shape becomes the nearest sensible value instead of an exception.

export const ticksPerBeat = 960;
export const masterTrackId = "999";

export interface Position {
  ticks: number;
  millis: number;
}

export interface Track {
  id: string;
  // Automation: the mode ("off", "read", "touch", "latch", "touch_latch", "write"),
  // trim, and the lanes the engine holds for the track, as the page sent them.
  automationMode: string;
  automationTrim: boolean;
  automationLanes: unknown[];
  name: string;
  type: string;
  isMuted: boolean;
  isSoloed: boolean;
  isArmed: boolean;
  color: string | null;
  faderGain: number;
  pan: number;
  channelCount: number;
  isBus: boolean;
  isSoloSafe: boolean;
  panLink: boolean;
  panInverse: boolean;
  channelPans: number[];
  // The route as the page sent it ({type, targetId}); null is the default output.
  outputRouting: Record<string, unknown> | null;
  outputDestinationTrackId: string | null;
  realTimeProperties: Record<string, unknown> | null;
  // Recording inputs: the route as sent, what the engine says the track takes, and why it cannot arm.
  inputMonitor: boolean;
  inputRouting: Record<string, unknown> | null;
  inputUsing: string;
  recordEnableRefusal: string;
}

export interface Send {
  id: string;
  sourceTrackId: string;
  destinationTrackId: string;
  levelDb: number;
  slotIndex: number;
  pan: number;
  channelPans: number[];
  bypassed: boolean;
  preFader: boolean;
  followMainPan: boolean;
}

export interface TransportState {
  isPlaying: boolean;
  isRecording: boolean;
  // The engine holds the position at the take's start while it counts in.
  isCountingIn: boolean;
  position: Position;
  tempoBpm: number;
  ticksPerBeat: number;
  metronomeEnabled: boolean;
  countInEnabled: boolean;
  loop: { start: Position; end: Position } | null;
  timeSignature: { numerator: number; denominator: number };
  // Every lane drives nothing while automation is suspended.
  automationSuspended: boolean;
}

export interface MeterLevel {
  trackId: string;
  peakL: number;
  peakR: number;
  rmsL: number;
  rmsR: number;
}

function num(v: unknown, fallback: number): number {
  const n = typeof v === "number" ? v : typeof v === "string" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : fallback;
}

function bool(v: unknown): boolean {
  return v === true;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export function readPosition(v: unknown): Position {
  const o = obj(v);
  return { ticks: num(o?.ticks, 0), millis: num(o?.millis, 0) };
}

export function readTrack(v: unknown): Track | null {
  const o = obj(v);
  if (!o || (typeof o.id !== "number" && typeof o.id !== "string")) return null;
  const color = typeof o.color === "string" && /^[0-9a-fA-F]{6,8}$/.test(o.color.replace("#", "")) ? o.color.replace("#", "").slice(-6) : null;
  return {
    id: String(o.id),
    automationMode: typeof o.automationMode === "string" ? o.automationMode : "read",
    automationTrim: bool(o.automationTrim),
    automationLanes: Array.isArray(o.automationLanes) ? o.automationLanes : [],
    name: typeof o.name === "string" ? o.name : "Track",
    type: typeof o.type === "string" ? o.type : "audio",
    isMuted: bool(o.isMuted),
    isSoloed: bool(o.isSoloed),
    isArmed: bool(o.isArmed),
    color,
    faderGain: num(o.faderGain, 0),
    pan: Math.max(-1, Math.min(1, num(o.pan, 0))),
    channelCount: num(o.channelCount, 1),
    isBus: bool(o.isBus) || o.type === "bus",
    isSoloSafe: bool(o.isSoloSafe),
    panLink: bool(o.panLink),
    panInverse: bool(o.panInverse),
    channelPans: numbers(o.channelPans),
    outputRouting: obj(o.outputRouting),
    outputDestinationTrackId: typeof o.outputDestinationTrackId === "number" || typeof o.outputDestinationTrackId === "string" ? String(o.outputDestinationTrackId) : null,
    realTimeProperties: obj(o.realTimeProperties),
    inputMonitor: bool(o.inputMonitor),
    inputRouting: obj(o.inputRouting),
    inputUsing: typeof o.inputUsing === "string" ? o.inputUsing : "",
    recordEnableRefusal: typeof o.recordEnableRefusal === "string" ? o.recordEnableRefusal : "",
  };
}

function numbers(v: unknown): number[] {
  return Array.isArray(v) ? v.map((x) => num(x, 0)) : [];
}

export function readSend(v: unknown): Send | null {
  const o = obj(v);
  if (!o || (typeof o.id !== "string" && typeof o.id !== "number") || o.sourceTrackId === undefined || o.destinationTrackId === undefined) return null;
  return {
    id: String(o.id),
    sourceTrackId: String(o.sourceTrackId),
    destinationTrackId: String(o.destinationTrackId),
    levelDb: num(o.levelDb, 0),
    slotIndex: num(o.slotIndex, 0),
    pan: Math.max(-1, Math.min(1, num(o.pan, 0))),
    channelPans: numbers(o.channelPans),
    bypassed: bool(o.bypassed),
    preFader: bool(o.preFader),
    followMainPan: bool(o.followMainPan),
  };
}

export function readTrackList(v: unknown): Track[] | null {
  if (!Array.isArray(v)) return null;
  // A list with an entry that is not a track is not the engine's list: keep the view as it is.
  const tracks: Track[] = [];
  for (const item of v) {
    const t = readTrack(item);
    if (!t) return null;
    tracks.push(t);
  }
  return tracks;
}

export function readSendList(v: unknown): Send[] | null {
  if (!Array.isArray(v)) return null;
  // Like the track list: an entry that is not a send means the list is not the engine's.
  const sends: Send[] = [];
  for (const item of v) {
    const send = readSend(item);
    if (!send) return null;
    sends.push(send);
  }
  return sends;
}

export function readTransport(v: unknown): TransportState | null {
  const o = obj(v);
  if (!o || typeof o.isPlaying !== "boolean") return null;
  const loop = obj(o.loop);
  const sig = obj(o.timeSignature);
  return {
    isPlaying: bool(o.isPlaying),
    isRecording: bool(o.isRecording),
    isCountingIn: bool(o.isCountingIn),
    position: readPosition(o.position),
    tempoBpm: num(o.tempoBpm, 120),
    ticksPerBeat: num(o.ticksPerBeat, ticksPerBeat),
    metronomeEnabled: bool(o.metronomeEnabled),
    countInEnabled: bool(o.countInEnabled),
    loop: loop ? { start: readPosition(loop.start), end: readPosition(loop.end) } : null,
    timeSignature: { numerator: num(sig?.numerator, 4), denominator: num(sig?.denominator, 4) },
    automationSuspended: bool(o.automationSuspended),
  };
}

export function readMeterFrame(v: unknown): MeterLevel[] | null {
  const o = obj(v);
  if (!o || !Array.isArray(o.tracks)) return null;
  const levels: MeterLevel[] = [];
  for (const item of o.tracks) {
    const t = obj(item);
    if (!t || t.trackId === undefined) continue;
    levels.push({
      trackId: String(t.trackId),
      peakL: num(t.peakL, 0),
      peakR: num(t.peakR, num(t.peakL, 0)),
      rmsL: num(t.rmsL, 0),
      rmsR: num(t.rmsR, num(t.rmsL, 0)),
    });
  }
  return levels;
}

// Bars and beats from ticks: "bar.beat.sixteenth", counted from 1.
export function formatBarsBeats(ticks: number, sig: { numerator: number; denominator: number }): string {
  const beatTicks = (ticksPerBeat * 4) / Math.max(1, sig.denominator);
  const barTicks = beatTicks * Math.max(1, sig.numerator);
  const t = Math.max(0, ticks);
  const bar = Math.floor(t / barTicks) + 1;
  const inBar = t - (bar - 1) * barTicks;
  const beat = Math.floor(inBar / beatTicks) + 1;
  const sixteenth = Math.floor((inBar - (beat - 1) * beatTicks) / (ticksPerBeat / 4)) + 1;
  return `${bar}.${beat}.${sixteenth}`;
}

export function formatMinutesSeconds(millis: number): string {
  const ms = Math.max(0, Math.round(millis));
  const minutes = Math.floor(ms / 60000);
  const seconds = Math.floor((ms % 60000) / 1000);
  const rest = ms % 1000;
  return `${minutes}:${String(seconds).padStart(2, "0")}.${String(rest).padStart(3, "0")}`;
}

export function barTicks(sig: { numerator: number; denominator: number }): number {
  return ((ticksPerBeat * 4) / Math.max(1, sig.denominator)) * Math.max(1, sig.numerator);
}

// The step a drag on the ruler snaps to: a quarter note, or the signature's
// shorter beat (an eighth in 7/8), so that every bar line is one of its steps.
export function rulerStepTicks(sig: { numerator: number; denominator: number }): number {
  return (ticksPerBeat * 4) / Math.max(4, sig.denominator);
}

// A two-channel track has no main pan of its own: its pan is where its pair
// of channel pans sits. Centred, the channels are at the two edges; panned,
// the channel on the far side comes in until both are at the near edge, so
// that the middle of the pair is the pan shown.
export function hasChannelPans(t: Track): boolean {
  return t.channelCount > 1 && t.channelPans.length === 2;
}

export function trackPan(t: Track): number {
  return hasChannelPans(t) ? (t.channelPans[0] + t.channelPans[1]) / 2 : t.pan;
}

export function pairForPan(pan: number): number[] {
  return pan >= 0 ? [2 * pan - 1, 1] : [-1, 2 * pan + 1];
}

export function gainToDb(linear: number): number {
  return linear <= 0 ? -Infinity : 20 * Math.log10(linear);
}

export const defaultTrackColours = ["3b82f6", "22c55e", "eab308", "f97316", "a855f7", "ec4899", "14b8a6", "ef4444"];
