// Writing automation from the page against the fake engine: a fader dragged
// while the transport plays in touch, latch and write mode, plug-in gestures
// in both forms (a built-in page's requests and a native editor's relay), and
// writes that the engine refuses or that a stop cuts short.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { AutomationWriteFakeEngine } from "./fakeAutomationWrite.mjs";
import { boxOf, eventually, launchBrowser, openPage, scaled, withOpenedPage, sessionDocument } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const budget = 16384;
const track = (id, name) => ({ id: String(id), type: "audio", name, color: "", channelCount: 1, muted: false, solo: false, gainDb: 0, pan: 0 });
const documentWith = (tracks) => sessionDocument("Writing", tracks);

const volumeLane = (points) => ({ id: "lane-vol", trackId: "1001", target: { type: "TRACK", parameterId: "volume" }, points, bypassed: false, name: "Volume" });
const ramp = (count, spacing, value) => Array.from({ length: count }, (_, i) => ({ position: { ticks: i * spacing }, value: value(i) }));

// The engine's reading of a lane: linear between points, decibel lanes in its fader scale.
const toCurve = (db) => (db <= -100 ? 0 : Math.exp((db - 6) * 0.05));
const fromCurve = (v) => (v > 0 ? 20 * Math.log(v) + 6 : -100);
function laneValue(points, ticks, decibels = true) {
  const sorted = points.map((p, i) => ({ t: p.position.ticks, v: decibels ? toCurve(p.value) : p.value, i })).sort((a, b) => a.t - b.t || a.i - b.i);
  let value = sorted[0].v;
  for (let k = 0; k < sorted.length; k++) {
    if (sorted[k].t > ticks) {
      if (k > 0) {
        const a = sorted[k - 1];
        const b = sorted[k];
        value = a.v + ((b.v - a.v) * (ticks - a.t)) / (b.t - a.t);
      }
      break;
    }
    value = sorted[k].v;
  }
  return decibels ? fromCurve(value) : value;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens the mixer on a session whose track 1001 holds `lanes`, with the track in `mode`.
function withWriting(fn, { lanes = [], mode = "touch", engine = new AutomationWriteFakeEngine(), expectedConsole = [] } = {}) {
  const vox = { ...track(1001, "Vox"), automationLanes: lanes };
  return withOpenedPage(browser, { engine, storedDocument: documentWith([vox]) }, fn, {
    expectedConsole,
    prepare: async ({ page }) => {
      await page.keyboard.press("x");
      await page.waitForSelector('[data-testid="mixer"]:not([hidden]) [data-testid="strip"][data-track-id="1001"]');
      if (lanes.length) await eventually(() => page.evaluate(() => window.__tarnvelleAutomation.lanes.lanes("1001").length), 20000);
      assert.equal(await page.evaluate((m) => window.__tarnvelleAutomation.setMode("1001", m), mode), true);
      await eventually(async () => (await page.evaluate(() => document.body.dataset.ready)) === "true");
      const mark = engine.calls.length;
      const writesMark = engine.writeCalls.length;
      return { mark, writesMark };
    },
  }).finally(() => engine.stopTicking());
}

async function play(page, engine) {
  await page.locator('[data-testid="strip"][data-track-id="1001"] [data-testid="strip-name"]').click();
  await page.keyboard.press("Space");
  await eventually(() => engine.transport.playing);
  await eventually(() => page.evaluate(() => window.__tarnvelleAutomation !== undefined && document.querySelector("[data-testid=mixer]") !== null));
}

async function stop(page, engine) {
  await page.keyboard.press("Space");
  await eventually(() => !engine.transport.playing);
}

// Presses at (x, y) and moves by (dx, dy) in `steps` moves `pauseMs` apart,
// as a hand does while the transport runs; lets go unless `release` is false.
async function pacedDrag(page, x, y, { dx = 0, dy = 0, steps, pauseMs, release = true }) {
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) {
    await sleep(pauseMs);
    await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
  }
  if (release) await page.mouse.up();
}

