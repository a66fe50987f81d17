// The fake engine answers as the engine does: each region, clip and marker
// method the page uses is called once through the end-to-end bridge driver
// (the real main window) and once on the fake, and both replies must have the
// same form (inline or snapshot reference) and the same keys. Automation
// replies are compared by the parts the page reads, refusals word for word.
import { it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { RegionsFakeEngine } from "./fakeRegions.mjs";

const driverPath = process.env.TARNVELLE_BRIDGE_DRIVER;

function wav(path, seconds) {
  const frames = Math.round(44100 * seconds);
  const data = Buffer.alloc(frames * 2, 0x10);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(44100, 24);
  header.writeUInt32LE(88200, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

// The shape of a value: its keys, recursively for objects and the first element of arrays.
function shape(v) {
  if (Array.isArray(v)) return v.length ? [shape(v[0])] : [];
  if (v && typeof v === "object") return Object.fromEntries(Object.keys(v).sort().map((k) => [k, shape(v[k])]));
  return typeof v;
}

const isRef = (v) => v && typeof v === "object" && typeof v.resourcePath === "string" && typeof v.sequence === "number";

class Driver {
  constructor(executable, env) {
    this.child = spawn("xvfb-run", ["-a", executable], { env, stdio: ["pipe", "pipe", "ignore"] });
    this.waiting = [];
    this.lines = [];
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      if (!line.startsWith("{")) return;
      this.lines.push(JSON.parse(line));
      for (const w of this.waiting.splice(0)) w();
    });
    this.counter = 0;
  }

  send(obj) {
    this.child.stdin.write(JSON.stringify(obj) + "\n");
  }

  async call(method, params) {
    const id = String(++this.counter);
    this.send({ method, id, params });
    for (;;) {
      const i = this.lines.findIndex((l) => l.kind === "reply" && l.reply?.id === id);
      if (i >= 0) {
        const line = this.lines.splice(i, 1)[0];
        return { form: isRef(line.reply.result) ? "snapshot" : "inline", value: isRef(line.reply.result) ? line.resource : line.reply.result };
      }
      await new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`no reply to ${method}`)), 60000);
        this.waiting.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }

  close() {
    this.child.stdin.end();
  }
}

async function fakeCall(engine, method, params) {
  const reply = JSON.parse(await engine.handle(JSON.stringify({ method, id: "1", params })));
  const r = reply.result;
  return isRef(r) ? { form: "snapshot", value: JSON.parse(engine.snapshotText(r.resourcePath)) } : { form: "inline", value: r };
}

it("answers the page's region, clip and marker methods in the engine's forms", { skip: !driverPath && "no bridge driver given" }, async () => {
  const home = mkdtempSync(join(tmpdir(), "tv-contract-"));
  const file = join(home, "tone.wav");
  wav(file, 4);
  const driver = new Driver(driverPath, { ...process.env, HOME: home, TMPDIR: home });
  const engine = new RegionsFakeEngine();
  engine.audioFiles.set(file, { durationSec: 4, sampleRate: 44100, channels: 1 });
  try {
    driver.send({ driver: "newEdit" });
    const real = await driver.call("tracks.create", { type: "audio" });
    const fake = await fakeCall(engine, "tracks.create", { type: "audio" });
    const ids = { real: String(real.value.id), fake: String(fake.value.id) };
    const steps = [
      ["clips.import", { filePath: file, clipId: "c1" }],
      ["regions.create", { trackId: "$track", regionId: "r1", clipId: "c1", startTicks: 0, endTicks: 3840 }],
      ["regions.getAll", {}],
      ["regions.move", { regionId: "r1", startTicks: 960, endTicks: 4800 }],
      ["regions.setFade", { regionId: "r1", fadeInMs: 100, fadeOutMs: 50 }],
      ["regions.setGain", { regionId: "r1", gainDb: -3 }],
      ["regions.setColor", { regionId: "r1", color: "22c55e" }],
      ["regions.setMute", { regionId: "r1", muted: true }],
      ["regions.split", { regionId: "r1", splitTicks: 1920, rightId: "r2" }],
      ["regions.moveBatch", { moves: [{ regionId: "r2", startTicks: 1920, endTicks: 4000 }] }],
      // Deleted together and held: back by the token once, refused the second time.
      ["regions.batch", { calls: [{ method: "regions.delete", params: { regionId: "r1" } }, { method: "regions.delete", params: { regionId: "r2" } }] }],
      ["regions.restoreDeleted", { token: "$held" }],
      ["regions.restoreDeleted", { token: "$held" }],
      ["regions.delete", { regionId: "r2" }],
      ["regions.delete", { regionId: "nope" }],
      ["clips.getAll", {}],
      ["regions.resyncList", {}],
      ["markers.add", { markerId: "m1", name: "A", positionTicks: 960 }],
      ["markers.update", { markerId: "m1", name: "B" }],
      ["markers.getAll", {}],
      ["markers.delete", { markerId: "m1" }],
      ["markers.delete", { markerId: "m1" }],
      ["fs.getSessionsDir", {}],
    ];
    const differences = [];
    const held = { real: "", fake: "" };
    for (const [method, params] of steps) {
      const sub = (who) => JSON.parse(JSON.stringify(params).replace('"$track"', JSON.stringify(ids[who])).replace('"$held"', JSON.stringify(held[who])));
      const r = await driver.call(method, sub("real"));
      const f = await fakeCall(engine, method, sub("fake"));
      if (typeof r.value?.heldToken === "string") held.real = r.value.heldToken;
      if (typeof f.value?.heldToken === "string") held.fake = f.value.heldToken;
      const want = { form: r.form, shape: shape(r.value) };
      const got = { form: f.form, shape: shape(f.value) };
      if (JSON.stringify(want) !== JSON.stringify(got)) differences.push({ method, engine: want, fake: got });
    }
    assert.deepEqual(differences, []);
  } finally {
    driver.close();
  }
});

