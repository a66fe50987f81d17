// Reading a value typed into a parameter field. Accepted: a plain number
// with an optional unit that fits the parameter ("1k", "1.5 kHz", "-3 dB",
// "250 ms", "0.3 s", "50 %", "4:1"), a decimal comma ("2,5") and a
// typographic minus. Refused with a sentence: anything else, including
// "inf", a lone "-", an empty field, thousands separators ("1,000": is it
// one or a thousand?) and values outside the parameter's range. A refusal
// leaves the parameter as it was.

export interface TypedRange {
  name: string;
  min: number;
  max: number;
  unit?: string;
  step?: number;
}

export type TypedResult = { value: number } | { error: string };

const maxLength = 32;
const numberForm = /^[+-]?(\d+(\.\d*)?|\.\d+)(e[+-]?\d+)?$/i;

// Units each kind of parameter takes, as a factor on the parameter's own unit.
function unitFactors(unit: string): Record<string, number> {
  switch (unit) {
    case "Hz":
      return { "": 1, hz: 1, k: 1000, khz: 1000 };
    case "dB":
      return { "": 1, db: 1 };
    case "ms":
      return { "": 1, ms: 1, s: 1000 };
    case "s":
      return { "": 1, s: 1, ms: 0.001 };
    case "%":
      return { "": 1, "%": 1 };
    case ":1":
      return { "": 1, ":1": 1 };
    default:
      return { "": 1 };
  }
}

const unitWords: Record<string, string> = { Hz: "Hz or kHz", dB: "dB", ms: "ms or s", s: "s or ms", "%": "%", ":1": "a ratio such as 4:1" };

export function formatValue(v: number, unit = "", step = 0): string {
  if (unit === "Hz") return v >= 1000 ? `${trim((v / 1000).toFixed(v >= 10000 ? 1 : 2))} kHz` : `${Math.round(v)} Hz`;
  const decimals = step && step < 1 ? Math.min(3, Math.ceil(-Math.log10(step) - 1e-9)) : 0;
  const text = v.toFixed(decimals).replace(/^-(0\.?0*)$/, "$1");
  if (unit === ":1") return `${text}:1`;
  return unit ? `${text} ${unit}` : text;
}

function trim(s: string): string {
  return s.includes(".") ? s.replace(/0+$/, "").replace(/\.$/, "") : s;
}

function inRangeText(r: TypedRange): string {
  return `${r.name} goes from ${formatValue(r.min, r.unit, r.step)} to ${formatValue(r.max, r.unit, r.step)}.`;
}

export function parseTypedValue(text: string, r: TypedRange): TypedResult {
  if (text.length > maxLength) return { error: `That is too long for a value. Type a number such as ${formatValue(r.min, r.unit, r.step)}.` };
  let s = text.trim().replace(/\u2212/g, "-").replace(/\s+/g, " ");
  if (!s) return { error: `Type a value for ${r.name}.` };
  const factors = unitFactors(r.unit ?? "");
  // The unit: the longest known ending, letters compared in lower case.
  let factor = 1;
  const lower = s.toLowerCase();
  const unitMatch = /[a-z%:][a-z%:0-9]*$/i.exec(s.replace(/ /g, ""));
  if (unitMatch && !/^e[+-]?\d*$/i.test(unitMatch[0]) && !/^\d/.test(unitMatch[0])) {
    const u = unitMatch[0].toLowerCase();
    if (!/\d/.test(s.replace(/ /g, "").slice(0, -u.length))) return { error: `Type a number for ${r.name}, such as ${formatValue(r.min, r.unit, r.step)}.` };
    if (!(u in factors)) {
      return { error: (r.unit ?? "") in unitWords ? `${r.name} takes ${unitWords[r.unit ?? ""]}.` : `${r.name} takes a plain number.` };
    }
    factor = factors[u];
    s = lower.replace(/ /g, "").slice(0, -u.length);
  } else s = s.replace(/ /g, "");
  // A comma is a decimal point only where it cannot be a thousands separator.
  if (s.includes(",")) {
    if (s.includes(".") || (s.match(/,/g) ?? []).length > 1 || /,\d{3}$/.test(s)) return { error: "Type the number without thousands separators, with a point or comma for decimals (1.5 or 1,5)." };
    s = s.replace(",", ".");
  }
  if (!numberForm.test(s)) return { error: `Type a number for ${r.name}, such as ${formatValue(r.min, r.unit, r.step)}.` };
  const n = Number(s) * factor;
  if (!Number.isFinite(n)) return { error: `Type a number for ${r.name}, such as ${formatValue(r.min, r.unit, r.step)}.` };
  // A range's ends are reached however the value was rounded for showing.
  const tolerance = Math.abs(r.max - r.min) * 1e-9;
  if (n < r.min - tolerance || n > r.max + tolerance) return { error: inRangeText(r) };
  let v = Math.min(r.max, Math.max(r.min, n));
  if (r.step && r.step > 0) v = Math.min(r.max, Math.max(r.min, r.min + Math.round((v - r.min) / r.step) * r.step));
  return { value: Number(v.toFixed(6)) };
}
