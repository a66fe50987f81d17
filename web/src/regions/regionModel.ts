// Regions as the engine describes them, read defensively, and the rules that
// apply a "regionListV2" push onto the list the page holds.

// How a recorded note was played, kept beside the note as the engine holds it.
export interface NotePerformance {
  startTicks: number;
  durationTicks: number;
  velocity: number;
  pitch: number;
}

// A note's "muted" and "performance" as the engine sent them, read so that
// an edit hands them back: a muted note stays muted, a played one keeps how
// it was played. Anything else is left out.
export function noteExtras(o: Record<string, unknown>): { muted?: true; performance?: NotePerformance } {
  const extras: { muted?: true; performance?: NotePerformance } = {};
  if (o.muted === true) extras.muted = true;
  const p = o.performance;
  if (p && typeof p === "object" && !Array.isArray(p)) {
    const q = p as Record<string, unknown>;
    if ([q.startTicks, q.durationTicks, q.velocity, q.pitch].every((x) => typeof x === "number" && Number.isFinite(x)))
      extras.performance = { startTicks: q.startTicks as number, durationTicks: q.durationTicks as number, velocity: q.velocity as number, pitch: q.pitch as number };
  }
  return extras;
}

export interface MidiNote {
  id: string;
  pitch: number;
  startTicks: number;
  durationTicks: number;
  velocity: number;
  channel: number;
  // Present only when set (noteExtras).
  muted?: true;
  performance?: NotePerformance;
}

