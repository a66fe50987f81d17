// Standard MIDI files (formats 0 and 1) read into notes and controller
// events (controllers, pitch bend, pressure, program changes) at 960 ticks per
// quarter note. Running status, note-ons of velocity 0 as note-offs, and
// notes left hanging at the end of a track (closed there) are handled; files
// with time-code divisions, broken chunks or malformed events are refused
// with a sentence, never read as an empty or made-up part.
import { ticksPerBeat } from "../state/model";

export interface ParsedNote {
  pitch: number;
  startTicks: number;
  durationTicks: number;
  velocity: number;
  channel: number;
}

// A controller event in the bridge's form: "controller" only for "cc"
// (its number) and "polyPressure" (the note); a bend from -8192 to 8191.
export interface ParsedController {
  type: "cc" | "pitchBend" | "channelPressure" | "polyPressure" | "programChange";
  controller?: number;
  value: number;
  ticks: number;
  channel: number;
}

export interface ParsedMidiFile {
  notes: ParsedNote[];
  controllers: ParsedController[];
}

export class MidiFileError extends Error {}

class Reader {
  pos = 0;
  constructor(readonly bytes: Uint8Array, readonly end = bytes.length) {}
  need(n: number): void {
    if (this.pos + n > this.end) throw new MidiFileError("The file ends in the middle of its data.");
  }
  u8(): number {
    this.need(1);
    return this.bytes[this.pos++];
  }
  u16(): number {
    return (this.u8() << 8) | this.u8();
  }
  u32(): number {
    return ((this.u8() << 24) >>> 0) + (this.u8() << 16) + (this.u8() << 8) + this.u8();
  }
  text(n: number): string {
    this.need(n);
    const s = String.fromCharCode(...this.bytes.subarray(this.pos, this.pos + n));
    this.pos += n;
    return s;
  }
  varLen(): number {
    let v = 0;
    for (let i = 0; i < 4; i++) {
      const b = this.u8();
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) return v;
    }
    throw new MidiFileError("The file holds a malformed length.");
  }
}

export function parseMidiFile(data: ArrayBuffer | Uint8Array): ParsedMidiFile {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const r = new Reader(bytes);
  if (bytes.length < 14 || r.text(4) !== "MThd") throw new MidiFileError("This is not a MIDI file.");
  const headerLength = r.u32();
  if (headerLength < 6) throw new MidiFileError("The MIDI file's header is too short.");
  const headerEnd = r.pos + headerLength;
  if (headerEnd > bytes.length) throw new MidiFileError("The MIDI file's header claims more bytes than the file holds.");
  const format = r.u16();
  const trackCount = r.u16();
  const division = r.u16();
  if (format > 1) throw new MidiFileError("Only MIDI files of format 0 and 1 can be imported.");
  if (division & 0x8000) throw new MidiFileError("MIDI files timed in frames per second cannot be imported.");
  if (division === 0) throw new MidiFileError("The MIDI file has no ticks per quarter note.");
  r.pos = headerEnd;
  const scale = ticksPerBeat / division;
  const notes: ParsedNote[] = [];
  const controllers: ParsedController[] = [];
  let tracksRead = 0;
  for (let t = 0; t < trackCount && r.pos < bytes.length; t++) {
    const id = r.text(4);
    const length = r.u32();
    const end = r.pos + length;
    if (end > bytes.length) throw new MidiFileError("A track of the MIDI file is cut short.");
    if (id === "MTrk") {
      // Every track ends with an end-of-track event, so an empty one is broken.
      if (length === 0) throw new MidiFileError("A track of the MIDI file is empty.");
      readTrack(new Reader(bytes, end), r.pos, scale, notes, controllers);
      tracksRead++;
    }
    r.pos = end;
  }
  if (tracksRead === 0) throw new MidiFileError("The MIDI file holds no tracks.");
  notes.sort((a, b) => a.startTicks - b.startTicks || a.pitch - b.pitch);
  // Stable: events of one tick keep the order the file gives them.
  controllers.sort((a, b) => a.ticks - b.ticks);
  return { notes, controllers };
}

function readTrack(r: Reader, start: number, scale: number, notes: ParsedNote[], controllers: ParsedController[]): void {
  r.pos = start;
  let tick = 0;
  let status = 0;
  const open = new Map<number, { start: number; velocity: number }[]>();
  const close = (channel: number, pitch: number, at: number) => {
    const key = channel * 128 + pitch;
    const list = open.get(key);
    const on = list?.shift();
    if (!on) return;
    notes.push({ pitch, channel, velocity: on.velocity, startTicks: Math.round(on.start * scale), durationTicks: Math.max(1, Math.round((at - on.start) * scale)) });
  };
  while (r.pos < r.end) {
    tick += r.varLen();
    let b = r.u8();
    if (b === 0xff) {
      const type = r.u8();
      const len = r.varLen();
      r.need(len);
      r.pos += len;
      if (type === 0x2f) break;
      continue;
    }
    if (b === 0xf0 || b === 0xf7) {
      const len = r.varLen();
      r.need(len);
      r.pos += len;
      continue;
    }
    // A data byte has its top bit clear; one that has it set is a status
    // byte where data belongs, and the event is malformed.
    const data = (): number => {
      const d = r.u8();
      if (d & 0x80) throw new MidiFileError("The MIDI file holds a malformed event: a status byte stands where its data belongs.");
      return d;
    };
    let first: number;
    if (b & 0x80) {
      status = b;
      first = data();
    } else {
      if (!status) throw new MidiFileError("The MIDI file uses running status before any status.");
      first = b;
    }
    b = status;
    const kind = b & 0xf0;
    const channel = b & 0x0f;
    const twoBytes = kind !== 0xc0 && kind !== 0xd0;
    const second = twoBytes ? data() : 0;
    if (kind === 0x90 && second > 0) {
      const key = channel * 128 + first;
      if (!open.has(key)) open.set(key, []);
      open.get(key)!.push({ start: tick, velocity: second });
    } else if (kind === 0x80 || (kind === 0x90 && second === 0)) {
      close(channel, first, tick);
    } else {
      const ticks = Math.round(tick * scale);
      if (kind === 0xb0) controllers.push({ type: "cc", controller: first, value: second, ticks, channel });
      else if (kind === 0xe0) controllers.push({ type: "pitchBend", value: ((second << 7) | first) - 8192, ticks, channel });
      else if (kind === 0xd0) controllers.push({ type: "channelPressure", value: first, ticks, channel });
      else if (kind === 0xa0) controllers.push({ type: "polyPressure", controller: first, value: second, ticks, channel });
      else if (kind === 0xc0) controllers.push({ type: "programChange", value: first, ticks, channel });
    }
  }
  // Notes never released end with the track.
  for (const [key, list] of open) while (list.length) close(Math.floor(key / 128), key % 128, Math.max(tick, list[0].start + 1));
}