// Drags the fader up by `pixels` over `ms`, in steps; leaves the button down unless `release`.
async function dragFader(page, { pixels, ms, release = true }) {
  const fader = page.locator('[data-testid="strip"][data-track-id="1001"] [data-testid="fader"]');
  const b = await boxOf(fader);
  const steps = Math.max(1, Math.round(ms / 50));
  await pacedDrag(page, b.x + b.width / 2, b.y + b.height * 0.6, { dy: -pixels, steps, pauseMs: ms / steps, release });
}

// The ceiling only ends a writer that never settles; a busy machine takes its time.
const settled = (page) =>
  page.evaluate((ceilingMs) => Promise.race([window.__tarnvelleAutomationWriter.settled().then(() => true), new Promise((r) => setTimeout(() => r(false), ceilingMs))]), scaled(60000)).then((done) => assert.ok(done, "the writer settled"));
const storedLanes = (page, trackId = "1001") => page.evaluate((id) => JSON.parse(JSON.stringify(window.__tarnvelleAutomation.lanes.lanes(id))), trackId);
const duringWrites = (engine, mark) => engine.calls.slice(mark).filter((c) => c.method === "automation.setLaneDuringWrite");
// Final lanes, each marked when a request file carried it (the fake then
// dispatches the carried call, which is recorded as well).
function finalLanes(engine, mark) {
  const calls = engine.calls.slice(mark);
  const carried = new Set(calls.filter((c) => c.method === "bridge.writeRequestResource").map((c) => JSON.parse(c.params.contents)).filter((r) => r.method === "automation.setLane").map((r) => JSON.stringify(r.params.lane)));
  return calls.filter((c) => c.method === "automation.setLane").map((c) => ({ lane: c.params.lane, viaFile: carried.has(JSON.stringify(c.params.lane)) }));
}

