// The checker that holds the fake engines to the real one, on the recorded
// fixtures and on small fixtures of its own.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ContractChecker } from "./contractCheck.mjs";

const reply = (result) => JSON.stringify({ id: "p1", result });

function folder(files) {
  const dir = mkdtempSync(join(tmpdir(), "tv-contract-check-"));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), typeof text === "string" ? text : JSON.stringify(text));
  return dir;
}

// One method answered inline with {open: boolean, trackId?: string}, one always as a snapshot.
const small = {
  "midiEditor.json": {
    methods: {
      "midiEditor.getWindowState": { replies: [{ form: "inline", shape: { type: "object", keys: { open: { type: "boolean" }, trackId: { type: "string" } }, optional: ["trackId"] } }] },
      "midiEditor.later": { unreachable: "needs a window", replies: [] },
    },
  },
  "tracks.json": { methods: { "tracks.getAll": { replies: [{ form: "snapshot", shape: { type: "array", items: { type: "object", keys: { id: { type: "number" }, type: { type: "string", values: ["audio", "midi"] } } } } }] } } },
};

describe("the recorded fixtures", () => {
  it("refuse the flat scan status the fake engine once answered, and take the engine's nested one", () => {
    const checker = new ContractChecker();
    checker.reply("plugins.getScanStatus", reply({ scanning: true, cancellable: true, pluginName: "Gain", current: 1, total: 3 }), () => undefined);
    const flat = checker.take();
    assert.ok(flat.includes("plugins.getScanStatus: pluginName is a key the engine never sends"), flat.join("\n"));
    checker.reply("plugins.getScanStatus", reply({ scanning: true, cancellable: true, progress: { pluginName: "Gain", current: 1, total: 3 } }), () => undefined);
    checker.reply("plugins.getScanStatus", reply({ scanning: false, cancellable: false }), () => undefined);
    assert.deepEqual(checker.take(), []);
  });

  it("refuse a failed creation's attempts as a count, as the fake engine once sent them, and take the engine's list of loads", () => {
    const checker = new ContractChecker();
    const failed = (attempts) => ({ insertId: "i1", status: "failed", pluginType: "VST3-Crash", message: "Could not load Crash.", failureKind: "plugin", pluginName: "Crash", requestedPluginId: "VST3-Crash", attempts });
    checker.push("insertCreationFailed", failed(2), () => undefined);
    assert.deepEqual(checker.take(), ["push insertCreationFailed: attempts is number; the engine sends null or array"]);
    checker.push("insertCreationFailed", failed(["VST3: Crash crashed while loading"]), () => undefined);
    checker.push("insertCreationFailed", failed(null), () => undefined);
    assert.deepEqual(checker.take(), []);
  });
});

describe("the checker", () => {
  const snapshots = new Map([["s/1.json", JSON.stringify([{ id: 1, type: "audio" }])], ["s/2.json", JSON.stringify([{ id: "1", type: "bus" }])]]);
  const read = (path) => snapshots.get(path);
  const ref = (n) => ({ resourcePath: `s/${n}.json`, byteSize: 10, sequence: n });
  const cases = [
    ["an inline answer of the recorded shape", "midiEditor.getWindowState", reply({ open: true, trackId: "5" }), []],
    ["an optional key left out", "midiEditor.getWindowState", reply({ open: false }), []],
    ["the bridge error any request may get", "midiEditor.getWindowState", reply({ error: { code: "SHUTTING_DOWN", message: "The application is shutting down." } }), []],
    ["a key of the wrong type", "midiEditor.getWindowState", reply({ open: "no" }), ["midiEditor.getWindowState: open is string; the engine sends boolean"]],
    ["a required key missing", "midiEditor.getWindowState", reply({}), ["midiEditor.getWindowState: open is missing"]],
    ["a plain text outside the envelope", "midiEditor.getWindowState", "error: unknown method: midiEditor.getWindowState", ['midiEditor.getWindowState: the reply "error: unknown method: midiEditor.getWindowState" is not the engine\'s {id, result} envelope']],
    ["a snapshot where it is one", "tracks.getAll", reply(ref(1)), []],
    ["inline where the engine answers a snapshot", "tracks.getAll", reply([{ id: 1, type: "audio" }]), ["tracks.getAll: answered inline; the engine answers it as a snapshot reference"]],
    ["an element of another type and an unknown enumeration value", "tracks.getAll", reply(ref(2)), ["tracks.getAll: [0].id is string; the engine sends number", 'tracks.getAll: [0].type is "bus"; the engine sends one of ["audio","midi"]']],
    ["a method with no recording", "midiEditor.unknown", reply(true), ["midiEditor.unknown: no recording of the engine's reply in midiEditor.json"]],
    ["a method the recording cannot reach", "midiEditor.later", reply(true), ["midiEditor.later: the recording cannot reach it (needs a window), so a fake answer to it is a fiction"]],
    ["a missing fixture file", "markers.getAll", reply(ref(1)), ["markers.getAll: markers.json is missing"]],
  ];
  for (const [what, method, text, expected] of cases)
    it(what, () => {
      const checker = new ContractChecker(folder(small));
      checker.reply(method, text, read);
      assert.deepEqual(checker.take(), expected);
    });

  it("names the method when its fixture is malformed", () => {
    const dir = folder({
      "regions.json": "{ not json",
      "markers.json": { methods: { "markers.getAll": { replies: [{ form: "inline", shape: { type: "object", keys: { id: { kind: "text" } } } }] }, "markers.add": { replies: "none" } } },
    });
    const checker = new ContractChecker(dir);
    for (const method of ["regions.getAll", "markers.getAll", "markers.add"]) checker.reply(method, reply({}), read);
    const found = checker.take();
    assert.equal(found.length, 3, found.join("\n"));
    assert.match(found[0], /^regions\.getAll: regions\.json is not readable JSON/);
    assert.match(found[1], /^markers\.getAll: the entry in markers\.json is malformed: \.id has no JSON type/);
    assert.match(found[2], /^markers\.add: the entry in markers\.json lists no shapes/);
  });

  it("checks pushes, snapshot references included", () => {
    const dir = folder({ "pushes.json": { pushes: { trackList: { shapes: [{ form: "snapshot", shape: { type: "array", items: { type: "object", keys: { id: { type: "number" }, type: { type: "string" } } } } }] } } } });
    const checker = new ContractChecker(dir);
    checker.push("trackList", ref(1), read);
    checker.push("trackList", [{ id: 1, type: "audio" }], read);
    checker.push("regionList", ref(1), read);
    assert.deepEqual(checker.take(), ["push trackList: answered inline; the engine answers it as a snapshot reference", "push regionList: no recording of the engine's push in pushes.json"]);
  });
});
