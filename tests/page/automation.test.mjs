// Automation lanes on the main page against the fake engine: values at the
// play head, points drawn and edited in a lane (each edit one whole-lane
// call and one undo step), refusals, modes and suspension, controls that
// follow their lanes while playing, and lanes in the session document.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { RegionsFakeEngine, makePeaks } from "./fakeRegions.mjs";
import { InsertsFakeEngine, externalParameters } from "./fakeInserts.mjs";
import { boxOf, eventually, launchBrowser, sessionDocument, storedSession, withOpenedPage } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const trackId = "1700000000001";
const sendId = "send-a";

function documentWith({ lanes = [], sends = [], busId, track = {} } = {}) {
  const vox = { id: trackId, type: "audio", name: "Vox", color: "3b82f6", channelCount: 1, muted: false, solo: false, gainDb: 0, pan: 0, automationLanes: lanes, ...track };
  return sessionDocument("Lanes", [vox], { buses: busId ? [{ id: busId, name: "Verb", channelCount: 2 }] : [], sends });
}

function lane(id, target, points, extra = {}) {
  return { id, trackId, target, points: points.map(([ticks, value]) => ({ position: { ticks, millis: ticks / 1.92 }, value })), bypassed: false, ...extra };
}

const laneCalls = (engine, mark = 0) => engine.calls.slice(mark).filter((c) => c.method === "automation.setLane");

describe("values at the play head", () => {
  it("follow the engine's rules for each kind of lane", async () => {
    const volume = { type: "TRACK", parameterId: "volume" };
    const pan = { type: "TRACK", parameterId: "pan" };
    const f = Math.fround;
    const dbBetween = (a, b) => 20 * Math.log((f(Math.exp((a - 6) * 0.05)) + f(Math.exp((b - 6) * 0.05))) / 2) + 6;
    const table = [
      { name: "linear between two points", lane: lane("l1", pan, [[0, -1], [960, 1]]), at: [[-10, -1], [0, -1], [480, 0], [720, 0.5], [5000, 1]] },
      { name: "boolean steps at the next point", lane: lane("l2", { type: "TRACK", parameterId: "mute", valueKind: "boolean" }, [[960, 0], [1920, 1]]), at: [[0, 0], [1919, 0], [1920, 1], [9999, 1]] },
      { name: "choice holds each value", lane: lane("l3", { type: "INSERT", insertId: "7", parameterId: "mode", valueKind: "choice" }, [[0, 0], [960, 2], [1920, 1]]), at: [[959, 0], [960, 2], [1900, 2], [1920, 1]] },
      { name: "unsorted points are played in time order", lane: lane("l4", pan, [[1920, 1], [0, -1], [960, 0]]), at: [[480, -0.5], [1440, 0.5]] },
      { name: "equal times keep the lane's order", lane: lane("l5", pan, [[0, 0], [960, 0.5], [960, 1], [1920, 0]]), at: [[480, 0.25], [960, 1], [1440, 0.5]] },
      { name: "decibels are joined in the fader scale", lane: lane("l6", volume, [[0, -60], [960, 0]]), at: [[480, dbBetween(-60, 0)], [0, -60], [960, 0]] },
      { name: "silence is -100 dB and below", lane: lane("l7", volume, [[0, -120], [960, 0]]), at: [[480, 20 * Math.log(f(Math.exp(-0.3)) / 2) + 6]] },
      { name: "a stepped send mute with equal values has no step", lane: lane("l8", { type: "SEND", sendId, parameterId: "mute", valueKind: "boolean" }, [[0, 1], [960, 1]]), at: [[500, 1]] },
    ];
    await withOpenedPage(browser, { engine: new RegionsFakeEngine() }, async ({ page }) => {
      const got = await page.evaluate((rows) => rows.map((r) => r.at.map(([t]) => window.__tarnvelleAutomation.valueAt(r.lane, t))), table);
      table.forEach((row, i) =>
        row.at.forEach(([ticks, want], k) => assert.ok(Math.abs(got[i][k] - want) < 1e-4, `${row.name} at ${ticks}: ${got[i][k]} is not ${want}`)),
      );
      assert.ok(dbBetween(-60, 0) > -14 && dbBetween(-60, 0) < -12, "halfway from -60 dB to 0 dB is near -12.9 dB, not -30 dB");
      assert.equal(await page.evaluate(() => window.__tarnvelleAutomation.valueAt({ id: "e", trackId: "1", target: { type: "TRACK", parameterId: "pan" }, points: [], bypassed: false }, 0)), undefined);
    });
  });

  it("thinning keeps the shape within the resolution", async () => {
    await withOpenedPage(browser, { engine: new RegionsFakeEngine() }, async ({ page }) => {
      const r = await page.evaluate(() => {
        const { thinPoints, valueAt } = window.__tarnvelleAutomation;
        const pts = Array.from({ length: 2000 }, (_, i) => ({ position: { ticks: i * 10, millis: i * 5 }, value: i < 1000 ? -30 + i * 0.02 : Math.sin(i / 50) * 10 - 10 }));
        const thin = thinPoints(pts, 0.1, { decibels: true });
        const target = { type: "TRACK", parameterId: "volume" };
        let worst = 0;
        for (const p of pts) worst = Math.max(worst, Math.abs(valueAt({ target, points: thin }, p.position.ticks) - p.value));
        return { count: thin.length, worst, first: thin[0] === pts[0], last: thin[thin.length - 1] === pts[pts.length - 1] };
      });
      assert.ok(r.count < 400, `the ramp and the wave need few points (${r.count})`);
      assert.ok(r.worst <= 0.1 + 1e-6, `every written value is within 0.1 dB (${r.worst})`);
      assert.ok(r.first && r.last);
    });
  });
});