describe("writing from the page's controls", () => {
  it("touch: a 2 s fader drag over a lane of 5,000 points writes with one call at a time under 16 KiB, keeps one final lane through a request file and then plays the old curve", async () => {
    const old = ramp(5000, 96, (i) => -30 + 10 * Math.sin(i / 40));
    await withWriting(
      async ({ page, engine, mark, writesMark }) => {
        await play(page, engine);
        await sleep(300);
        await dragFader(page, { pixels: 80, ms: 2000 });
        const releasedAt = engine.transport.ticks;
        await sleep(300);
        await settled(page);

        // Released, the fader follows the old curve again while the transport
        // plays (far from the written level). What it shows lags the engine's
        // play head by the page's frames, longer on a busy machine, so each
        // reading is taken again until it matches the curve near the play head.
        const fader = page.locator('[data-testid="strip"][data-track-id="1001"] [data-testid="fader"]');
        for (let k = 0; k < 3; k++) {
          await sleep(150);
          let last = "";
          await eventually(async () => {
            const shown = Number(await fader.getAttribute("aria-valuenow"));
            const at = engine.transport.ticks;
            const around = [];
            for (let d = -1920; d <= 600; d += 96) around.push(laneValue(old, at + d));
            last = `fader ${shown} near ${around}`;
            return shown >= Math.min(...around) - 0.2 && shown <= Math.max(...around) + 0.2;
          }, 10000).catch(() => assert.fail(last));
        }

        const previews = duringWrites(engine, mark);
        assert.ok(previews.length >= 10, `${previews.length} writes during the drag`);
        for (const c of previews) assert.equal(typeof c.params.previewValue, "number");
        const sizes = engine.writeCalls.slice(writesMark).filter((c) => c.method === "automation.setLaneDuringWrite").map((c) => c.bytes);
        assert.ok(Math.max(...sizes) < budget, `largest write ${Math.max(...sizes)} bytes`);
        assert.equal(engine.mostWritesAtOnce, 1, "never two writes at once");

        const finals = finalLanes(engine, mark);
        assert.equal(finals.length, 1, "one final lane");
        assert.equal(finals[0].viaFile, true, "a lane this large goes through a request file");
        const final = finals[0].lane;
        assert.equal(final.id, "lane-vol");

        // The written points: the newest cut-down lane holds them unthinned.
        const last = previews.at(-1).params.lane.points;
        const starts = final.points.map((p) => p.position.ticks);
        const written = last.filter((p) => !old.some((o) => o.position.ticks === p.position.ticks && o.value === p.value));
        assert.ok(written.length >= 10, `${written.length} written points`);
        // The preview's newest point stands at the play head for the value
        // held there; a later frame at that tick, or the next point written,
        // gives the final lane its value there. So does a point written later
        // at the same tick (the pass's start, say, when a busy machine's play
        // head had not moved on by the first move): the lane steps there.
        const newest = written.at(-1).position.ticks;
        for (const [i, p] of written.entries()) {
          if (p.position.ticks === newest || written.slice(i + 1).some((q) => q.position.ticks === p.position.ticks)) continue;
          const got = laneValue(final.points, p.position.ticks);
          assert.ok(Math.abs(got - p.value) <= 0.1 + 1e-6, `at ${p.position.ticks}: ${got} for ${p.value}`);
        }
        // Thinned: fewer points than written; outside the pass the old curve is untouched.
        // The pass ends at the release, which a slow machine can put well after
        // the last preview's points.
        const from = written[0].position.ticks;
        const to = written.at(-1).position.ticks;
        const passEnd = Math.max(to, releasedAt);
        const inside = final.points.filter((p) => p.position.ticks >= from && p.position.ticks <= to);
        assert.ok(inside.length < written.length, `${inside.length} of ${written.length} kept`);
        for (const o of old) {
          const t = o.position.ticks;
          if (t < from || t > passEnd + 400) assert.ok(final.points.some((p) => p.position.ticks === t && p.value === o.value), `old point at ${t} kept`);
        }
        assert.ok(starts.length < old.length + written.length);
        assert.ok(releasedAt > to - 1000);

        // The page keeps the final lane; after the release it follows the old curve again.
        const kept = (await storedLanes(page)).find((l) => l.id === "lane-vol");
        assert.deepEqual(kept.points, final.points);
        // Past the pass's end: a slow machine's release can come seconds after the last point written.
        const later = passEnd + 2000;
        assert.ok(Math.abs(laneValue(kept.points, later) - laneValue(old, later)) < 1e-6);
        assert.equal(engine.writeValues.has("lane-vol"), false, "the engine plays the curve again");
        assert.equal(await page.evaluate(() => window.__tarnvelleAutomationWriter.isWriting()), false);
        await stop(page, engine);
        assert.equal(finalLanes(engine, mark).length, 1, "a stop after the pass sends nothing more");
      },
      { lanes: [volumeLane(old)] },
    );
  });

  // latch keeps the value from the release to the stop; write replaces the play start to the stop.
  for (const mode of ["latch", "write"]) {
    it(`${mode}: the pass lasts until the stop and replaces only its range`, async () => {
      const old = ramp(200, 240, (i) => (i % 2 ? -20 : -10));
      await withWriting(
        async ({ page, engine, mark }) => {
          await play(page, engine);
          const playFrom = 0;
          await sleep(500);
          await dragFader(page, { pixels: 40, ms: 600 });
          await sleep(700);
          assert.equal(finalLanes(engine, mark).length, 0, "nothing is final before the stop");
          assert.equal(await page.evaluate(() => window.__tarnvelleAutomationWriter.isWriting("1001")), true);
          await stop(page, engine);
          // Read before the key press, it would also count how long the press took to arrive.
          const stoppedNear = engine.stoppedAtTicks;
          await settled(page);

          const finals = finalLanes(engine, mark);
          assert.equal(finals.length, 1);
          const final = finals[0].lane;
          const previews = duringWrites(engine, mark);
          const lastValue = previews.at(-1).params.previewValue;
          // The written range ends near the stop, holding the last value from the release on.
          const end = Math.max(...final.points.filter((p) => p.value === lastValue).map((p) => p.position.ticks));
          assert.ok(Math.abs(end - stoppedNear) < 400, `pass ends at ${end}, stopped near ${stoppedNear}`);
          const releasedHold = final.points.filter((p) => p.value === lastValue);
          assert.ok(releasedHold.length >= 2, "the last value is held to the stop");
          const first = Math.min(...final.points.filter((p) => !old.some((o) => o.position.ticks === p.position.ticks && o.value === p.value)).map((p) => p.position.ticks));
          if (mode === "write") assert.ok(first <= playFrom + 50, `write starts at the play start (${first})`);
          else assert.ok(first >= 480, `latch starts at the touch (${first})`);
          for (const o of old) {
            const t = o.position.ticks;
            const keptHere = final.points.some((p) => p.position.ticks === t && p.value === o.value);
            if (t < first || t > end + 400) assert.ok(keptHere, `old point at ${t} kept`);
            else if (t > first && t < end) assert.ok(!keptHere, `old point at ${t} replaced`);
          }
          assert.deepEqual((await storedLanes(page)).find((l) => l.id === "lane-vol").points, final.points);

          // The pass is one undo step.
          await page.keyboard.press("Control+z");
          await eventually(async () => JSON.stringify((await storedLanes(page)).find((l) => l.id === "lane-vol").points) === JSON.stringify(old));
          await eventually(() => JSON.stringify(engine.lanesOf("1001")[0].points) === JSON.stringify(old));
        },
        { lanes: [volumeLane(old)], mode },
      );
    });
  }

  it("the pan and a send's level knob write lanes of their own targets", async () => {
    await withWriting(
      async ({ page, engine, mark }) => {
        await page.getByTestId("bus-name").fill("Verb");
        await page.getByTestId("add-bus").click();
        await eventually(() => engine.tracks.some((t) => t.type === "bus"));
        const busId = String(engine.tracks.find((t) => t.type === "bus").id);
        await page.waitForSelector(`[data-testid="strip"][data-track-id="${busId}"]`);
        await page.locator('[data-testid="strip"][data-track-id="1001"]').getByTestId("add-send").selectOption(busId);
        await eventually(() => engine.sends.length === 1);
        const sendId = engine.sends[0].id;
        const knob = page.locator(`[data-testid="send"][data-send-id="${sendId}"] [data-testid="send-knob"]`);
        await knob.waitFor();

        await play(page, engine);
        await sleep(200);
        const drag = async (locator, dx, dy) => {
          const b = await boxOf(locator);
          await pacedDrag(page, b.x + b.width / 2, b.y + b.height / 2, { dx, dy, steps: 6, pauseMs: 60 });
        };
        await drag(page.locator('[data-testid="strip"][data-track-id="1001"] [data-testid="pan"]'), -20, 0);
        await drag(knob, 0, -30);
        await sleep(200);
        await stop(page, engine);
        await settled(page);

        const lanes = await storedLanes(page);
        const pan = lanes.find((l) => l.target.type === "TRACK" && l.target.parameterId === "pan");
        const level = lanes.find((l) => l.target.type === "SEND" && l.target.parameterId === "level" && l.target.sendId === sendId);
        assert.ok(pan && pan.points.some((p) => p.value < 0), JSON.stringify(pan));
        assert.ok(level && level.points.some((p) => p.value > 0), JSON.stringify(level));
        assert.equal(finalLanes(engine, mark).length, 2);
      },
      { mode: "latch" },
    );
  });

  it("switching a writing track to read while playing punches out: its pass ends there with one final lane", async () => {
    const old = ramp(100, 480, () => -12);
    await withWriting(
      async ({ page, engine, mark }) => {
        await play(page, engine);
        await sleep(300);
        await dragFader(page, { pixels: 30, ms: 300 });
        await sleep(300);
        assert.equal(await page.evaluate(() => window.__tarnvelleAutomation.setMode("1001", "read")), true);
        const punchedNear = engine.transport.ticks;
        await settled(page);
        assert.equal(await page.evaluate(() => window.__tarnvelleAutomationWriter.isWriting()), false);
        const finals = finalLanes(engine, mark);
        assert.equal(finals.length, 1);
        const written = finals[0].lane.points.filter((p) => p.value !== -12);
        assert.ok(written.length > 0 && Math.max(...written.map((p) => p.position.ticks)) <= punchedNear + 400);
        await sleep(300);
        await stop(page, engine);
        await settled(page);
        assert.equal(finalLanes(engine, mark).length, 1, "the stop adds nothing");
      },
      { lanes: [volumeLane(old)], mode: "write" },
    );
  });

  it("a write the engine refuses ends with its sentence and the lane as it was; a refused final lane leaves the document alone", async () => {
    const old = ramp(20, 960, () => -12);
    await withWriting(
      async ({ page, engine, mark }) => {
        engine.failing.set("automation.setLaneDuringWrite", { error: { code: "VALIDATION", message: "The lane cannot be written now." } });
        await play(page, engine);
        await sleep(200);
        await dragFader(page, { pixels: 30, ms: 400 });
        await settled(page);
        await eventually(async () => /The lane cannot be written now\./.test(await page.locator('[data-testid="notices"]').innerText()));
        assert.equal(finalLanes(engine, mark).length, 0, "nothing half-written is kept");
        assert.deepEqual((await storedLanes(page))[0].points, old);
        assert.equal(duringWrites(engine, mark).length, 1, "the pass stops at the first refusal");

        // The final lane refused: shown, and the page and the engine keep the earlier lane.
        engine.failing.delete("automation.setLaneDuringWrite");
        engine.failOnce.set("automation.setLane", { error: { code: "VALIDATION", message: "The lane was refused." } });
        const before = engine.calls.length;
        await dragFader(page, { pixels: 30, ms: 400 });
        await settled(page);
        await eventually(async () => /The lane was refused\./.test(await page.locator('[data-testid="notices"]').innerText()));
        assert.deepEqual((await storedLanes(page))[0].points, old);
        assert.ok(duringWrites(engine, before).length >= 1);
        // The engine took cut-down lanes during the pass: it gets the earlier lane back.
        await eventually(() => JSON.stringify(engine.lanesOf("1001")[0].points) === JSON.stringify(old));
        assert.equal(engine.writeValues.has("lane-vol"), false);
      },
      { lanes: [volumeLane(old)], mode: "touch", expectedConsole: [/.*/] },
    );
  });

  it("a control moved while stopped, or on a track that only reads, writes nothing", async () => {
    await withWriting(
      async ({ page, engine, mark }) => {
        await dragFader(page, { pixels: 30, ms: 300 });
        await play(page, engine);
        assert.equal(await page.evaluate(() => window.__tarnvelleAutomation.setMode("1001", "read")), true);
        await dragFader(page, { pixels: 30, ms: 300 });
        await stop(page, engine);
        await settled(page);
        assert.equal(duringWrites(engine, mark).length, 0);
        assert.equal(finalLanes(engine, mark).length, 0);
      },
      { mode: "touch" },
    );
  });
});

