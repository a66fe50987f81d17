// The graph faces of the built-in plug-in windows against the fake engine:
// the EQ's curve held to the response the real EQ renders (the fixture its
// native test keeps true), handles that set parameters through the bridge as
// one gesture each, typed values good and bad, and the compressor's transfer
// curve.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { InsertsFakeEngine } from "./fakeInserts.mjs";
import { findGlyphIconsInPage } from "./iconGlyphs.mjs";
import { boxOf, eventually, launchBrowser, openPage, screenshot } from "./harness.mjs";

const eqFixture = JSON.parse(readFileSync(new URL("./fixtures/eqResponse.json", import.meta.url), "utf8"));

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The plot's scale as the face draws it: 600 units for 20 Hz..20 kHz, 240 for ±range dB.
const plot = { width: 600, height: 240, lowHz: 20, highHz: 20000 };
const xOfHz = (hz) => (plot.width * Math.log(hz / plot.lowHz)) / Math.log(plot.highHz / plot.lowHz);

async function openEq(type = "EQ", parameters = {}) {
  const engine = new InsertsFakeEngine();
  engine.tracks.push({ id: 1001, name: "Vox", type: "audio", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
  const insert = engine.addInsert({ trackId: "1001", pluginType: type });
  Object.assign(insert.parameters, parameters);
  const link = engine.windowFor(insert.id);
  const opened = await openPage(browser, { engine: link, path: `plugin-window.html?tarnvelleSurface=builtin-plugin&insertId=${insert.id}`, viewport: { width: 980, height: 720 } });
  await opened.page.waitForFunction(() => document.body.dataset.ready === "true");
  return { ...opened, engine, link, insert };
}

// The curve's gain at a frequency, read from the drawn path between its vertices.
async function curveDbAt(page, hz) {
  const { d, range } = await page.getByTestId("eq-curve").evaluate((el) => ({ d: el.getAttribute("d"), range: Number(el.ownerSVGElement.dataset.dbRange) }));
  const points = [...d.matchAll(/[ML]([-\d.]+) ([-\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
  const x = xOfHz(hz);
  const i = points.findIndex(([px]) => px >= x);
  const [x1, y1] = points[Math.max(0, i - 1)];
  const [x2, y2] = points[i];
  const y = x2 === x1 ? y2 : y1 + ((y2 - y1) * (x - x1)) / (x2 - x1);
  return ((plot.height / 2 - y) / (plot.height / 2)) * range;
}

const gestures = (link) => link.calls.filter((c) => c.method === "inserts.automationRequest").map((c) => [c.params.kind, c.params.parameterId]);

describe("the EQ's face", () => {
  it("draws the response the EQ renders, names its bands from 1 with their kinds, and keeps the list a tab away", async () => {
    const { page, context, engine, insert, consoleErrors } = await openEq();
    try {
      await page.getByTestId("eq-face").waitFor();
      assert.deepEqual(await page.getByTestId("eq-handle").evaluateAll((els) => els.map((e) => e.textContent)), ["1", "2", "3", "4", "5", "6", "7"]);
      assert.deepEqual(await page.getByTestId("eq-band-kind").allTextContents(), ["Low cut", "Low shelf", "Bell", "Bell", "Bell", "High shelf", "High cut"]);
      assert.equal(await page.locator('[data-testid="face-field"][data-param="band3Freq"]').inputValue(), "1 kHz");
      assert.equal(await page.locator('[data-testid="face-field"][data-param="band1Gain"]').inputValue(), "0.0 dB");
      const defaults = { ...insert.parameters };
      for (const c of eqFixture.cases) {
        Object.assign(insert.parameters, defaults, c.settings);
        await engine.pushInserts();
        const drawn = [];
        await eventually(async () => {
          drawn.length = 0;
          for (const f of c.frequencies) drawn.push(await curveDbAt(page, f));
          return drawn.every((db, i) => Math.abs(db - c.db[i]) < 0.1);
        }, 5000).catch(() => assert.fail(`${c.name}: drawn ${drawn.map((x) => x.toFixed(2))} for ${c.db} at ${c.frequencies}`));
      }
      // The last case's kinds follow the types.
      assert.deepEqual(await page.getByTestId("eq-band-kind").allTextContents(), ["Low cut", "Bell", "Bell", "Bell", "Bell", "Bell", "High cut"]);
      assert.deepEqual(await page.evaluate(findGlyphIconsInPage), []);
      await screenshot(page, "eq-face.png");

      await page.getByTestId("face-tab-list").click();
      assert.equal(await page.getByTestId("eq-face").isVisible(), false);
      assert.equal(await page.locator('[data-param-id="band0Freq"] .param-label').textContent(), "Band 1 Frequency");
      assert.deepEqual(await page.locator('[data-param-id="band1Type"] option').allTextContents(), ["Low shelf", "Bell"]);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("sets frequency and gain from a handle's drag and Q from the wheel, each as one gesture the engine ends on", async () => {
    const { page, context, insert, link } = await openEq();
    try {
      const graph = page.getByTestId("eq-graph");
      const box = await boxOf(graph);
      // The plot's user space inside the picture (its viewBox has gutters).
      const toScreen = await graph.evaluate((svg) => {
        const m = svg.getScreenCTM();
        return [m.a, m.d, m.e, m.f];
      });
      const at = (hz, db) => ({ x: toScreen[2] + toScreen[0] * xOfHz(hz), y: toScreen[3] + toScreen[1] * (plot.height / 2 - (db / 24) * (plot.height / 2)) });
      assert.ok(box.width > 300);
      const handle = page.locator('[data-testid="eq-handle"][data-band="4"]');
      const from = at(1000, 0);
      const to = at(2000, 6);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 4 });
      await page.mouse.move(to.x, to.y, { steps: 4 });
      await page.mouse.up();
      await eventually(() => gestures(link).filter(([k]) => k === "gestureEnd").length === 2);
      assert.ok(Math.abs(insert.parameters.band3Freq / 2000 - 1) < 0.03, String(insert.parameters.band3Freq));
      assert.ok(Math.abs(insert.parameters.band3Gain - 6) < 0.3, String(insert.parameters.band3Gain));
      const g = gestures(link);
      assert.deepEqual(g.filter(([k]) => k !== "gestureChange"), [["gestureBegin", "band3Freq"], ["gestureBegin", "band3Gain"], ["gestureEnd", "band3Freq"], ["gestureEnd", "band3Gain"]]);
      const ends = link.calls.filter((c) => c.method === "inserts.automationRequest" && c.params.kind === "gestureEnd");
      assert.deepEqual(ends.map((c) => c.params.value), [insert.parameters.band3Freq, insert.parameters.band3Gain]);
      // The handle sits where the engine's values put it.
      await eventually(async () => {
        const b = await boxOf(handle);
        const want = at(insert.parameters.band3Freq, insert.parameters.band3Gain);
        return Math.abs(b.x + b.width / 2 - want.x) < 2 && Math.abs(b.y + b.height / 2 - want.y) < 2;
      });

      // The wheel over the handle narrows the bell.
      const q = insert.parameters.band3Q;
      await page.mouse.move(to.x, to.y);
      await page.mouse.wheel(0, -100);
      await eventually(() => insert.parameters.band3Q > q);
      // A cut's handle moves its frequency only.
      const sets = () => link.calls.filter((c) => c.method === "inserts.setParameter").map((c) => c.params.paramId);
      const before = sets().length;
      const cut = at(80, 0);
      await page.mouse.move(cut.x, cut.y);
      await page.mouse.down();
      await page.mouse.move(at(160, 10).x, at(160, 10).y, { steps: 5 });
      await page.mouse.up();
      await eventually(() => Math.abs(insert.parameters.band0Freq / 160 - 1) < 0.03);
      assert.deepEqual([...new Set(sets().slice(before))], ["band0Freq"]);
      await screenshot(page, "eq-face-dragged.png");
    } finally {
      await context.close();
    }
  });

  // Typed into band 4's fields: the value applied (and how the field then shows it), or the refusal.
  const typedCases = [
    ["band3Freq", "1k", 1000, "1 kHz"],
    ["band3Freq", "1.5 kHz", 1500],
    ["band3Freq", "2,5 kHz", 2500, "2.5 kHz"],
    ["band3Freq", "440 Hz", 440, "440 Hz"],
    ["band3Freq", " 250 ", 250],
    ["band3Gain", "-3 dB", -3],
    ["band3Gain", "\u22124.5", -4.5, "-4.5 dB"],
    ["band3Gain", "+6db", 6],
    ["band3Gain", "2,5", 2.5],
    ["band3Q", "0.7", 0.7, "0.70"],
    ["band3Freq", "1,000", /thousands separators/],
    ["band3Freq", "inf", /Type a number for Frequency/],
    ["band3Freq", "-", /Type a number for Frequency/],
    ["band3Freq", "", /Type a value for Frequency/],
    ["band3Freq", "1".repeat(1000), /too long/],
    ["band3Freq", "3 dB", /Frequency takes Hz or kHz/],
    ["band3Freq", "30 kHz", /Frequency goes from 20 Hz to 20 kHz/],
    ["band3Freq", "1e400", /Type a number for Frequency/],
    ["band3Gain", "NaN", /Type a number for Gain/],
    ["band3Gain", "-30 dB", /Gain goes from -24.0 dB to 24.0 dB/],
    ["band3Q", "2 dB", /Q takes a plain number/],
    ["band3Q", "q", /Type a number for Q, such as 0.10\./],
  ];

  it("applies a typed value on Enter, Tab and leaving the field, and refuses what it cannot read beside the field", async () => {
    const { page, context, insert, link } = await openEq();
    try {
      const ways = ["Enter", "Tab", "click away"];
      let n = 0;
      for (const [id, text, want, shownAs] of typedCases) {
        const field = page.locator(`[data-testid="face-field"][data-param="${id}"]`);
        const error = page.locator(`[data-testid="face-error"][data-param="${id}"]`);
        const held = insert.parameters[id];
        const shown = await field.inputValue();
        const setsBefore = link.calls.filter((c) => c.method === "inserts.setParameter").length;
        await field.fill(text);
        const way = ways[n++ % ways.length];
        if (way === "click away") await page.getByTestId("eq-bands").click({ position: { x: 2, y: 2 } });
        else await field.press(way);
        if (typeof want === "number") {
          await eventually(() => insert.parameters[id] === want).catch(() => assert.fail(`${JSON.stringify(text)} by ${way}: ${insert.parameters[id]}`));
          await eventually(async () => (await error.isHidden()) && (!shownAs || (await field.inputValue()) === shownAs)).catch(async () =>
            assert.fail(`${JSON.stringify(text)} by ${way}: field ${await field.inputValue()}, error ${await error.textContent()}`),
          );
        } else {
          await error.waitFor();
          assert.match(await error.textContent(), want, JSON.stringify(text).slice(0, 40));
          assert.equal(await field.inputValue(), shown);
          assert.equal(insert.parameters[id], held);
          assert.equal(link.calls.filter((c) => c.method === "inserts.setParameter").length, setsBefore, JSON.stringify(text).slice(0, 40));
        }
      }
      await screenshot(page, "eq-face-refusal.png");
    } finally {
      await context.close();
    }
  });

  it("refuses the same bad values in the parameter list, and applies a good one on Tab", async () => {
    const { page, context, insert } = await openEq();
    try {
      await page.getByTestId("face-tab-list").click();
      const row = page.locator('[data-param-id="band3Freq"]');
      const entry = row.getByTestId("param-entry");
      for (const bad of ["inf", "-", "1,000", "x".repeat(1000), ""]) {
        await entry.fill(bad);
        await entry.press("Enter");
        await row.getByTestId("param-error").waitFor();
        assert.equal(insert.parameters.band3Freq, 1000, bad.slice(0, 20));
        assert.equal(await entry.inputValue(), "1000 Hz");
      }
      await entry.fill("2k");
      await entry.press("Tab");
      await eventually(() => insert.parameters.band3Freq === 2000);
      await eventually(async () => await row.getByTestId("param-error").isHidden());
      await screenshot(page, "eq-parameter-list.png");
    } finally {
      await context.close();
    }
  });
});

describe("the dynamics faces", () => {
  it("draws the compressor's transfer curve from its settings; the threshold handle and typed ratio set the engine", async () => {
    const { page, context, insert, link } = await openEq("COMPRESSOR", { knee: 0 });
    try {
      await page.getByTestId("dyn-face").waitFor();
      const curveY = async (inDb) =>
        page.getByTestId("dyn-curve").evaluate((el, x) => {
          const pts = [...el.getAttribute("d").matchAll(/[ML]([-\d.]+) ([-\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
          return pts.find(([px]) => px >= x)[1];
        }, ((inDb + 60) / 60) * 220);
      const outDb = async (inDb) => -60 + ((220 - (await curveY(inDb))) / 220) * 60;
      // Threshold -24, ratio 4, no knee: unity below, a quarter of the rise above.
      assert.ok(Math.abs((await outDb(-36)) + 36) < 0.2);
      assert.ok(Math.abs((await outDb(0)) - (-24 + 24 / 4)) < 0.2, String(await outDb(0)));

      const ratio = page.locator('[data-testid="face-field"][data-param="ratio"]');
      await ratio.fill("8:1");
      await ratio.press("Enter");
      await eventually(() => insert.parameters.ratio === 8);
      await eventually(async () => Math.abs((await outDb(0)) - (-24 + 24 / 8)) < 0.2);

      const handle = page.getByTestId("dyn-handle");
      const b = await boxOf(handle);
      const scale = await page.getByTestId("dyn-graph").evaluate((svg) => svg.getScreenCTM().a);
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
      await page.mouse.down();
      await page.mouse.move(b.x + b.width / 2 + (12 / 60) * 220 * scale, b.y + b.height / 2, { steps: 5 });
      await page.mouse.up();
      await eventually(() => gestures(link).some(([k, id]) => k === "gestureEnd" && id === "threshold"));
      assert.ok(Math.abs(insert.parameters.threshold + 12) <= 0.5, String(insert.parameters.threshold));
      await screenshot(page, "compressor-face.png");
    } finally {
      await context.close();
    }
  });

  // Output levels the curve shows for input levels, with each type's defaults.
  const transferCases = [
    ["EXPANDER", [[-20, -20], [-50, -60]]],
    ["GATE", [[-20, -20], [-36, -36]]],
    ["LIMITER", [[-24, -24], [-6, -6], [0, -0.3]]],
  ];
  for (const [type, points] of transferCases)
    it(`draws the ${type.toLowerCase()}'s transfer curve`, async () => {
      const { page, context } = await openEq(type);
      try {
        await page.getByTestId("dyn-face").waitFor();
        for (const [inDb, outDb] of points) {
          const drawn = await page.getByTestId("dyn-curve").evaluate((el, x) => {
            const pts = [...el.getAttribute("d").matchAll(/[ML]([-\d.]+) ([-\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
            return -60 + ((220 - pts.find(([px]) => px >= x - 1e-6)[1]) / 220) * 60;
          }, ((inDb + 60) / 60) * 220);
          assert.ok(Math.abs(drawn - outDb) < 0.2, `${type} at ${inDb} dB: ${drawn}`);
        }
      } finally {
        await context.close();
      }
    });
});