async function openVolumeLane(page) {
  await page.locator('[data-testid="track-row"]').first().dispatchEvent("mousedown");
  await page.keyboard.press("a");
  const menu = page.locator('[data-testid="lane-track-bar"] [data-testid="lane-target-menu"]').first();
  await menu.waitFor();
  const volume = await menu.locator("option", { hasText: "Volume" }).getAttribute("value");
  await menu.selectOption(volume);
  const canvas = page.locator('[data-testid="lane-canvas"]').first();
  await canvas.waitFor();
  return canvas;
}

describe("editing a lane", () => {
  it("sends the whole lane once per edit, snapped and in dB, and undo restores the lane before", async () => {
    const engine = new RegionsFakeEngine();
    await withOpenedPage(browser, { engine, storedDocument: documentWith() }, async ({ page }) => {
      const canvas = await openVolumeLane(page);
      const box = await boxOf(canvas);
      const mark = engine.calls.length;
      // Quick clicks: each builds on the one before, answered or not.
      for (const [x, y] of [[80, 20], [170, 40], [260, 10]]) await canvas.click({ position: { x, y } });
      await eventually(() => laneCalls(engine, mark).length === 3);
      const calls = laneCalls(engine, mark);
      assert.equal(calls.length, 3, "one call per point");
      const drawn = calls[2].params.lane;
      assert.deepEqual(drawn.target, { type: "TRACK", parameterId: "volume" });
      assert.equal(drawn.trackId, trackId);
      assert.equal(drawn.points.length, 3);
      // 36 pixels a beat: the grid is half a beat (480 ticks).
      for (const p of drawn.points) {
        assert.equal(p.position.ticks % 480, 0, `ticks ${p.position.ticks} on the grid`);
        assert.ok(p.value <= 6 && p.value >= -100 && Math.abs(p.value * 10 - Math.round(p.value * 10)) < 1e-6, `a dB value: ${p.value}`);
        assert.ok(Math.abs(p.position.millis - p.position.ticks / 1.92) < 0.01, "millis at 120 BPM");
      }
      assert.ok(drawn.points[2].value > drawn.points[0].value && drawn.points[0].value > drawn.points[1].value, "higher in the lane is louder");

      // Drag the middle point far right: it stops at its right neighbour.
      const [a, b, c] = drawn.points.map((p) => p.position.ticks);
      const xOf = (ticks) => (ticks / 960) * 36;
      const yMid = 40;
      await page.mouse.move(box.x + xOf(b), box.y + yMid);
      await page.mouse.down();
      await page.mouse.move(box.x + xOf(b) + 60, box.y + yMid + 5, { steps: 4 });
      await page.mouse.move(box.x + xOf(c) + 200, box.y + yMid + 8, { steps: 4 });
      await page.mouse.up();
      await eventually(() => laneCalls(engine, mark).length === 4);
      const moved = laneCalls(engine, mark)[3].params.lane;
      assert.equal(moved.points.length, 3, "the whole lane");
      assert.equal(moved.points[1].position.ticks, c, "never past its neighbour");
      assert.equal(moved.points[0].position.ticks, a);

      // Select the first point and delete it.
      await canvas.click({ position: { x: xOf(a), y: 20 } });
      await page.keyboard.press("Delete");
      await eventually(() => laneCalls(engine, mark).length === 5);
      const afterDelete = laneCalls(engine, mark)[4].params.lane;
      assert.deepEqual(afterDelete.points.map((p) => p.position.ticks), [c, c]);

      // Undo brings the lane as it was before the delete, whole.
      await page.keyboard.press("Control+z");
      await eventually(() => laneCalls(engine, mark).length === 6);
      assert.deepEqual(laneCalls(engine, mark)[5].params.lane.points, moved.points);
      assert.deepEqual(engine.master && engine.tracks[0].automationLanes[0].points, moved.points, "the engine holds the restored lane");

      // The lane is kept in the document on its track.
      await eventually(async () => {
        const doc = await storedSession(page);
        const entry = doc.tracks.find((t) => t.id === trackId);
        return entry.automationLanes?.length === 1 && entry.automationLanes[0].points.length === 3;
      });
    });
  });

  it("types a value, draws with the pencil thinned, and copies and pastes points", async () => {
    const engine = new RegionsFakeEngine();
    await withOpenedPage(browser, { engine, storedDocument: documentWith() }, async ({ page }) => {
      const canvas = await openVolumeLane(page);
      await canvas.click({ position: { x: 72, y: 30 } });
      await eventually(() => laneCalls(engine).length === 1);
      const first = laneCalls(engine)[0].params.lane.points[0];
      const x = (first.position.ticks / 960) * 36;
      // The point sits where the fader law puts its level (lane 64 px high, 6 px inside).
      const y = 6 + Math.sqrt((6 - Math.min(6, first.value)) / 66) * (64 - 12);
      await canvas.dblclick({ position: { x, y } });
      await page.locator('[data-testid="lane-value-input"]').waitFor();
      assert.equal(laneCalls(engine).length, 1, "double-clicking a point adds none");
      const mark = engine.calls.length;
      await page.locator('[data-testid="lane-value-input"]').fill("-6.5 dB");
      await page.keyboard.press("Enter");
      await eventually(() => laneCalls(engine, mark).length >= 1);
      assert.equal(laneCalls(engine, mark).at(-1).params.lane.points[0].value, -6.5);

      // Pencil: a freehand stroke becomes a few points.
      await page.locator('[data-testid="lane-tool-pencil"]').click();
      const box = await boxOf(canvas);
      const mark2 = engine.calls.length;
      await page.mouse.move(box.x + 200, box.y + 50);
      await page.mouse.down();
      for (let i = 1; i <= 60; i++) await page.mouse.move(box.x + 200 + i * 4, box.y + 50 - i * 0.6);
      await page.mouse.up();
      await eventually(() => laneCalls(engine, mark2).length === 1);
      const drawn = laneCalls(engine, mark2)[0].params.lane.points;
      assert.ok(drawn.length >= 3 && drawn.length < 40, `thinned (${drawn.length} points)`);
      assert.equal(drawn[0].value, -6.5, "the typed point stays");

      // Every point copied and pasted at the play head: the lane holds both.
      await canvas.focus();
      await page.keyboard.press("Control+a");
      await page.keyboard.press("Control+c");
      await page.locator('[data-testid="ruler"]').click({ position: { x: 700, y: 20 } });
      await eventually(async () => engine.transport.ticks > 15000 && !(await page.locator(".lcd").first().textContent()).startsWith("1.1.1"));
      const mark3 = engine.calls.length;
      await canvas.focus();
      await page.keyboard.press("Control+v");
      await eventually(() => laneCalls(engine, mark3).length === 1);
      const pasted = laneCalls(engine, mark3)[0].params.lane.points;
      assert.equal(pasted.length, drawn.length * 2);
      assert.deepEqual(pasted.slice(drawn.length).map((p) => p.value), drawn.map((p) => p.value));
      assert.equal(engine.calls.slice(mark3).filter((c) => c.method.startsWith("regions.")).length, 0, "the keys stayed with the lane");
    });
  });
});

