// Positions and lengths as a musician reads them: "bar|beat|tick" for a place
// on the timeline (counted from 1|1|0) and "bars|beats|ticks" for a length
// (counted from 0|0|0), in the session's time signature. Ticks are the
// engine's 960 to the quarter note; a beat is the signature's note value.
import { ticksPerBeat } from "../state/model";

export interface Signature {
  numerator: number;
  denominator: number;
}

function beatTicksOf(sig: Signature): number {
  return (ticksPerBeat * 4) / Math.max(1, sig.denominator);
}

function split(ticks: number, sig: Signature): [number, number, number] {
  const beat = beatTicksOf(sig);
  const bar = beat * Math.max(1, sig.numerator);
  const t = Math.max(0, Math.round(ticks));
  const bars = Math.floor(t / bar);
  const beats = Math.floor((t - bars * bar) / beat);
  return [bars, beats, t - bars * bar - beats * beat];
}

export function formatPosition(ticks: number, sig: Signature): string {
  const [bars, beats, rest] = split(ticks, sig);
  return `${bars + 1}|${beats + 1}|${rest}`;
}

export function formatLength(ticks: number, sig: Signature): string {
  return split(ticks, sig).join("|");
}

export type Parsed = { ok: true; ticks: number } | { ok: false; error: string };

// Up to three whole numbers separated by "|", ".", ":" or spaces; the parts
// left out are the first beat and tick. Each part may run past its bar or
// beat ("1|9|0" is bar 3 in 4/4), as typing a number of beats is common.
function parts(text: string): number[] | null {
  const t = text.trim();
  if (!t || t.length > 40) return null;
  const list = t.split(/\s*[|.:]\s*|\s+/);
  if (list.length > 3 || list.some((p) => !/^\d{1,9}$/.test(p))) return null;
  return list.map(Number);
}

export function parsePosition(text: string, sig: Signature): Parsed {
  const p = parts(text);
  if (!p || p[0] < 1 || (p.length > 1 && p[1] < 1))
    return { ok: false, error: "Write a position as bar|beat|tick, counted from 1|1|0 (for example 5|2|480)." };
  const [bar, beat = 1, tick = 0] = p;
  const beatTicks = beatTicksOf(sig);
  return { ok: true, ticks: (bar - 1) * beatTicks * Math.max(1, sig.numerator) + (beat - 1) * beatTicks + tick };
}

export function parseLength(text: string, sig: Signature): Parsed {
  const p = parts(text);
  if (!p) return { ok: false, error: "Write a length as bars|beats|ticks (for example 2|0|0 for two bars)." };
  const [bars, beats = 0, tick = 0] = p;
  const beatTicks = beatTicksOf(sig);
  return { ok: true, ticks: bars * beatTicks * Math.max(1, sig.numerator) + beats * beatTicks + tick };
}