describe("writing from plug-in gestures", () => {
  async function enableThreshold(page, engine) {
    const insert = engine.insertById("ins-comp") ?? engine.addInsert({ trackId: "1001", pluginType: "COMPRESSOR", id: "ins-comp" });
    insert.automationEnabledParams = ["threshold"];
    await engine.push("insertList", engine.snapshot(engine.insertList()));
    await eventually(() => page.evaluate(() => window.__tarnvelleAutomation.lanes.targetsOf("1001").some((t) => t.target.insertId === "ins-comp" && t.target.parameterId === "threshold")), 20000);
  }

  const insertLane = (page) => eventually(async () => (await storedLanes(page)).some((l) => l.target.type === "INSERT"), 20000).then(async () => (await storedLanes(page)).find((l) => l.target.type === "INSERT"));

  it("a native editor's gestures make an INSERT lane with their values; unknown kinds and inserts are ignored", async () => {
    await withWriting(
      async ({ page, engine, mark }) => {
        await enableThreshold(page, engine);
        await play(page, engine);
        await engine.nativeGesture("ins-comp", "gestureWiggle", "threshold", -5);
        await engine.nativeGesture("ins-other", "gestureBegin", "threshold", -5, -24);
        await engine.push("insertAutomationRequest", { insertId: "ins-comp", parameterId: "threshold" });
        await sleep(200);
        await engine.nativeGesture("ins-comp", "gestureBegin", "threshold", -10, -24);
        for (const v of [-14, -18, -22]) {
          await sleep(150);
          await engine.nativeGesture("ins-comp", "gestureChange", "threshold", v);
        }
        await engine.nativeGesture("ins-comp", "gestureEnd", "threshold", -22);
        await sleep(300);
        await stop(page, engine);
        await settled(page);
        const lane = await insertLane(page);
        assert.deepEqual({ type: lane.target.type, insertId: lane.target.insertId, parameterId: lane.target.parameterId }, { type: "INSERT", insertId: "ins-comp", parameterId: "threshold" });
        const values = lane.points.map((p) => p.value);
        for (const v of [-24, -10, -22]) assert.ok(values.includes(v), `${v} in ${values}`);
        assert.equal(finalLanes(engine, mark).length, 1);
        assert.ok(duringWrites(engine, mark).every((c) => c.params.lane.target.insertId === "ins-comp"), "the ignored gestures wrote nothing");
      },
      { mode: "latch" },
    );
  });

  it("a built-in plug-in page's control sends its gestures, which make an INSERT lane with its values", async () => {
    const engine = new AutomationWriteFakeEngine();
    await withWriting(
      async ({ page, engine: e, mark }) => {
        await enableThreshold(page, e);
        await play(page, e);
        const link = e.windowFor("ins-comp");
        const win = await openPage(browser, { engine: link, path: "plugin-window.html?tarnvelleSurface=builtin-plugin&insertId=ins-comp", viewport: { width: 900, height: 700 } });
        try {
          await win.page.waitForFunction(() => document.body.dataset.ready === "true");
          await win.page.getByTestId("face-tab-list").click();
          const slider = win.page.locator('[data-param-id="threshold"] .param-slider');
          const b = await boxOf(slider);
          await pacedDrag(win.page, b.x + b.width * 0.5, b.y + b.height / 2, { dx: -b.width * 0.32, steps: 8, pauseMs: 80 });
          const sent = () => link.calls.filter((c) => c.method === "inserts.automationRequest").map((c) => c.params);
          // The end follows the engine's answer to the last value.
          await eventually(() => sent().at(-1)?.kind === "gestureEnd");
          const requests = sent();
          assert.equal(requests[0].kind, "gestureBegin");
          await sleep(300);
          await stop(page, e);
          await settled(page);
          const lane = await insertLane(page);
          assert.equal(lane.target.insertId, "ins-comp");
          assert.equal(lane.target.parameterId, "threshold");
          const moved = requests.filter((r) => r.kind === "gestureChange").map((r) => r.value);
          assert.ok(moved.length >= 4);
          const values = lane.points.map((p) => p.value);
          assert.ok(values.includes(moved.at(-1)), `${moved.at(-1)} in ${values}`);
          assert.ok(Math.min(...values) <= Math.min(...moved) + 1e-9);
          assert.equal(finalLanes(e, mark).length, 1);
        } finally {
          await win.context.close();
        }
      },
      { engine, mode: "latch" },
    );
  });
});