describe("plug-in parameters as lane targets", () => {
  it("offers every automatable parameter of the track's inserts by insert, named as their windows name them, no text settings, and a chosen one is enabled for automation and drawn on", async () => {
    const engine = new InsertsFakeEngine();
    await withOpenedPage(browser, { engine, storedDocument: documentWith() }, async ({ page }) => {
      engine.addInsert({ trackId, pluginType: "COMPRESSOR", id: "ins-comp" });
      engine.addInsert({ trackId, pluginType: "INSTRUMENT_SAMPLER", id: "ins-sampler" });
      // An external plug-in: the engine lists its automatable parameters by id, the schema names them.
      engine.addInsert({ trackId, pluginType: "ext-drive", id: "ins-ext", isExternal: true, pluginName: "Driver", parameters: { p0: 0.5, p2: 0.25 } });
      engine.schemaParameters.set("ins-ext", [{ ...externalParameters(3)[0], id: "p0", name: "Drive" }, { ...externalParameters(3)[1], id: "p1", name: "Meter", automatable: false }, { ...externalParameters(3)[2], id: "p2", name: "Tone" }]);
      engine.addInsert({ trackId, pluginType: "EQ", id: "ins-eq" });
      await engine.push("insertList", engine.snapshot(engine.insertList()));
      await page.locator('[data-testid="track-row"]').first().dispatchEvent("mousedown");
      await page.keyboard.press("a");
      const menu = page.locator('[data-testid="lane-track-bar"] [data-testid="lane-target-menu"]').first();
      const groups = () => menu.locator("optgroup").evaluateAll((els) => els.map((g) => [g.label, [...g.querySelectorAll("option")].map((o) => o.textContent)]));
      await eventually(async () => (await groups()).length === 4 && (await groups())[2][1].includes("Drive"), 20000);
      const [comp, sampler, ext, eq] = await groups();
      assert.deepEqual(comp, ["Plug-in 1: Compressor", ["Threshold", "Ratio", "Knee", "Attack", "Release", "Makeup Gain", "Mix", "External Key"]]);
      assert.equal(sampler[0], "Plug-in 2: Instrument Sampler");
      assert.ok(sampler[1].includes("Volume 1") && !sampler[1].some((o) => /instrument/i.test(o)), "the sampler's instrument names are settings, not lane targets");
      assert.deepEqual(ext, ["Plug-in 3: Driver", ["Drive", "Tone"]]);
      // The engine counts the EQ's bands from 0, its window and the menu from 1.
      assert.equal(eq[0], "Plug-in 4: EQ");
      assert.deepEqual(eq[1].filter((o) => /Band 4 /.test(o)), ["Band 4 Enabled", "Band 4 Frequency", "Band 4 Gain", "Band 4 Q"]);
      assert.ok(!eq[1].some((o) => /band\d/.test(o)), eq[1].join(", "));

      const mark = engine.calls.length;
      const threshold = await menu.locator('option[data-insert-id="ins-comp"][data-parameter-id="threshold"]').getAttribute("value");
      await menu.selectOption(threshold);
      await eventually(() => engine.calls.slice(mark).some((c) => c.method === "inserts.setAutomationEnabledParams"));
      assert.deepEqual(engine.calls.slice(mark).filter((c) => c.method === "inserts.setAutomationEnabledParams").map((c) => c.params), [{ insertId: "ins-comp", parameterIds: ["threshold"] }]);
      const canvas = page.locator('[data-testid="lane-canvas"]').first();
      await canvas.waitFor();
      await canvas.click({ position: { x: 80, y: 20 } });
      await eventually(() => laneCalls(engine, mark).length === 1);
      const drawn = laneCalls(engine, mark)[0].params.lane;
      assert.deepEqual({ type: drawn.target.type, insertId: drawn.target.insertId, parameterId: drawn.target.parameterId }, { type: "INSERT", insertId: "ins-comp", parameterId: "threshold" });
      assert.ok(drawn.points[0].value >= -60 && drawn.points[0].value <= 0, "a value in the threshold's range");

      // The EQ's band 4 gain: the lane is named as the menu named it, and holds the engine's id.
      const mark2 = engine.calls.length;
      await menu.selectOption(await menu.locator('option[data-insert-id="ins-eq"][data-parameter-id="band3Gain"]').getAttribute("value"));
      const row = page.locator('[data-testid="lane-row"]', { has: page.locator('[data-testid="lane-label"]', { hasText: "EQ: Band 4 Gain" }) });
      await row.waitFor();
      await page.locator(`[data-testid="lane-strip"][data-lane-id="${await row.getAttribute("data-lane-id")}"] [data-testid="lane-canvas"]`).click({ position: { x: 80, y: 20 } });
      await eventually(() => laneCalls(engine, mark2).length === 1);
      const band = laneCalls(engine, mark2)[0].params.lane;
      assert.deepEqual({ name: band.name, insertId: band.target.insertId, parameterId: band.target.parameterId }, { name: "EQ: Band 4 Gain", insertId: "ins-eq", parameterId: "band3Gain" });
      assert.deepEqual(engine.calls.slice(mark2).filter((c) => c.method === "inserts.setAutomationEnabledParams").map((c) => c.params), [{ insertId: "ins-eq", parameterIds: ["band3Gain"] }]);
    }, { expectedConsole: [] });
  });
});

