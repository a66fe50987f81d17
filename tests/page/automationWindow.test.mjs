// The automation window as a second page beside the main page, both against
// the fake engine: it opens with the state the main page stored, its actions
// and keys come back to the main page as that page's own commands, and it
// closes its menus when the window loses the keyboard.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { FakeEngine } from "./fakeEngine.mjs";
import { automationWindowPath, automationWindowSource, withAutomationWindow } from "./fakeAutomationWindow.mjs";
import { beyondContract, callsSince, eventually, launchBrowser, openPage, screenshot, until, withOpenedPage } from "./harness.mjs";

class Engine extends withAutomationWindow(FakeEngine) {}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const volume = { type: "TRACK", parameterId: "volume" };

// The main page with one selected track whose volume lane holds `points` ([ticks, dB]).
async function withSelectedTrack(fn, points = [[0, -12], [1920, -6], [3840, 0]]) {
  const engine = new Engine();
  await withOpenedPage(browser, { engine }, async (opened) => {
    const { page } = opened;
    await page.getByTestId("add-audio-track").click();
    await until(() => engine.tracks.length === 1);
    const trackId = String(engine.tracks[0].id);
    await page.locator('[data-testid="track-row"]').first().dispatchEvent("mousedown");
    await eventually(() => page.evaluate((id) => window.__tarnvelleAutomationWindow.state().trackId === id, trackId));
    const laneId = await page.evaluate(
      async ([id, target, pts]) => {
        const a = window.__tarnvelleAutomationWindow;
        const lane = a.lanes.createLane(id, target);
        lane.points = pts.map(([ticks, value]) => ({ position: { ticks, millis: ticks / 1.92 }, value }));
        return (await a.lanes.commit(lane, "Draw volume")) ? lane.id : null;
      },
      [trackId, volume, points],
    );
    assert.ok(laneId, "the lane was stored");
    await fn({ ...opened, trackId, laneId });
  });
}

async function openFromShortcut(page, engine) {
  await page.keyboard.press("Control+Shift+A");
  await until(() => engine.automationWindow.open);
  const palette = await openPage(browser, { engine, source: automationWindowSource, path: automationWindowPath, viewport: { width: 300, height: 460 } });
  await palette.page.waitForFunction(() => document.body.dataset.ready === "true");
  return palette;
}

const row = (palette, label) => palette.page.locator(`[data-testid="automation-target"][data-label="${label}"]`);
const lanesOf = (engine) => engine.tracks[0].automationLanes ?? [];

