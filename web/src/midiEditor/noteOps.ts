// Note edits shared by the MIDI editor, its tools and the main page: the
// operations of the event-operations tool, and the check of an edit request
// that a window sends before the main page carries it out.

import { noteExtras, type NotePerformance } from "../regions/regionModel";

export interface Note {
  id: string;
  pitch: number;
  startTicks: number;
  durationTicks: number;
  velocity: number;
  channel: number;
  // Present only when set, as the engine sends them; every edit keeps them.
  muted?: true;
  performance?: NotePerformance;
}

export interface Controller {
  id: string;
  type: string;
  controller?: number;
  value: number;
  ticks: number;
  channel: number;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));

// Why a note sent for storing cannot be stored, or null when it can.
export function noteProblem(v: unknown): string | null {
  const o = obj(v);
  if (!o) return "A note came without its pitch, start and length.";
  const inRange = (x: unknown, lo: number, hi: number, fallback: number) => {
    const n = x === undefined ? fallback : x;
    return finite(n) && n >= lo && n <= hi;
  };
  if (!finite(o.pitch) || o.pitch < 0 || o.pitch > 127) return "A note's pitch must be from 0 to 127.";
  if (!finite(o.startTicks) || o.startTicks < 0) return "A note cannot start before the region's content.";
  if (!inRange(o.durationTicks, 1, Number.MAX_SAFE_INTEGER, 960)) return "A note must last at least one tick.";
  if (!inRange(o.velocity, 0, 127, 100)) return "A note's velocity must be from 0 to 127.";
  if (!inRange(o.channel, 0, 15, 0)) return "A note's channel must be from 0 to 15.";
  return null;
}

export function readNoteStrict(v: unknown): Note | null {
  if (noteProblem(v)) return null;
  const o = v as Record<string, number | string | undefined>;
  const num = (x: unknown, fallback: number) => Math.round(x === undefined ? fallback : (x as number));
  return { id: typeof o.id === "string" ? o.id : "", pitch: num(o.pitch, 60), startTicks: num(o.startTicks, 0), durationTicks: Math.max(1, num(o.durationTicks, 960)), velocity: num(o.velocity, 100), channel: num(o.channel, 0), ...noteExtras(v as Record<string, unknown>) };
}

export function readNotes(v: unknown): Note[] | null {
  if (!Array.isArray(v)) return null;
  const out: Note[] = [];
  for (const x of v) {
    const n = readNoteStrict(x);
    if (!n) return null;
    out.push(n);
  }
  return out;
}

const controllerTypes = new Set(["cc", "pitchBend", "channelPressure", "polyPressure", "programChange"]);

export function readControllers(v: unknown): Controller[] | null {
  if (!Array.isArray(v)) return null;
  const out: Controller[] = [];
  for (const x of v) {
    const o = obj(x);
    if (!o || typeof o.type !== "string" || !controllerTypes.has(o.type) || !finite(o.value) || !finite(o.ticks) || o.ticks < 0) return null;
    const c: Controller = { id: typeof o.id === "string" ? o.id : "", type: o.type, value: Math.round(o.value), ticks: Math.round(o.ticks), channel: finite(o.channel) ? clamp(Math.round(o.channel), 0, 15) : 0 };
    if (o.type === "cc" || o.type === "polyPressure") {
      if (!finite(o.controller) || o.controller < 0 || o.controller > 127) return null;
      c.controller = Math.round(o.controller);
    }
    c.value = o.type === "pitchBend" ? clamp(c.value, -8192, 8191) : clamp(c.value, 0, 127);
    out.push(c);
  }
  return out;
}