export interface Region {
  id: string;
  trackId: string;
  color: string | null;
  muted: boolean;
  startTicks: number;
  endTicks: number;
  startMillis: number;
  endMillis: number;
  offsetTicks: number;
  offsetMillis: number;
  clipId: string | null;
  audioMissing: boolean;
  // Why a missing region's file, which is there, cannot play ("is a named
  // pipe, not a regular file", "holds no decodable audio frames"), in the
  // engine's words; null when the file is simply missing.
  audioMissingReason: string | null;
  peaksFile: string | null;
  clipDurationMs: number;
  loopEnabled: boolean;
  loopLengthTicks: number;
  loopLengthMillis: number;
  clipGain: number;
  fadeInMs: number;
  fadeOutMs: number;
  crossfadeInMs: number;
  midiNotes: MidiNote[] | null;
  // The element as it came, for what the page does not model (MIDI controllers, takes).
  raw: Record<string, unknown>;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function num(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

export function readNote(v: unknown): MidiNote | null {
  const o = obj(v);
  if (!o) return null;
  const pitch = num(o.pitch, NaN);
  const start = num(o.startTicks, NaN);
  if (!Number.isFinite(pitch) || !Number.isFinite(start)) return null;
  return {
    id: typeof o.id === "string" ? o.id : "",
    pitch,
    startTicks: start,
    durationTicks: num(o.durationTicks, 960),
    velocity: num(o.velocity, 100),
    channel: num(o.channel, 0),
    ...(o.muted === undefined && o.performance === undefined ? {} : noteExtras(o)),
  };
}

// Run for each of the thousands of regions of a full list just before the
// frame that shows it, while this code is still cold: the fields are read in
// place rather than through the helpers above, as a call per field made
// reading such a list a quarter slower. Same rules: a number must be finite
// (else 0), and an object field is read only from an object.
export function readRegion(v: unknown): Region | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const id = o.id;
  const trackId = o.trackId;
  if (typeof id !== "string" || !id || (typeof trackId !== "number" && typeof trackId !== "string")) return null;
  const start = o.start as Record<string, unknown> | null;
  const end = o.end as Record<string, unknown> | null;
  if (!start || typeof start !== "object" || Array.isArray(start) || !end || typeof end !== "object" || Array.isArray(end)) return null;
  const color = o.color;
  const peaksFile = o.peaksFile;
  const missingReason = o.audioMissingReason;
  const notes = o.midiNotes;
  let x: Record<string, unknown> | null;
  let t: unknown;
  return {
    id,
    trackId: typeof trackId === "string" ? trackId : String(trackId),
    color: typeof color === "string" && /^#?[0-9a-fA-F]{6}$/.test(color) ? color.replace("#", "") : null,
    muted: o.muted === true,
    startTicks: typeof (t = start.ticks) === "number" && Number.isFinite(t) ? (t as number) : 0,
    endTicks: typeof (t = end.ticks) === "number" && Number.isFinite(t) ? (t as number) : 0,
    startMillis: typeof (t = start.millis) === "number" && Number.isFinite(t) ? (t as number) : 0,
    endMillis: typeof (t = end.millis) === "number" && Number.isFinite(t) ? (t as number) : 0,
    offsetTicks: (x = o.clipStartOffset as typeof x) && typeof x === "object" && typeof (t = x.ticks) === "number" && Number.isFinite(t) ? (t as number) : 0,
    offsetMillis: x && typeof x === "object" && typeof (t = x.millis) === "number" && Number.isFinite(t) ? (t as number) : 0,
    clipId: typeof o.clipId === "string" ? o.clipId : null,
    audioMissing: o.audioMissing === true,
    audioMissingReason: o.audioMissing === true && typeof missingReason === "string" && missingReason ? missingReason : null,
    peaksFile: typeof peaksFile === "string" && peaksFile ? peaksFile : null,
    clipDurationMs: (x = o.clipDuration as typeof x) && typeof x === "object" && typeof (t = x.millis) === "number" && Number.isFinite(t) ? (t as number) : 0,
    loopEnabled: o.loopEnabled === true,
    loopLengthTicks: (x = o.loopLength as typeof x) && typeof x === "object" && typeof (t = x.ticks) === "number" && Number.isFinite(t) ? (t as number) : 0,
    loopLengthMillis: x && typeof x === "object" && typeof (t = x.millis) === "number" && Number.isFinite(t) ? (t as number) : 0,
    clipGain: typeof (t = o.clipGain) === "number" && Number.isFinite(t) ? (t as number) : 0,
    fadeInMs: (x = o.fadeIn as typeof x) && typeof x === "object" && typeof (t = x.millis) === "number" && Number.isFinite(t) ? (t as number) : 0,
    fadeOutMs: (x = o.fadeOut as typeof x) && typeof x === "object" && typeof (t = x.millis) === "number" && Number.isFinite(t) ? (t as number) : 0,
    crossfadeInMs: (x = o.crossfadeIn as typeof x) && typeof x === "object" && typeof (t = x.millis) === "number" && Number.isFinite(t) ? (t as number) : 0,
    midiNotes: Array.isArray(notes) ? notes.map(readNote).filter((n): n is MidiNote => !!n) : null,
    raw: o,
  };
}

// The region a crossfade leads into from `r`: on its track, starting where
// `r` ends (within 10 ms) and carrying the crossfade, which the engine
// reports on that later region only. Null when `r` ends in no crossfade.
export function crossfadeLeadingOutOf(r: Region, onTrack: readonly Region[]): Region | null {
  if (r.midiNotes) return null;
  for (const other of onTrack) if (other.id !== r.id && other.crossfadeInMs > 0 && Math.abs(other.startMillis - r.endMillis) < 10) return other;
  return null;
}

// What a region that cannot play says of its file: why, where the engine
// knows (a file that is there but no audio), else that it is missing. Null
// for a region that plays.
export function missingFileText(r: Region): string | null {
  if (!r.audioMissing) return null;
  return r.audioMissingReason ? `File ${r.audioMissingReason}` : "File missing";
}

export function readRegionList(v: unknown): Region[] | null {
  if (!Array.isArray(v)) return null;
  const list: Region[] = [];
  for (const item of v) {
    const r = readRegion(item);
    if (!r) return null;
    list.push(r);
  }
  return list;
}

export interface HeldList {
  seq: number; // -1 before the first push
  regions: Region[];
}

export type PushOutcome = { kind: "applied"; list: HeldList } | { kind: "ignored" } | { kind: "resync" };

// A push is applied only when it is newer than the list held, and a delta only
// onto the exact list it was made against; anything else asks for a full list.
export function applyRegionPush(held: HeldList, data: unknown): PushOutcome {
  const o = obj(data);
  const seq = num(o?.seq, NaN);
  if (!o || !Number.isFinite(seq)) return { kind: "ignored" };
  if (seq <= held.seq) return { kind: "ignored" };
  if (Array.isArray(o.full)) {
    const regions = readRegionList(o.full);
    return regions ? { kind: "applied", list: { seq, regions } } : { kind: "resync" };
  }
  if (num(o.base, NaN) !== held.seq || !Array.isArray(o.upserts)) return { kind: "resync" };
  const upserts = readRegionList(o.upserts);
  const removed = Array.isArray(o.removed) ? o.removed.filter((x): x is string => typeof x === "string") : [];
  if (!upserts) return { kind: "resync" };
  // The usual delta (a few regions edited in place) changes only their slots.
  if (!removed.length && !Array.isArray(o.order) && upserts.length <= 64) {
    const regions = held.regions.slice();
    let inPlace = true;
    for (const r of upserts) {
      const i = regions.findIndex((x) => x.id === r.id);
      if (i < 0) {
        inPlace = false;
        break;
      }
      regions[i] = r;
    }
    if (inPlace) return { kind: "applied", list: { seq, regions } };
  }
  const byId = new Map(held.regions.map((r) => [r.id, r]));
  for (const id of removed) byId.delete(id);
  const appended: string[] = [];
  for (const r of upserts) {
    if (!byId.has(r.id)) appended.push(r.id);
    byId.set(r.id, r);
  }
  let order: string[];
  if (Array.isArray(o.order)) {
    order = o.order.filter((x): x is string => typeof x === "string");
    if (order.length !== byId.size || order.some((id) => !byId.has(id))) return { kind: "resync" };
  } else {
    order = held.regions.map((r) => r.id).filter((id) => byId.has(id));
    order.push(...appended);
  }
  return { kind: "applied", list: { seq, regions: order.map((id) => byId.get(id)!) } };
}

// The fields an edit can change, for comparing two lists and for undo.
export function regionSignature(r: Region): string {
  return JSON.stringify([
    r.trackId,
    Math.round(r.startTicks),
    Math.round(r.endTicks),
    Math.round(r.offsetTicks),
    r.clipId,
    r.color,
    r.muted,
    r.loopEnabled,
    Math.round(r.loopLengthTicks),
    Math.round(r.clipGain * 1000),
    Math.round(r.fadeInMs),
    Math.round(r.fadeOutMs),
    Math.round(r.crossfadeInMs),
    midiNotesSignature(r),
    midiControllersSignature(r),
    // The take chosen is a change of its own, whatever the takes hold.
    typeof r.raw.activeMidiTake === "number" ? r.raw.activeMidiTake : null,
  ]);
}

// A MIDI region's notes as an edit can change them (none for an audio region).
export function midiNotesSignature(r: Region): string {
  return JSON.stringify(r.midiNotes?.map((n) => [n.pitch, n.startTicks, n.durationTicks, n.velocity, n.channel, n.muted === true, n.performance ?? null]) ?? null);
}

// A MIDI region's controller events as an edit can change them (none for an
// audio region): a lane drawn in the editor is a step of its own to undo.
export function midiControllersSignature(r: Region): string {
  if (!r.midiNotes) return "";
  const list = Array.isArray(r.raw.midiControllers) ? r.raw.midiControllers : [];
  return JSON.stringify(list.map((c) => {
    const o = obj(c) ?? {};
    return [o.type, o.controller ?? null, o.value, o.ticks, o.channel ?? 0];
  }));
}

export function isMidiRegion(r: Region): boolean {
  return r.midiNotes !== null;
}