describe("the automation window", () => {
  it("opens with the stored state, and its Clear lane reaches the main page, which deletes the lane as one undo step", async () => {
    await withSelectedTrack(async ({ page, engine, trackId, laneId }) => {
      const mark = engine.calls.length;
      const palette = await openFromShortcut(page, engine);
      try {
        // The state is stored before the window opens, so the new window finds it.
        const sent = callsSince(engine, mark).map((c) => c.method);
        assert.ok(sent.indexOf("automationWindow.setState") < sent.indexOf("automationWindow.open"), sent.join(", "));
        const stored = engine.automationWindow.state;
        assert.equal(stored.trackId, trackId);
        const volumeRow = stored.targets.find((t) => t.target.parameterId === "volume");
        assert.deepEqual({ group: volumeRow.group, laneId: volumeRow.laneId, points: volumeRow.points }, { group: "track", laneId, points: 3 });
        assert.deepEqual(
          engine.automationWindowCalls.slice(0, 3).map((c) => [c.method, c.params]),
          [["automationWindowPage.ready", {}], ["automationWindowPage.setContentSize", { width: 300, height: 460 }], ["automationWindowPage.getState", {}]],
        );
        const labels = await palette.page.locator('[data-testid="automation-target"]').evaluateAll((rows) => rows.map((r) => r.dataset.label));
        assert.deepEqual(labels, stored.targets.map((t) => t.label));
        assert.equal(await row(palette, volumeRow.label).getAttribute("data-lane"), laneId);
        assert.equal(await page.getByTestId("view-menu-automation").getAttribute("aria-checked"), "true");
        await screenshot(palette.page, "automation-window.png");

        await row(palette, volumeRow.label).getByTestId("target-actions").click();
        await palette.page.getByTestId("action-clear").click();
        await until(() => lanesOf(engine).length === 0);
        assert.deepEqual(callsSince(engine, mark).filter((c) => c.method === "automation.deleteLane").map((c) => c.params), [{ laneId }]);
        await eventually(async () => (await row(palette, volumeRow.label).getAttribute("data-lane")) === "");

        // Undone on the main page like any of its edits.
        await page.keyboard.press("Control+Z");
        await until(() => lanesOf(engine).length === 1);
        assert.deepEqual(lanesOf(engine)[0].points.map((p) => p.value), [-12, -6, 0]);
        await eventually(async () => (await row(palette, volumeRow.label).getAttribute("data-lane")) === laneId);
        assert.deepEqual(palette.consoleErrors, []);
      } finally {
        await palette.context.close();
      }
    });
  });

  it("closes an open menu when the window loses the keyboard after having had it, and on Escape", async () => {
    await withSelectedTrack(async ({ page, engine }) => {
      const palette = await openFromShortcut(page, engine);
      try {
        const menuOpen = () => palette.page.evaluate(() => window.__tarnvelleAutomationWindowPage.menuOpen());
        await palette.page.getByTestId("automation-mode").click();
        assert.equal(await menuOpen(), true);
        // Opening a menu starts the engine's watch of the window's focus.
        await until(() => engine.automationWindow.watching);
        await engine.automationWindowKeyChanged(true);
        assert.equal(await menuOpen(), true);
        await engine.automationWindowKeyChanged(false);
        await eventually(async () => (await menuOpen()) === false);

        await palette.page.getByTestId("target-actions").first().click();
        assert.equal(await menuOpen(), true);
        await palette.page.keyboard.press("Escape");
        assert.equal(await menuOpen(), false);
        assert.equal(engine.automationWindowCalls.filter((c) => c.method === "automationWindowPage.forwardKey").length, 0, "Escape closed the menu and went no further");

        // A mode picked from the menu is set by the main page and shown back.
        const mark = engine.calls.length;
        await palette.page.getByTestId("automation-mode").click();
        await palette.page.getByTestId("mode-write").click();
        await until(() => callsSince(engine, mark).some((c) => c.method === "tracks.setAutomationMode"));
        assert.deepEqual(callsSince(engine, mark).find((c) => c.method === "tracks.setAutomationMode").params, { trackId: String(engine.tracks[0].id), automationMode: "write" });
        await eventually(async () => /^Write/.test(await palette.page.getByTestId("automation-mode").textContent()));
      } finally {
        await palette.context.close();
      }
    });
  });

  it("keeps an open lane menu over a state that arrives again or changes, so its Clear still lands", async () => {
    await withSelectedTrack(async ({ page, engine, laneId }) => {
      const palette = await openFromShortcut(page, engine);
      try {
        const menuOpen = () => palette.page.evaluate(() => window.__tarnvelleAutomationWindowPage.menuOpen());
        const stored = engine.automationWindow.state;
        const volumeRow = stored.targets.find((t) => t.target.parameterId === "volume");
        await row(palette, volumeRow.label).getByTestId("target-actions").click();
        assert.equal(await menuOpen(), true);
        const before = await palette.page.getByTestId("action-clear").elementHandle();
        await engine.emitToAutomationWindow("automationWindowState", structuredClone(stored));
        assert.equal(await menuOpen(), true, "the same state again leaves the menu alone");
        assert.equal(await before.evaluate((b) => b.isConnected), true, "and the rows are not rebuilt");
        const changed = structuredClone(stored);
        changed.targets.find((t) => t.target.parameterId === "volume").points = 4;
        await engine.emitToAutomationWindow("automationWindowState", changed);
        await eventually(async () => (await row(palette, volumeRow.label).getByTestId("target-points").textContent()) === "4");
        assert.equal(await menuOpen(), true, "a changed state keeps the menu open on its row");
        await palette.page.getByTestId("action-clear").click();
        await until(() => lanesOf(engine).length === 0);
        assert.equal(engine.calls.filter((c) => c.method === "automation.deleteLane").at(-1).params.laneId, laneId);
      } finally {
        await palette.context.close();
      }
    });
  });

  it("carries out arm, show, suspend, thin and write-to-loop as main-page commands", async () => {
    // Four points on one level in a row: the inner two say nothing and thin away. The point halfway
    // up the last rise lies on the straight line in dB, not on the fader's curve the engine plays: it stays.
    await withSelectedTrack(async ({ page, engine, trackId, laneId }) => {
      const palette = await openFromShortcut(page, engine);
      try {
        const info = (param) => engine.automationWindow.state.targets.find((t) => t.target.parameterId === param);
        const pressed = (label, control) => row(palette, label).getByTestId(control).getAttribute("aria-pressed");
        const volumeLabel = info("volume").label;
        const panLabel = info("pan").label;

        await row(palette, volumeLabel).getByTestId("target-arm").click();
        await eventually(() => page.evaluate(([id, t]) => window.__tarnvelleAutomationWindow.lanes.isArmedForWriting(id, t), [trackId, volume]));
        await eventually(async () => (await pressed(volumeLabel, "target-arm")) === "true");

        // Showing a target without a lane makes an empty one, sent to the engine and shown.
        const mark = engine.calls.length;
        await row(palette, panLabel).getByTestId("target-show").click();
        await until(() => lanesOf(engine).some((l) => l.target.parameterId === "pan"));
        assert.deepEqual(lanesOf(engine).find((l) => l.target.parameterId === "pan").points, []);
        await eventually(async () => (await pressed(panLabel, "target-show")) === "true");

        await palette.page.getByTestId("automation-suspend").click();
        await until(() => callsSince(engine, mark).some((c) => c.method === "automation.setSuspended"));
        assert.deepEqual(callsSince(engine, mark).find((c) => c.method === "automation.setSuspended").params, { suspended: true });
        await eventually(async () => (await palette.page.getByTestId("automation-suspend").getAttribute("aria-pressed")) === "true");

        await row(palette, volumeLabel).getByTestId("target-actions").click();
        await palette.page.getByTestId("action-thin").click();
        await until(() => lanesOf(engine).find((l) => l.id === laneId).points.length === 4);
        assert.deepEqual(lanesOf(engine).find((l) => l.id === laneId).points.map((p) => [p.position.ticks, p.value]), [[0, -6], [2880, -6], [3360, -3], [3840, 0]]);

        // The fader's present 0 dB over the loop; the curve around the loop stays as it was.
        await page.evaluate(() => window.tarnvelle.call("transport.setLoop", { startTicks: 960, endTicks: 1920 }));
        await engine.pushTransport();
        await eventually(async () => (await palette.page.evaluate(() => window.__tarnvelleAutomationWindowPage.state().hasLoop)) === true);
        await row(palette, volumeLabel).getByTestId("target-actions").click();
        await palette.page.getByTestId("action-write-loop").click();
        await until(() => lanesOf(engine).find((l) => l.id === laneId).points.length === 8);
        assert.deepEqual(lanesOf(engine).find((l) => l.id === laneId).points.map((p) => [p.position.ticks, p.value]), [[0, -6], [960, -6], [960, 0], [1920, 0], [1920, -6], [2880, -6], [3360, -3], [3840, 0]]);
        assert.deepEqual(palette.consoleErrors, []);
      } finally {
        await palette.context.close();
      }
    }, [[0, -6], [960, -6], [1920, -6], [2880, -6], [3360, -3], [3840, 0]]);
  });

  it("hands over a state that fits one request when a plug-in offers thousands of parameters, and says what it left out", async () => {
    await withSelectedTrack(async ({ page, engine }) => {
      // A plug-in with 3,000 parameters enabled for automation, with labels that take more than a byte each.
      await page.evaluate(() => {
        const lanes = window.__tarnvelleAutomationWindow.lanes;
        const own = lanes.targetsOf.bind(lanes);
        lanes.targetsOf = (id) => [
          ...own(id),
          ...Array.from({ length: 3000 }, (_, i) => ({ group: "inserts", label: `Fréquence ${i} – Ω`, target: { type: "INSERT", parameterId: `p${i}`, insertId: "insert-1" }, min: 0, max: 1, resolution: 0.005, format: String })),
        ];
      });
      const mark = engine.calls.length;
      const palette = await openFromShortcut(page, engine);
      try {
        const request = callsSince(engine, mark).find((c) => c.method === "automationWindow.setState");
        const text = JSON.stringify({ method: "automationWindow.setState", id: "req-999999", params: request.params });
        assert.ok(Buffer.byteLength(text) < 16384, `the request takes ${Buffer.byteLength(text)} bytes`);
        const { targets, omitted } = engine.automationWindow.state;
        assert.deepEqual(targets.filter((t) => t.group === "track").map((t) => t.target.parameterId), ["volume", "pan", "mute"]);
        const inserts = targets.filter((t) => t.group === "inserts");
        assert.ok(inserts.length > 10 && omitted > 0, `${inserts.length} kept, ${omitted} left out`);
        assert.equal(inserts.length + omitted, 3000);
        assert.equal(inserts[inserts.length - 1].target.parameterId, `p${inserts.length - 1}`, "the first ones are kept, in order");
        await palette.page.getByText(`${omitted} more parameters are left out`).waitFor();
      } finally {
        await palette.context.close();
      }
    });
  });

  it("forwards keys the window does not use to the main page, closes from the shortcut there, and ignores events it does not know", async () => {
    await withSelectedTrack(async ({ page, engine }) => {
      const palette = await openFromShortcut(page, engine);
      try {
        // A press on the title strip moves the window; one on its buttons does not.
        await palette.page.locator("#surface").dispatchEvent("pointerdown");
        await palette.page.getByTestId("automation-close").dispatchEvent("pointerdown");
        await until(() => engine.automationWindow.drags === 1);

        await palette.page.keyboard.press("x");
        await eventually(async () => (await page.getByTestId("arrange").isHidden()) === true);
        assert.deepEqual(engine.automationWindowCalls.find((c) => c.method === "automationWindowPage.forwardKey").params.key.key, "x");

        const mark = engine.calls.length;
        await beyondContract(engine, async () => {
          await engine.push("automationWindowEvent", { kind: "resized", width: 10 });
          await engine.push("automationWindowEvent", { kind: "action", action: { type: "explode", trackId: "1" } });
          await engine.push("automationWindowEvent", { kind: "action", action: "clearLane" });
          await engine.push("automationWindowEvent", null);
        });
        await new Promise((r) => setTimeout(r, 200));
        assert.deepEqual(callsSince(engine, mark), [], "nothing was carried out");
        assert.equal(engine.automationWindow.open, true);

        // Ctrl+Shift+A in the window reaches the main page's shortcut, which closes the window.
        await palette.page.keyboard.press("Control+Shift+A");
        await until(() => !engine.automationWindow.open);
        await eventually(async () => (await page.getByTestId("view-menu-automation").getAttribute("aria-checked")) === "false");

        // The View menu opens it again, with a fresh state.
        await page.getByTestId("view-menu").click();
        await page.getByTestId("view-menu-automation").click();
        await until(() => engine.automationWindow.open && engine.automationWindow.state !== undefined);
        await eventually(async () => (await page.getByTestId("view-menu-automation").getAttribute("aria-checked")) === "true");
        assert.deepEqual(palette.consoleErrors, []);
      } finally {
        await palette.context.close();
      }
    });
  });
});
