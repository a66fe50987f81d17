// Regions as the engine describes them, read defensively, and the rules that
// apply a "regionListV2" push onto the list the page holds.

export interface MidiNote {
  id: string;
  pitch: number;
  startTicks: number;
  durationTicks: number;
  velocity: number;
  channel: number;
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

function millisOf(v: unknown): number {
  return num(obj(v)?.millis, 0);
}

function ticksOf(v: unknown): number {
  return num(obj(v)?.ticks, 0);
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
  };
}

export function readRegion(v: unknown): Region | null {
  const o = obj(v);
  if (!o || typeof o.id !== "string" || !o.id || (typeof o.trackId !== "number" && typeof o.trackId !== "string")) return null;
  const start = obj(o.start);
  const end = obj(o.end);
  if (!start || !end) return null;
  const loop = obj(o.loopLength);
  const isMidi = Array.isArray(o.midiNotes);
  return {
    id: o.id,
    trackId: String(o.trackId),
    color: typeof o.color === "string" && /^#?[0-9a-fA-F]{6}$/.test(o.color) ? o.color.replace("#", "") : null,
    muted: o.muted === true,
    startTicks: num(start.ticks, 0),
    endTicks: num(end.ticks, 0),
    startMillis: num(start.millis, 0),
    endMillis: num(end.millis, 0),
    offsetTicks: ticksOf(o.clipStartOffset),
    offsetMillis: millisOf(o.clipStartOffset),
    clipId: typeof o.clipId === "string" ? o.clipId : null,
    audioMissing: o.audioMissing === true,
    peaksFile: typeof o.peaksFile === "string" && o.peaksFile ? o.peaksFile : null,
    clipDurationMs: millisOf(o.clipDuration),
    loopEnabled: o.loopEnabled === true,
    loopLengthTicks: num(loop?.ticks, 0),
    loopLengthMillis: num(loop?.millis, 0),
    clipGain: num(o.clipGain, 0),
    fadeInMs: millisOf(o.fadeIn),
    fadeOutMs: millisOf(o.fadeOut),
    crossfadeInMs: millisOf(o.crossfadeIn),
    midiNotes: isMidi ? (o.midiNotes as unknown[]).map(readNote).filter((n): n is MidiNote => !!n) : null,
    raw: o,
  };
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
    r.midiNotes?.map((n) => [n.pitch, n.startTicks, n.durationTicks, n.velocity, n.channel]) ?? null,
  ]);
}

export function isMidiRegion(r: Region): boolean {
  return r.midiNotes !== null;
}
