// Holds the fake engines to the real one: every reply and push a fake sends
// during the page suites is compared with the shapes recorded from the real
// main window (tests/page/contract/*.json, written by contract_record.py).
//
// A recorded shape:
//   {type: "object" | ["null", "object"] ..., keys: {name: shape}, optional: [names],
//    map: shape (an object keyed by ids), items: shape (array elements), values: [enumeration]}
// A method's entry lists the forms its replies took: {replies: [{form, shape}]},
// form "inline" or "snapshot" (a snapshot reference to the text). An entry
// with `unreachable` names why the recording cannot reach the method; a fake
// reply to it fails unless the entry is also `handDescribed` (its shapes then
// written by hand).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const contractDir = fileURLToPath(new URL("./contract/", import.meta.url));

// Every request may be refused with the bridge error object (the teardown
// refuses them all), so that form needs no recording of its own.
const errorCodes = ["VALIDATION", "INVALID_ARGUMENT", "NOT_FOUND", "UNSUPPORTED", "INVALID_STATE", "ENGINE_BUSY", "SAMPLE_RATE_MISMATCH", "AUDIO_INPUT_UNAVAILABLE", "LOOP_TOO_SHORT", "AUDIO_DEVICE_RECOVERY", "SHUTTING_DOWN", "PAYLOAD_TOO_LARGE", "HYDRATING", "HYDRATION_CANCELLED", "IO", "PLUGIN_ERROR", "UNKNOWN"];
const bridgeError = { type: "object", keys: { error: { type: "object", keys: { code: { type: "string", values: errorCodes }, message: { type: "string" } } } } };

// Results whose text reaches this many bytes are answered as snapshot
// references by any method.
const snapshotThresholdBytes = 15361;

const types = ["null", "boolean", "number", "string", "array", "object"];

export function jsonType(v) {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v === "object" ? "object" : typeof v;
}

export const isSnapshotRef = (v) => jsonType(v) === "object" && typeof v.resourcePath === "string" && typeof v.sequence === "number" && Object.keys(v).every((k) => ["resourcePath", "byteSize", "sequence"].includes(k));

const typesOf = (shape) => (Array.isArray(shape.type) ? shape.type : [shape.type]);

// What is wrong with a shape as written in a fixture, or "".
export function shapeFault(shape, path = "") {
  if (jsonType(shape) !== "object") return `${path || "shape"} is not a shape object`;
  const t = typesOf(shape);
  if (!t.length || !t.every((x) => types.includes(x))) return `${path || "shape"} has no JSON type`;
  for (const k of Object.keys(shape)) if (!["type", "keys", "optional", "map", "items", "values"].includes(k)) return `${path || "shape"} has an unknown member "${k}"`;
  if (shape.keys !== undefined) {
    if (jsonType(shape.keys) !== "object") return `${path}.keys is not an object`;
    for (const [k, s] of Object.entries(shape.keys)) {
      const f = shapeFault(s, `${path}.${k}`);
      if (f) return f;
    }
  }
  if (shape.optional !== undefined && (!Array.isArray(shape.optional) || shape.optional.some((k) => !(k in (shape.keys ?? {}))))) return `${path || "shape"}.optional names keys it does not have`;
  if (shape.values !== undefined && !Array.isArray(shape.values)) return `${path || "shape"}.values is not a list`;
  for (const inner of ["map", "items"]) if (shape[inner] !== undefined) {
    const f = shapeFault(shape[inner], `${path}${inner === "items" ? "[]" : "{}"}`);
    if (f) return f;
  }
  return "";
}

// The differences between a value and a shape, one text each.
export function mismatches(value, shape, path = "", out = []) {
  const t = jsonType(value);
  const allowed = typesOf(shape);
  if (!allowed.includes(t)) {
    out.push(`${path || "(value)"} is ${t}; the engine sends ${allowed.join(" or ")}`);
    return out;
  }
  if (shape.values && (t === "string" || t === "number" || t === "boolean") && !shape.values.includes(value)) out.push(`${path || "(value)"} is ${JSON.stringify(value)}; the engine sends one of ${JSON.stringify(shape.values)}`);
  if (t === "array" && shape.items) value.forEach((v, i) => i < 50 && mismatches(v, shape.items, `${path}[${i}]`, out));
  if (t === "object") {
    if (shape.map) {
      for (const [k, v] of Object.entries(value)) mismatches(v, shape.map, `${path}{${k}}`, out);
    } else if (shape.keys) {
      const optional = new Set(shape.optional ?? []);
      for (const k of Object.keys(shape.keys)) if (!(k in value) && !optional.has(k)) out.push(`${path ? path + "." : ""}${k} is missing`);
      for (const [k, v] of Object.entries(value)) {
        const p = path ? `${path}.${k}` : k;
        if (!(k in shape.keys)) out.push(`${p} is a key the engine never sends`);
        else mismatches(v, shape.keys[k], p, out);
      }
    }
  }
  return out;
}

function domainOf(method) {
  const cut = method.indexOf(".");
  return cut > 0 ? method.slice(0, cut) : "app";
}

export class ContractChecker {
  constructor(dir = contractDir) {
    this.dir = dir;
    this.files = new Map(); // file name -> parsed JSON or {fault}
    this.violations = [];
  }

