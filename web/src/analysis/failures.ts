// Renders, measurements and analyses fail in every shape the engine has:
// error objects, plain "error: ..." texts, {success: false, error},
// {error: "text"}. Each becomes one sentence, and callers get the result
// only when it is not a failure.
import { BridgeError, describeError, type BridgeClient } from "../bridge/client";

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

// The failure text inside a result, or null when the result is not a failure.
export function failureOf(result: unknown): string | null {
  if (typeof result === "string") return result.startsWith("error: ") ? result.substring(7) : null;
  const o = obj(result);
  if (!o) return null;
  const e = o.error;
  const inner = obj(e);
  if (inner) return String(inner.message ?? inner.code ?? "The engine reported an error.");
  if (typeof e === "string" && e) return e;
  if (o.success === false || o.ok === false || o.started === false) return "The engine reported a failure without saying why";
  return null;
}

export function sentence(text: string): string {
  const t = text.trim() || "Something went wrong";
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(first) ? first : first + ".";
}

// One sentence for a thrown error or a failure result.
export function failureSentence(e: unknown): string {
  if (e instanceof BridgeError) return sentence(e.message || describeError(e));
  const text = failureOf(e);
  if (text !== null) return sentence(text);
  return sentence(describeError(e));
}

// A call whose every failure shape is thrown as a BridgeError with its text.
export async function callChecked<T = Record<string, unknown>>(bridge: BridgeClient, method: string, params: Record<string, unknown> = {}): Promise<T> {
  const result = await bridge.call<unknown>(method, params);
  const failure = failureOf(result);
  if (failure !== null) throw new BridgeError("FAILED", failure, method, obj(result));
  return result as T;
}

// Numbers of a result that may be missing: what is there is read, and the
// names of what is missing are collected for one sentence.
export class FieldReader {
  readonly missing: string[] = [];
  constructor(private readonly o: Record<string, unknown>) {}

  num(key: string, label = key): number | null {
    const v = this.o[key];
    if (typeof v === "number" && Number.isFinite(v)) return v;
    if (!(key in this.o)) this.missing.push(label);
    return null;
  }

  numbers(key: string, label = key): number[] {
    const v = this.o[key];
    if (!Array.isArray(v)) {
      this.missing.push(label);
      return [];
    }
    return v.map((x) => (typeof x === "number" && Number.isFinite(x) ? x : NaN));
  }

  missingText(): string {
    return this.missing.length ? `The result did not include ${this.missing.join(", ")}.` : "";
  }
}

export function readObject(v: unknown): Record<string, unknown> | null {
  return obj(v);
}

export function fmtDb(v: number | null | undefined, unit = "dB", digits = 1): string {
  return typeof v === "number" && Number.isFinite(v) ? `${v.toFixed(digits)} ${unit}` : "—";
}

export function fmtHz(v: number | null | undefined): string {
  if (typeof v !== "number" || !Number.isFinite(v)) return "—";
  return v >= 1000 ? `${(v / 1000).toFixed(v >= 10000 ? 0 : 1)} kHz` : `${Math.round(v)} Hz`;
}

export function newToken(prefix: string): string {
  return `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}