// What a window may ask the main page to do with a region's MIDI content.
export type EditRequest =
  | { op: "upsert" | "append" | "replace"; regionId: string; midiNotes: Note[]; label: string; requestId: string }
  | { op: "delete"; regionId: string; noteKeys: { id: string }[]; label: string; requestId: string }
  // Either the whole list, or events to place among those the region holds
  // when the edit is carried out (`add`): a lane drawn faster than the
  // window hears back must not lose its earlier points.
  | { op: "controllers"; regionId: string; midiControllers: Controller[]; add?: Controller[]; label: string; requestId: string }
  | { op: "preview"; regionId: string; midiNotes: Note[]; requestId: string }
  | { op: "clearPreview"; regionId: string; requestId: string }
  | { op: "realTime"; regionId: string; realTimeProperties: Record<string, unknown>; requestId: string }
  | { op: "selection"; regionId: string; noteIds: string[]; requestId: string };

// The request as sent, or null when it is not one the page knows: such a
// request is ignored rather than half carried out.
export function readEditRequest(v: unknown): EditRequest | null {
  const o = obj(v);
  if (!o || typeof o.op !== "string" || typeof o.regionId !== "string" || !o.regionId) return null;
  const regionId = o.regionId;
  const label = typeof o.label === "string" && o.label ? o.label.slice(0, 80) : "Edit notes";
  const requestId = typeof o.requestId === "string" ? o.requestId : "";
  switch (o.op) {
    case "upsert":
    case "append":
    case "replace": {
      // Replacing every note needs the whole list: a missing one would empty the region.
      const midiNotes = readNotes(o.midiNotes);
      return midiNotes ? { op: o.op, regionId, midiNotes, label, requestId } : null;
    }
    case "delete": {
      if (!Array.isArray(o.noteIds) || !o.noteIds.every((x) => typeof x === "string" && x)) return null;
      return { op: "delete", regionId, noteKeys: (o.noteIds as string[]).map((id) => ({ id })), label, requestId };
    }
    case "controllers": {
      if (o.addControllers !== undefined) {
        const add = readControllers(o.addControllers);
        return add ? { op: "controllers", regionId, midiControllers: [], add, label, requestId } : null;
      }
      const midiControllers = readControllers(o.midiControllers);
      return midiControllers ? { op: "controllers", regionId, midiControllers, label, requestId } : null;
    }
    case "preview": {
      const midiNotes = readNotes(o.midiNotes);
      return midiNotes ? { op: "preview", regionId, midiNotes, requestId } : null;
    }
    case "clearPreview":
      return { op: "clearPreview", regionId, requestId };
    case "realTime": {
      const p = obj(o.realTimeProperties);
      return p ? { op: "realTime", regionId, realTimeProperties: p, requestId } : null;
    }
    case "selection":
      return Array.isArray(o.noteIds) && o.noteIds.every((x) => typeof x === "string") ? { op: "selection", regionId, noteIds: o.noteIds as string[], requestId } : null;
  }
  return null;
}

// Why a request a window sent cannot be carried out: the first note that
// cannot be stored, or a request of a kind the page does not know.
export function editRequestProblem(v: unknown): string {
  const o = obj(v);
  if (o && Array.isArray(o.midiNotes)) {
    for (const n of o.midiNotes) {
      const problem = noteProblem(n);
      if (problem) return problem + " Nothing was changed.";
    }
  }
  return "The editor asked for a change this page does not know. Nothing was changed.";
}

// The events `added` placed among those a region holds: one at the very
// place of a held event of the same kind and channel takes over its value
// (and keeps its id), since two values at one place would play in no
// certain order; the rest are added.
export function placeControllers(held: Controller[], added: Controller[]): Controller[] {
  const out = held.map((c) => ({ ...c }));
  const kindOf = (c: Controller) => `${c.type}:${c.controller ?? ""}:${c.channel}:${c.ticks}`;
  for (const c of added) {
    const same = out.find((x) => kindOf(x) === kindOf(c));
    if (same) same.value = c.value;
    else out.push({ ...c });
  }
  return out;
}

// The part of a region's content its notes may start in, in the region's own
// ticks: what the region plays (one pass when it loops).
export interface NoteRange {
  from: number;
  to: number;
}