it("answers the page's automation methods as the engine does", { skip: !driverPath && "no bridge driver given" }, async () => {
  const home = mkdtempSync(join(tmpdir(), "tv-contract-"));
  const driver = new Driver(driverPath, { ...process.env, HOME: home, TMPDIR: home });
  const engine = new RegionsFakeEngine();
  try {
    driver.send({ driver: "newEdit" });
    const real = await driver.call("tracks.create", { type: "audio" });
    const fake = await fakeCall(engine, "tracks.create", { type: "audio" });
    const ids = { real: String(real.value.id), fake: String(fake.value.id) };
    const lane = { id: "lane-1", trackId: "$track", target: { type: "TRACK", parameterId: "volume" }, points: [{ position: { ticks: 0, millis: 0 }, value: -6 }, { position: { ticks: 1920, millis: 1000 }, value: 0 }], bypassed: false, name: "Volume", height: 64 };
    const lanesOf = (v) => (v && Array.isArray(v.automationLanes) ? v.automationLanes.map((l) => ({ ...l, trackId: "$track" })) : v);
    const steps = [
      ["automation.setLane", { lane }, lanesOf],
      ["automation.getLanes", { trackId: "$track" }, (v) => (Array.isArray(v) ? v.map((l) => ({ ...l, trackId: "$track" })) : v)],
      ["automation.setLaneDuringWrite", { lane, previewValue: -3 }, (v) => v],
      ["automation.setLane", { lane }, (v) => typeof v],
      ["automation.setBypass", { laneId: "lane-1", bypassed: true }, (v) => lanesOf(v)?.[0]?.bypassed],
      ["automation.setBypass", { laneId: "nope", bypassed: true }, (v) => v],
      ["automation.setLane", { lane: { ...lane, id: "m", trackId: "999", target: { type: "TRACK", parameterId: "pan" } } }, (v) => v],
      ["automation.setLane", { lane: "not a lane" }, (v) => v],
      ["automation.setSuspended", { suspended: true }, (v) => v],
      ["automation.setSuspended", { suspended: false }, (v) => v],
      ["tracks.setAutomationMode", { trackId: "$track", automationMode: "Touch_Latch" }, (v) => v?.automationMode],
      ["tracks.setAutomationMode", { trackId: "$track", automationMode: "sometimes" }, (v) => v],
      ["tracks.setAutomationMode", { trackId: "42", automationMode: "read" }, (v) => v],
      ["tracks.setAutomationTrim", { trackId: "$track", automationTrim: true }, (v) => v?.automationTrim],
      ["automation.deleteLane", { laneId: "lane-1" }, (v) => v],
      ["automation.deleteLane", { laneId: "lane-1" }, (v) => v],
    ];
    const differences = [];
    for (const [method, params, pick] of steps) {
      const sub = (who) => JSON.parse(JSON.stringify(params).replaceAll('"$track"', JSON.stringify(ids[who])));
      const r = await driver.call(method, sub("real"));
      const f = await fakeCall(engine, method, sub("fake"));
      // The driver hands a snapshot that is not an object over as its text.
      const parsed = (v) => {
        if (typeof v !== "string") return v;
        try {
          return JSON.parse(v);
        } catch {
          return v;
        }
      };
      const want = { form: r.form, value: pick(parsed(r.value)) };
      const got = { form: f.form, value: pick(f.value) };
      if (JSON.stringify(want) !== JSON.stringify(got)) differences.push({ method, params, engine: want, fake: got });
    }
    assert.deepEqual(differences, []);
  } finally {
    driver.close();
  }
});