describe("lanes under their tracks", () => {
  it("shows each track's lanes beneath its row, edits the lane clicked, and moves regions and tracks past them to the right place", async () => {
    const engine = new RegionsFakeEngine();
    // A fourth track: moving by a fixed row height would land past T3.
    const ids = ["1001", "1002", "1003", "1004"];
    const doc = documentWith();
    doc.tracks = [...ids.map((id, i) => ({ ...doc.tracks[0], id, name: `T${i + 1}`, automationLanes: [] })), doc.tracks[1]];
    const volume = { type: "TRACK", parameterId: "volume" };
    doc.tracks[0].automationLanes = [{ ...lane("a1", volume, [[0, -6]]), trackId: "1001" }, { ...lane("a2", { type: "TRACK", parameterId: "pan" }, [[0, 0]]), trackId: "1001" }];
    doc.tracks[1].automationLanes = [{ ...lane("b1", volume, [[0, -20]]), trackId: "1002" }];
    engine.audioFiles.set("/music/a.wav", { durationSec: 2, sampleRate: 48000, channels: 1, peaks: makePeaks({ durationMs: 2000, shape: () => [-0.5, 0.5] }) });
    engine.clips.set("clip-a", { path: "/music/a.wav", durationSec: 2, sampleRate: 48000, channels: 1 });
    await withOpenedPage(browser, { engine, storedDocument: doc }, async ({ page }) => {
      engine.regions.push({ id: "r1", trackId: "1001", clipId: "clip-a", start: 1920, end: 5760, offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      await page.keyboard.press("Shift+A");
      await page.locator('[data-testid="lane-strip"][data-lane-id="b1"]').waitFor();
      const boxes = await page.evaluate(() => {
        const rect = (el) => el.getBoundingClientRect().toJSON();
        return {
          rows: [...document.querySelectorAll('[data-testid="track-row"]')].map(rect),
          headers: Object.fromEntries([...document.querySelectorAll('[data-testid="lane-row"]')].map((el) => [el.dataset.laneId, rect(el)])),
          strips: Object.fromEntries([...document.querySelectorAll('[data-testid="lane-strip"]')].map((el) => [el.dataset.laneId, rect(el)])),
        };
      });
      const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1, `${what}: ${a} is not ${b}`);
      // Under each track, in order: its bar, then its lanes; the next track follows the last lane.
      const [r1, r2, r3] = boxes.rows;
      near(boxes.headers.a1.top, r1.bottom + 24, "first lane of T1 under its bar");
      near(boxes.headers.a2.top, boxes.headers.a1.bottom, "second lane of T1 under the first");
      near(r2.top, boxes.headers.a2.bottom, "T2 after T1's lanes");
      near(boxes.headers.b1.top, r2.bottom + 24, "T2's lane under T2");
      near(r3.top, boxes.headers.b1.bottom, "T3 after T2's lane");
      for (const id of ["a1", "a2", "b1"]) {
        near(boxes.strips[id].top, boxes.headers[id].top, `lane ${id} beside its header`);
        near(boxes.strips[id].height, boxes.headers[id].height, `lane ${id} as high as its header`);
      }

      // The row under a y (content pixels) at the edges of rows and lanes: lanes belong to their track.
      const top = r1.top;
      const edges = [[-1, -1], [0, 0], [r2.top - top - 1, 0], [r2.top - top, 1], [boxes.headers.b1.top - top, 1], [r3.top - top, 2], [boxes.rows[3].bottom - top - 1, 3], [boxes.rows[3].bottom - top + 30, -1]];
      const found = await page.evaluate((ys) => ys.map((y) => window.__tarnvelleTimeline.rows.rowAt(y)), edges.map(([y]) => y));
      assert.deepEqual(found, edges.map(([, row]) => row));

      // A click in T2's lane adds a point to T2's lane.
      const mark = engine.calls.length;
      await page.locator('[data-testid="lane-strip"][data-lane-id="b1"] [data-testid="lane-canvas"]').click({ position: { x: 144, y: 20 } });
      await eventually(() => laneCalls(engine, mark).length === 1);
      const sent = laneCalls(engine, mark)[0].params.lane;
      assert.deepEqual([sent.id, sent.trackId, sent.points.length], ["b1", "1002", 2]);

      // The region dragged from T1's row to T3's lands on T3, not on a row a fixed height lower.
      const lanesLeft = await page.evaluate(() => document.querySelector('[data-testid="lanes"]').getBoundingClientRect().left + window.__tarnvelleTimeline.ticksToX(3840));
      await page.mouse.move(lanesLeft, r1.top + 36);
      await page.mouse.down();
      await page.mouse.move(lanesLeft, (r1.top + r3.top) / 2 + 36, { steps: 4 });
      await page.mouse.move(lanesLeft, r3.top + 36, { steps: 4 });
      await page.mouse.up();
      await eventually(() => engine.regions.find((r) => r.id === "r1")?.trackId === "1003");
      assert.equal(engine.regions.find((r) => r.id === "r1").start, 1920, "moved across, not along");

      // T3 dragged by its grip onto T2's row goes between T1 and T2, its lanes' heights counted.
      const grip = await boxOf(page.locator('[data-testid="track-row"]').nth(2).locator(".grip"));
      const mark2 = engine.calls.length;
      await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
      await page.mouse.down();
      await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2 - (r3.top - r2.top), { steps: 6 });
      await page.mouse.up();
      await eventually(() => engine.calls.slice(mark2).some((c) => c.method === "tracks.reorder"));
      assert.deepEqual(engine.calls.slice(mark2).find((c) => c.method === "tracks.reorder").params, { trackId: "1003", newIndex: 1 });
    });
  });
});