export interface RegionSpan {
  startTicks: number;
  endTicks: number;
  offsetTicks: number;
  loopEnabled: boolean;
  loopLengthTicks: number;
}

export function noteRangeOf(r: RegionSpan): NoteRange {
  if (r.loopEnabled && r.loopLengthTicks > 0) return { from: 0, to: Math.round(r.loopLengthTicks) };
  const from = Math.max(0, Math.round(r.offsetTicks));
  return { from, to: from + Math.max(0, Math.round(r.endTicks - r.startTicks)) };
}

// A note placed (new, or moved) outside the region's range: the sentence that
// says where notes go, or null when every placed note lies inside. Notes that
// keep the start they have (a trimmed region hides some) are not placed.
export function placementProblem(notes: Note[], existing: Note[], r: RegionSpan, bars: (absoluteTicks: number) => string): string | null {
  const range = noteRangeOf(r);
  const kept = new Map(existing.map((n) => [n.id, n.startTicks]));
  const placed = notes.filter((n) => !n.id || kept.get(n.id) !== n.startTicks);
  if (placed.every((n) => n.startTicks >= range.from && n.startTicks < range.to)) return null;
  const origin = r.startTicks - r.offsetTicks;
  return `Notes go inside the region, from ${bars(origin + range.from)} up to ${bars(origin + range.to)}. Nothing was changed.`;
}

export interface QuantizeOptions {
  gridTicks: number;
  strength: number; // 0..1
  swing: number; // 0..1: every second grid step moves later by up to half a step
  // Where the notes' tick 0 lies in the song: the grid is the song's (the
  // lines the roll draws), which a region starting between them does not share.
  originTicks?: number;
  // The length of the song's bar: the grid starts again at each bar line.
  barTicks?: number;
}

// The step of a grid nearest a song tick (or the one before or after it, by
// `to`), and its number in its bar. The grid is counted from each bar line:
// in 7/8 a bar holds three and a half quarters, so a quarter grid counted
// from the song's start would put every other bar's notes half a beat off
// its beats. A bar's last step may be shorter; the next bar line ends it.
export function gridStep(at: number, gridTicks: number, barTicks = 0, to: (x: number) => number = Math.round): { ticks: number; index: number } {
  const grid = Math.max(1, gridTicks);
  if (!(barTicks > 0) || barTicks % grid === 0) {
    const index = to(at / grid);
    return { ticks: index * grid, index };
  }
  const barStart = Math.floor(at / barTicks) * barTicks;
  const inBar = at - barStart;
  const before = Math.floor(inBar / grid) * grid;
  const after = Math.min(before + grid, barTicks);
  // Which of the two steps `to` picks, measured on the step between them.
  const picked = inBar === before ? before : to((inBar - before) / (after - before)) >= 1 ? after : before;
  return picked >= barTicks ? { ticks: barStart + barTicks, index: 0 } : { ticks: barStart + picked, index: Math.round(picked / grid) };
}

export function quantizeNotes(notes: Note[], q: QuantizeOptions): Note[] {
  const grid = Math.max(1, Math.round(q.gridTicks));
  const origin = q.originTicks ?? 0;
  return notes.map((n) => {
    const at = n.startTicks + origin;
    const step = gridStep(at, grid, q.barTicks);
    const target = step.ticks + (step.index % 2 === 1 ? Math.round((grid / 2) * clamp(q.swing, 0, 1)) : 0);
    const start = Math.max(0, Math.round(at + (target - at) * clamp(q.strength, 0, 1)));
    return { ...n, startTicks: Math.round(start - origin) };
  });
}

export function transposeNotes(notes: Note[], semitones: number): Note[] {
  return notes.map((n) => ({ ...n, pitch: clamp(n.pitch + Math.round(semitones), 0, 127) }));
}

export function scaleVelocity(notes: Note[], add: number, scale: number): Note[] {
  return notes.map((n) => ({ ...n, velocity: clamp(Math.round(n.velocity * scale + add), 1, 127) }));
}