  fixture(file) {
    if (!this.files.has(file)) {
      let parsed;
      try {
        parsed = JSON.parse(readFileSync(join(this.dir, file), "utf8"));
        if (jsonType(parsed) !== "object") parsed = { fault: `${file} is not a JSON object` };
      } catch (e) {
        parsed = { fault: e.code === "ENOENT" ? `${file} is missing` : `${file} is not readable JSON (${e.message})` };
      }
      this.files.set(file, parsed);
    }
    return this.files.get(file);
  }

  // The recorded entry of a method or push, or {fault}.
  entry(kind, name) {
    const file = kind === "methods" ? `${domainOf(name)}.json` : "pushes.json";
    const f = this.fixture(file);
    if (f.fault) return { fault: f.fault };
    const e = f[kind]?.[name];
    if (e === undefined) return { fault: `no recording of the engine's ${kind === "methods" ? "reply" : "push"} in ${file}` };
    if (jsonType(e) !== "object") return { fault: `the entry in ${file} is not an object` };
    if (e.unreachable !== undefined && !e.handDescribed) return { fault: `the recording cannot reach it (${e.unreachable}), so a fake answer to it is a fiction` };
    const list = kind === "methods" ? e.replies : e.shapes;
    if (!Array.isArray(list) || !list.length) return { fault: `the entry in ${file} lists no shapes` };
    for (const v of list) {
      if (jsonType(v) !== "object" || !["inline", "snapshot"].includes(v.form)) return { fault: `the entry in ${file} has a shape without its form` };
      const f2 = shapeFault(v.shape);
      if (f2) return { fault: `the entry in ${file} is malformed: ${f2}` };
    }
    return { variants: list };
  }

  // Checks one value against an entry's forms; answers the faults of the
  // closest form, or [] when one fits.
  against(variants, form, value, byteSize) {
    let best = null;
    const candidates = [...variants];
    // The bridge error object, in each form the method answers.
    for (const f of new Set(["inline", ...variants.map((v) => v.form)])) candidates.push({ form: f, shape: bridgeError });
    for (const v of candidates) {
      const formFits = v.form === form || (form === "snapshot" && byteSize >= snapshotThresholdBytes);
      const faults = mismatches(value, v.shape);
      if (!formFits) faults.unshift(`answered ${form}; the engine answers it ${v.form === "snapshot" ? "as a snapshot reference" : "inline"}`);
      if (!faults.length) return [];
      // The closest form: one of the value's own JSON type first, then the fewest differences.
      const refusal = v.shape === bridgeError && !(jsonType(value) === "object" && "error" in value);
      const score = faults.length + (typesOf(v.shape).includes(jsonType(value)) ? 0 : 1000) + (refusal ? 500 : 0);
      if (!best || score < best.score) best = Object.assign(faults, { score });
    }
    return best;
  }

  // Methods and pushes whose fake answers still differ from the engine's,
  // each with what differs (contract/known-fictions.json): they are not
  // checked until their fakes are mended.
  known(name) {
    if (this.fictions === undefined) {
      try {
        this.fictions = JSON.parse(readFileSync(join(this.dir, "known-fictions.json"), "utf8"));
      } catch {
        this.fictions = {};
      }
    }
    return Object.hasOwn(this.fictions, name);
  }

  note(name, faults) {
    if (faults.length && this.known(name)) return;
    for (const f of faults.slice(0, 8)) this.violations.push(`${name}: ${f}`);
  }

  // A reply text the fake sent for `method`; `read(path)` gives a snapshot's text.
  reply(method, text, read) {
    if (typeof method !== "string" || !method) return;
    const e = this.entry("methods", method);
    if (e.fault) return this.note(method, [e.fault]);
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      envelope = undefined;
    }
    if (jsonType(envelope) !== "object" || !("result" in envelope) || !("id" in envelope)) return this.note(method, [`the reply ${JSON.stringify(String(text).slice(0, 80))} is not the engine's {id, result} envelope`]);
    const value = this.resolve(method, envelope.result, read);
    if (value === undefined) return;
    this.note(method, this.against(e.variants, value.form, value.value, value.byteSize));
  }

  // A push the fake sent to a page.
  push(event, data, read) {
    const e = this.entry("pushes", event);
    if (e.fault) return this.note(`push ${event}`, [e.fault]);
    const value = this.resolve(`push ${event}`, data, read);
    if (value === undefined) return;
    this.note(`push ${event}`, this.against(e.variants, value.form, value.value, value.byteSize));
  }

  resolve(name, result, read) {
    if (!isSnapshotRef(result)) return { form: "inline", value: result, byteSize: 0 };
    const text = read(result.resourcePath);
    if (text === undefined) {
      this.note(name, [`the snapshot ${result.resourcePath} is not served`]);
      return undefined;
    }
    try {
      return { form: "snapshot", value: JSON.parse(text), byteSize: Buffer.byteLength(text) };
    } catch {
      this.note(name, [`the snapshot ${result.resourcePath} is not JSON`]);
      return undefined;
    }
  }

  take() {
    const v = [...new Set(this.violations)];
    this.violations = [];
    return v;
  }
}