describe("lane refusals, modes and suspension", () => {
  it("shows a refusal and keeps the last accepted lane", async () => {
    const engine = new RegionsFakeEngine();
    await withOpenedPage(browser, { engine, storedDocument: documentWith() }, async ({ page }) => {
      const r = await page.evaluate(async () => {
        const { lanes } = window.__tarnvelleAutomation;
        const pan = { id: "m-pan", trackId: "999", target: { type: "TRACK", parameterId: "pan" }, points: [{ position: { ticks: 0, millis: 0 }, value: 0.5 }], bypassed: false };
        const refused = await lanes.commit(pan, "Draw automation");
        const vol = lanes.createLane("999", { type: "TRACK", parameterId: "volume" });
        const accepted = await lanes.commit({ ...vol, points: [{ position: { ticks: 0, millis: 0 }, value: -3 }] }, "Draw automation");
        return { refused, accepted, stored: lanes.lane("m-pan") ?? null, volId: vol.id };
      });
      assert.equal(r.refused, false);
      assert.equal(r.stored, null, "a refused lane is not kept");
      assert.equal(r.accepted, true);
      // Asking for a lane to show (as the automation window does) opens its track's lanes.
      await page.evaluate((id) => window.__tarnvelleAutomation.lanes.setShown(id, true), r.volId);
      await page.locator(`[data-testid="lane-row"][data-lane-id="${r.volId}"]`).waitFor();
      await eventually(async () => (await page.locator("[data-testid=notices]").allTextContents()).some((t) => t.includes("Master tracks do not have pan controls")));
      engine.failing.set("automation.setLane", engine.snapshot({ error: { code: "VALIDATION", message: "Lane points are not valid" } }));
      const kept = await page.evaluate(async (id) => {
        const { lanes } = window.__tarnvelleAutomation;
        const ok = await lanes.commit({ ...lanes.lane(id), points: [] }, "Delete automation point");
        return { ok, points: lanes.lane(id).points.length };
      }, r.volId);
      assert.deepEqual(kept, { ok: false, points: 1 });
    });
  });

  it("sets modes, trim, bypass and suspension through the engine", async () => {
    const engine = new RegionsFakeEngine();
    const doc = documentWith({ lanes: [lane("v1", { type: "TRACK", parameterId: "volume" }, [[0, -12]])] });
    await withOpenedPage(browser, { engine, storedDocument: doc }, async ({ page }) => {
      await page.locator('[data-testid="track-row"]').first().dispatchEvent("mousedown");
      await page.keyboard.press("Shift+A");
      await page.locator('[data-testid="lane-row"]').first().waitFor();
      await page.locator(`[data-testid="lane-track-bar"][data-track-id="${trackId}"] [data-testid="automation-mode"]`).selectOption("touch_latch");
      await eventually(() => engine.tracks[0].automationMode === "touch_latch");
      await page.locator(`[data-testid="lane-track-bar"][data-track-id="${trackId}"] [data-testid="automation-trim"]`).check();
      await eventually(() => engine.tracks[0].automationTrim === true);
      await eventually(async () => {
        const saved = await storedSession(page);
        const entry = saved.tracks.find((t) => t.id === trackId);
        return entry.automationMode === "touch_latch" && entry.automationTrim === true;
      });
      await page.locator('[data-testid="lane-bypass"]').first().click();
      await eventually(() => engine.tracks[0].automationLanes[0].bypassed === true);
      await page.locator('[data-testid="automation-suspend"]').click();
      await eventually(async () => (await page.locator('[data-testid="automation-suspend"]').getAttribute("aria-pressed")) === "true");
      assert.equal(engine.automationSuspended, true);
      await page.locator('[data-testid="lane-delete"]').first().click();
      await eventually(() => engine.tracks[0].automationLanes.length === 0);
      // Shift+A again hides every lane.
      await page.keyboard.press("Shift+A");
      await eventually(async () => (await page.locator('[data-testid="lane-track-bar"]').count()) === 0 && (await page.locator('[data-testid="lane-tool-edit"]').isHidden()));
    });
  });
});