// A random source the caller gives, so that a preview and its apply match.
export function humaniseNotes(notes: Note[], ticks: number, velocity: number, random: () => number): Note[] {
  return notes.map((n) => ({
    ...n,
    startTicks: Math.max(0, Math.round(n.startTicks + (random() * 2 - 1) * ticks)),
    velocity: clamp(Math.round(n.velocity + (random() * 2 - 1) * velocity), 1, 127),
  }));
}

// Each note lasts until the next one starts (notes of one start share it).
export function legatoNotes(notes: Note[]): Note[] {
  const starts = [...new Set(notes.map((n) => n.startTicks))].sort((a, b) => a - b);
  return notes.map((n) => {
    const next = starts.find((s) => s > n.startTicks);
    return next === undefined ? n : { ...n, durationTicks: next - n.startTicks };
  });
}

export function setLengths(notes: Note[], ticks: number, scale: number): Note[] {
  return notes.map((n) => ({ ...n, durationTicks: Math.max(1, Math.round(ticks > 0 ? ticks : n.durationTicks * scale)) }));
}

// A small seeded source (mulberry32) for repeatable humanising.
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const noteNamesSharp = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"];
export const noteNamesFlat = ["C", "D♭", "D", "E♭", "E", "F", "G♭", "G", "A♭", "A", "B♭", "B"];

export function noteName(pitch: number, flats = false, transpose = 0): string {
  const p = pitch + transpose;
  return (flats ? noteNamesFlat : noteNamesSharp)[((p % 12) + 12) % 12] + String(Math.floor(p / 12) - 1);
}

// General MIDI drum names for the drum view.
export const drumNames: Record<number, string> = {
  35: "Acoustic Bass Drum", 36: "Bass Drum", 37: "Side Stick", 38: "Snare", 39: "Hand Clap", 40: "Electric Snare", 41: "Low Floor Tom",
  42: "Closed Hi-Hat", 43: "High Floor Tom", 44: "Pedal Hi-Hat", 45: "Low Tom", 46: "Open Hi-Hat", 47: "Low-Mid Tom", 48: "Hi-Mid Tom",
  49: "Crash Cymbal", 50: "High Tom", 51: "Ride Cymbal", 52: "Chinese Cymbal", 53: "Ride Bell", 54: "Tambourine", 55: "Splash Cymbal",
  56: "Cowbell", 57: "Crash Cymbal 2", 58: "Vibraslap", 59: "Ride Cymbal 2", 60: "Hi Bongo", 61: "Low Bongo", 62: "Mute Hi Conga",
  63: "Open Hi Conga", 64: "Low Conga", 65: "High Timbale", 66: "Low Timbale", 67: "High Agogo", 68: "Low Agogo", 69: "Cabasa",
  70: "Maracas", 71: "Short Whistle", 72: "Long Whistle", 73: "Short Guiro", 74: "Long Guiro", 75: "Claves", 76: "Hi Wood Block",
  77: "Low Wood Block", 78: "Mute Cuica", 79: "Open Cuica", 80: "Mute Triangle", 81: "Open Triangle",
};

// The notes as the region's real-time properties play them, or null when they change nothing.
export function realTimeNotes(notes: Note[], props: Record<string, unknown>): Note[] | null {
  const transpose = Number(props.transpose) || 0;
  const velocity = Number(props.velocity) || 0;
  const grid = Number(props.quantizeTicks) || 0;
  if (!transpose && !velocity && grid <= 0) return null;
  let out = transposeNotes(notes, transpose);
  if (velocity) out = scaleVelocity(out, velocity, 1);
  if (grid > 0) out = quantizeNotes(out, { gridTicks: grid, strength: 1, swing: 0 });
  return out;
}

export function newNoteId(): string {
  let s = "";
  for (let i = 0; i < 16; i++) s += Math.floor(Math.random() * 16).toString(16);
  return s;
}