describe("following and the document", () => {
  it("shows the lane's value at the play head on the controls, playing and stopped, and the engine's list while suspended", async () => {
    const engine = new RegionsFakeEngine();
    const doc = documentWith({ lanes: [lane("v1", { type: "TRACK", parameterId: "volume" }, [[0, -12], [960 * 400, -12]]), lane("m1", { type: "TRACK", parameterId: "mute", valueKind: "boolean" }, [[0, 1]])] });
    await withOpenedPage(browser, { engine, storedDocument: doc }, async ({ page }) => {
      const label = page.locator('[data-testid="track-row"] .gain-label').first();
      const mute = page.locator('[data-testid="track-row"] [data-testid="mute"]').first();
      // Stopped at the start, the controls show the lanes' values there, as the engine holds them.
      await eventually(async () => (await label.textContent()) === "-12.0" && (await mute.getAttribute("aria-pressed")) === "true");
      await page.keyboard.press("Space");
      await eventually(async () => (await page.locator('[data-testid="play"]').getAttribute("aria-pressed")) === "true");
      await eventually(async () => (await label.textContent()) === "-12.0" && (await mute.getAttribute("aria-pressed")) === "true");
      // The document keeps the fader's own setting, not what the lane shows.
      await page.evaluate(() => window.__tarnvelleAutomation.lanes.setShown("v1", false));
      await new Promise((r) => setTimeout(r, 1000));
      const saved = await storedSession(page);
      assert.deepEqual([saved.tracks[0].gainDb, saved.tracks[0].muted], [0, false]);
      // Suspended, nothing drives the controls.
      await page.locator('[data-testid="automation-suspend"]').click();
      await eventually(async () => (await label.textContent()) === "0.0" && (await mute.getAttribute("aria-pressed")) === "false");
      await page.locator('[data-testid="automation-suspend"]').click();
      await eventually(async () => (await label.textContent()) === "-12.0");
      // Stopped, the engine rests at the lane's value at the play head: the controls show it still.
      await page.keyboard.press("Space");
      await eventually(async () => (await page.locator('[data-testid="play"]').getAttribute("aria-pressed")) === "false");
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await label.textContent(), "-12.0");
      assert.equal(await mute.getAttribute("aria-pressed"), "true");
      await page.locator('[data-testid="automation-suspend"]').click();
      await eventually(async () => (await label.textContent()) === "0.0" && (await mute.getAttribute("aria-pressed")) === "false");
    });
  });

  it("restores the mode and trim, sends SEND lanes again after their sends exist, and drops them with their send", async () => {
    const engine = new RegionsFakeEngine();
    const busId = "1700000000009";
    const sendLane = lane("s1", { type: "SEND", sendId, parameterId: "level" }, [[0, -6]]);
    const doc = documentWith({ busId, lanes: [sendLane, lane("v1", { type: "TRACK", parameterId: "volume" }, [[0, -3]])], sends: [{ sendId, sourceTrackId: trackId, destinationTrackId: busId, levelDb: 0 }], track: { automationMode: "latch", automationTrim: true } });
    await withOpenedPage(browser, { engine, storedDocument: doc }, async ({ page }) => {
      const created = engine.calls.findIndex((c) => c.method === "sends.create");
      const resent = engine.calls.findIndex((c) => c.method === "automation.setLane" && c.params.lane.id === "s1");
      assert.ok(created >= 0 && resent > created, "the SEND lane goes again after its send exists");
      assert.equal(laneCalls(engine).filter((c) => c.params.lane.id === "v1").length, 0, "TRACK lanes are not sent twice");
      assert.equal(engine.tracks[0].automationMode, "latch");
      assert.equal(engine.tracks[0].automationTrim, true, "the trim is set again after the open");
      assert.equal(await page.evaluate(() => window.__tarnvelleAutomation.lanes.lanes().length), 2);
      // The engine drops the send and its lanes.
      engine.sends = [];
      engine.tracks[0].automationLanes = engine.tracks[0].automationLanes.filter((l) => l.id !== "s1");
      await engine.pushSends();
      await engine.pushTrackList();
      await eventually(async () => (await page.evaluate(() => window.__tarnvelleAutomation.lanes.lanes().map((l) => l.id))).join() === "v1");
      await eventually(async () => {
        const saved = await storedSession(page);
        return saved.tracks.find((t) => t.id === trackId).automationLanes.map((l) => l.id).join() === "v1";
      });
    });
  });

  it("opens a session with plug-in lanes unchanged, though their lanes go to the engine again after it opened", async () => {
    const engine = new RegionsFakeEngine();
    const doc = documentWith({ lanes: [lane("p1", { type: "INSERT", insertId: "7", parameterId: "band3Gain" }, [[0, -3]])] });
    let answered = 0;
    const handle = engine.handle.bind(engine);
    engine.handle = async (text, ...rest) => {
      const reply = await handle(text, ...rest);
      if (/"automation\.setLane"/.test(text) && /"p1"/.test(text)) answered++;
      return reply;
    };
    await withOpenedPage(browser, { engine, storedDocument: doc }, async ({ page }) => {
      // Once while it opens, once after: inserts may finish loading late.
      await eventually(() => answered >= 2);
      // The second answer has reached the page before anything evaluated after it.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await page.getByTestId("unsaved-marker").isHidden(), true, "nothing the user made changed");
    });
  });

  it("moves the points' milliseconds with a tempo change, keeping their ticks", async () => {
    const engine = new RegionsFakeEngine();
    const doc = documentWith({ lanes: [lane("v1", { type: "TRACK", parameterId: "volume" }, [[0, -12], [1920, -3]])] });
    await withOpenedPage(browser, { engine, storedDocument: doc }, async ({ page }) => {
      const mark = engine.calls.length;
      await engine.dispatch("transport.setTempo", { bpm: 60 });
      await eventually(() => laneCalls(engine, mark).length === 1);
      assert.deepEqual(laneCalls(engine, mark)[0].params.lane.points.map((p) => p.position), [{ ticks: 0, millis: 0 }, { ticks: 1920, millis: 2000 }]);
      await eventually(async () => (await page.evaluate(() => window.__tarnvelleAutomation.lanes.lane("v1").points[1].position.millis)) === 2000);
    });
  });

  it("sends a lane above 16 KiB through a request file", async () => {
    const engine = new RegionsFakeEngine();
    await withOpenedPage(browser, { engine, storedDocument: documentWith() }, async ({ page }) => {
      const ok = await page.evaluate(async (id) => {
        const { lanes } = window.__tarnvelleAutomation;
        const l = lanes.createLane(id, { type: "TRACK", parameterId: "pan" });
        l.points = Array.from({ length: 2000 }, (_, i) => ({ position: { ticks: i * 48, millis: i * 25 }, value: Math.sin(i / 30) }));
        return lanes.commit(l, "Draw automation");
      }, trackId);
      assert.equal(ok, true);
      assert.ok(engine.calls.some((c) => c.method === "bridge.writeRequestResource"));
      assert.ok(engine.calls.some((c) => c.method === "automation.setLane" && c.viaResource && c.params.lane.points.length === 2000));
    });
  });
});
