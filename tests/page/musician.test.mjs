// Gestures and layout as a musician meets them, against the fake engine: an
// instrument track made from the browser is the instrument the user sees and
// goes with one undo; a track named after its instrument follows a new one; a
// double-click on a lane makes the region in the cell clicked; a new session
// bounces the mix; letter keys typed on after a dialog closed do nothing; the
// windows from the smallest (960×600) to 1920×1080 cut nothing off; plug-in windows name
// their plug-in and track and close themselves; the save dialog says what
// becomes of the audio.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { InsertsFakeEngine } from "./fakeInserts.mjs";
import { RecordingFakeEngine } from "./fakeRecording.mjs";
import { callsSince, eventually, launchBrowser, openPage, screenshot, sessionDocument, until, withOpenedPage } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const track = (id, type = "audio", name = `T${id}`) => ({ id: String(id), type, name, color: "", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 });

function withSession(fn, { tracks = [track(1001, "audio", "Vox"), track(1002, "midi", "Keys")], engine = new InsertsFakeEngine(), viewport, expectedConsole = [] } = {}) {
  return withOpenedPage(browser, { engine, storedDocument: sessionDocument("Evening", tracks), ...(viewport ? { viewport } : {}) }, fn, { expectedConsole });
}

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function openBrowser(page) {
  await page.getByTestId("open-plugin-browser").click();
  await page.waitForSelector('[data-testid="plugin-browser"]:not([hidden]) [data-testid="plugin-row"]');
}

async function search(page, text) {
  await page.fill('[data-testid="plugin-search"]', text);
  await frames(page);
}

// Ctrl+Z (or Ctrl+Shift+Z) with the keyboard on the arrangement.
async function historyKey(page, keys) {
  await page.locator('[data-testid="lanes"]').click({ position: { x: 600, y: 400 } });
  await page.keyboard.press(keys);
}

describe("instruments from the browser", () => {
  it("adds the instrument the user sees, and one undo takes the track away with it", async () => {
    await withSession(async ({ page, engine }) => {
      await openBrowser(page);
      await page.locator('[data-plugin-type="SYNTH"]').click();
      assert.equal(await page.getByTestId("browser-add-instrument-track").isDisabled(), false);
      // Narrowed to other plug-ins, the highlighted one is gone and so is its button.
      await search(page, "drum");
      assert.equal(await page.locator('[data-plugin-type="SYNTH"]').count(), 0);
      assert.equal(await page.getByTestId("browser-add-instrument-track").isDisabled(), true, "no hidden instrument is added");
      await page.locator('[data-plugin-type="DRUM_MACHINE"]').click();
      assert.match(await page.getByTestId("browser-add-instrument-track").getAttribute("title"), /Drum Machine/);
      await page.getByTestId("browser-add-instrument-track").click();
      await eventually(() => engine.inserts.length === 1);
      const made = engine.tracks.find((t) => t.name === "Drum Machine");
      assert.ok(made, "a track named after the instrument");
      const insertId = engine.inserts[0].id;
      assert.deepEqual([engine.inserts[0].pluginType, engine.inserts[0].trackId], ["DRUM_MACHINE", String(made.id)]);
      await eventually(() => page.evaluate(() => window.__tarnvelleRegions.nextUndoLabel()).then((l) => l === "Add instrument track Drum Machine"));

      await historyKey(page, "Control+z");
      await eventually(() => !engine.tracks.some((t) => t.id === made.id) && engine.inserts.length === 0);
      await page.waitForFunction((id) => !document.querySelector(`[data-testid="track-row"][data-track-id="${id}"]`), String(made.id));
      await historyKey(page, "Control+Shift+z");
      await eventually(() => engine.tracks.some((t) => t.id === made.id && t.name === "Drum Machine") && engine.inserts.some((i) => i.id === insertId && i.trackId === String(made.id)));
      assert.equal(await page.evaluate(() => window.__tarnvelleRegions.nextUndoLabel()), "Add instrument track Drum Machine", "the redo is the same one step");
    });
  });

  it("renames a track named after its instrument when the instrument changes, and keeps a name the user gave", async () => {
    const engine = new InsertsFakeEngine();
    await withSession(async ({ page }) => {
      engine.addInsert({ trackId: "1002", pluginType: "SYNTH", id: "synth-a" });
      engine.addInsert({ trackId: "1003", pluginType: "SYNTH", id: "synth-b" });
      await engine.pushInserts();
      await openBrowser(page);
      await search(page, "drum machine");
      // The old instrument deleted, the new one double-clicked onto the selected track.
      const replace = async (trackId, oldId) => {
        // The page has seen the track play its old instrument.
        await page.waitForFunction((id) => document.querySelectorAll(`[data-insert-id="${id}"]`).length > 0, oldId);
        engine.inserts = engine.inserts.filter((i) => i.id !== oldId);
        await engine.pushInserts();
        await page.locator(`[data-testid="track-row"][data-track-id="${trackId}"]`).dispatchEvent("mousedown");
        await page.locator('[data-plugin-type="DRUM_MACHINE"]').dblclick();
        await eventually(() => engine.inserts.some((i) => i.trackId === trackId && i.pluginType === "DRUM_MACHINE"));
      };
      await replace("1002", "synth-a");
      await eventually(() => engine.find("1002").name === "Drum Machine");
      await replace("1003", "synth-b");
      await frames(page);
      await frames(page);
      assert.equal(engine.find("1003").name, "Lead", "a name the user chose stays");
      assert.equal(engine.find("1002").name, "Drum Machine");
    }, { engine, tracks: [track(1001, "audio", "Vox"), track(1002, "midi", "Synth"), track(1003, "midi", "Lead")] });
  });
});

describe("the arrangement", () => {
  it("makes a double-clicked region in the grid cell under the pointer", async () => {
    await withSession(async ({ page, engine }) => {
      const place = await page.evaluate(() => {
        const tl = window.__tarnvelleTimeline;
        const rect = document.querySelector('[data-testid="lanes"]').getBoundingClientRect();
        // The grid the page snaps to at this zoom: the finest step at least 12 px wide.
        const step = [120, 240, 480, 960, 1920].find((s) => (s / 960) * tl.pixelsPerBeat >= 12);
        // The second track's lane (Keys, an instrument track).
        return { left: rect.left, y: rect.top + 58 + 29, step, ppb: tl.pixelsPerBeat, scroll: tl.scrollTicks };
      });
      const xAt = (ticks) => place.left + ((ticks - place.scroll) / 960) * place.ppb;
      // [where the pointer is, where the region starts]: late in a cell, early in
      // one, and two pixels before the next line.
      const cases = [
        [5760 + place.step - (5 / place.ppb) * 960, 5760],
        [11520 + 0.3 * place.step, 11520],
        [19200 - (2 / place.ppb) * 960, 19200],
      ];
      for (const [at, start] of cases) {
        const before = engine.regions.length;
        await page.mouse.dblclick(xAt(at), place.y);
        await eventually(() => engine.regions.length === before + 1);
        assert.equal(engine.regions[engine.regions.length - 1].start, start, `a double-click at ${at}`);
        await page.waitForFunction((n) => window.__tarnvelleRegions.regions().length === n, before + 1);
      }
    });
  });
});

describe("the bounce dialog", () => {
  it("offers the mix again in a new session", async () => {
    await withSession(async ({ page }) => {
      await page.keyboard.press("Control+b");
      await page.selectOption('[data-testid="bounce-kind"]', "stems");
      await page.click('[data-testid="bounce-close"]');
      await page.click('[data-testid="new-session"]');
      await page.click('[data-testid="new-confirm"]');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 0);
      // Keys wait while the session opens; the rows empty before it has opened.
      await page.waitForSelector('[data-testid="hydration"]', { state: "hidden" });
      await page.keyboard.press("Control+b");
      await page.waitForSelector('[data-testid="bounce-dialog"]:not([hidden])');
      assert.equal(await page.inputValue('[data-testid="bounce-kind"]'), "mix");
      assert.equal(await page.isVisible('[data-testid="bounce-stem-options"]'), false);
    });
  });
});

describe("letter keys", () => {
  it("do nothing once a dialog closed, until the arrangement or the mixer is used again", async () => {
    await withSession(async ({ page, engine }) => {
      const view = () => page.evaluate(() => !document.querySelector('[data-testid="mixer"]').hidden);
      await page.keyboard.press("Control+Shift+s");
      await page.waitForSelector('[data-testid="field-name"]');
      await page.fill('[data-testid="field-name"]', "Evening");
      await page.press('[data-testid="field-name"]', "Enter");
      await until(() => engine.calls.some((c) => c.method === "fs.writeFileAtomic" && String(c.params.path).endsWith("Evening.tvs")));
      const mark = engine.calls.length;
      // Typing that went on after Enter: "m" adds no marker, "x" leaves the view.
      for (const key of ["m", "x", "l"]) await page.keyboard.press(key);
      await frames(page);
      assert.equal(await view(), false);
      assert.deepEqual(callsSince(engine, mark).filter((c) => ["markers.add", "transport.setLoop", "transport.setLoopEnabled"].includes(c.method)), []);
      // Back on the arrangement, the keys work again.
      await page.locator('[data-testid="lanes"]').click({ position: { x: 600, y: 400 } });
      await page.keyboard.press("x");
      await page.waitForSelector('[data-testid="mixer"]:not([hidden])');
    });
  });
});

describe("the windows cut nothing off", () => {
  // Every visible control inside `box` (an element's rect) and inside the window.
  const clipped = (page, selector, within) =>
    page.evaluate(([selector, within]) => {
      const box = document.querySelector(within).getBoundingClientRect();
      const out = [];
      for (const e of document.querySelectorAll(selector)) {
        if (!e.getClientRects().length || getComputedStyle(e).visibility === "hidden") continue;
        const r = e.getBoundingClientRect();
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.right > innerWidth || r.bottom > innerHeight) out.push(`${e.dataset.testid || e.className || e.tagName}: ${Math.round(r.left)}–${Math.round(r.right)}`);
      }
      return out;
    }, [selector, within]);
  // Buttons whose label wrapped onto a second line.
  const wrapped = (page, selector) =>
    page.evaluate((selector) => [...document.querySelectorAll(selector)].filter((b) => b.getClientRects().length && (b.getBoundingClientRect().height > 32 || b.scrollHeight > b.clientHeight + 1)).map((b) => b.textContent), selector);

  for (const [width, height] of [[960, 600], [1100, 700], [1280, 720], [1920, 1080]])
    it(`at ${width}×${height}: the arrangement, the mixer and the audio settings`, async () => {
      await withSession(async ({ page }) => {
        await page.waitForSelector('[data-testid="track-row"]');
        const bar = await page.evaluate(() => {
          const t = document.querySelector(".transport");
          return { overflow: t.scrollWidth - t.clientWidth };
        });
        assert.equal(bar.overflow, 0, "the transport bar holds all its controls");
        assert.deepEqual(await clipped(page, ".transport > *:not(.spacer), .transport button", ".transport"), []);
        assert.deepEqual(await wrapped(page, ".transport button, .headers-toolbar button, .titlebar .title-action"), []);
        assert.deepEqual(await clipped(page, ".titlebar > *:not(.drag-space), .titlebar button", ".titlebar"), [], "the title bar holds its controls, the window's close button among them");
        assert.deepEqual(await clipped(page, ".headers-toolbar > *", ".headers-toolbar"), []);
        await screenshot(page, `musician-arrange-${width}.png`);

        await page.click('[data-testid="view-mix"]');
        await page.waitForSelector('[data-testid="mixer"]:not([hidden]) [data-testid="strip"]');
        assert.deepEqual(await clipped(page, ".mixer-toolbar > *, .transport .tabs", "#app"), []);
        assert.deepEqual(await wrapped(page, ".transport button, .mixer-toolbar button"), []);
        await screenshot(page, `musician-mixer-${width}.png`);

        await page.click('[data-testid="device-settings-open"]');
        await page.waitForSelector('[data-testid="device-settings"]:not([hidden]) [data-testid="latency-manual"]');
        const panel = await page.evaluate(() => {
          const d = document.querySelector('[data-testid="device-settings"]');
          return { overflow: d.scrollWidth - d.clientWidth, bottom: d.getBoundingClientRect().bottom };
        });
        assert.equal(panel.overflow, 0, "no field is wider than the panel");
        assert.ok(panel.bottom <= height, "the panel ends inside the window");
        assert.deepEqual(await clipped(page, '[data-testid="device-settings"] :is(input, select, button)', '[data-testid="device-settings"]'), []);
        const close = await page.locator('[data-testid="device-settings"] [data-testid="device-settings-close"]').boundingBox();
        assert.ok(close && close.y + close.height <= height, "Close can be pressed");
        await screenshot(page, `musician-audio-${width}.png`);
      }, { engine: new RecordingFakeEngine(), viewport: { width, height } });
    });

  it("shows the region inspector beside the plug-in browser, not under it", async () => {
    const engine = new InsertsFakeEngine();
    engine.clips.set("clip-a", { path: "/music/a.wav", durationSec: 30, sampleRate: 48000, channels: 1 });
    await withSession(async ({ page }) => {
      engine.regions.push({ id: "ra", trackId: "1001", clipId: "clip-a", start: 0, end: 7680, offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      await page.evaluate(() => window.__tarnvelleRegions.select(["ra"]));
      await page.waitForSelector('[data-testid="region-inspector"]:not([hidden])');
      await openBrowser(page);
      const [a, b] = await Promise.all([page.locator('[data-testid="region-inspector"]').boundingBox(), page.locator('[data-testid="plugin-browser"]').boundingBox()]);
      assert.ok(a.x + a.width <= b.x || b.x + b.width <= a.x, `apart: inspector ${a.x}–${a.x + a.width}, browser ${b.x}–${b.x + b.width}`);
      await screenshot(page, "musician-inspector-beside-browser.png");
    }, { engine, viewport: { width: 1280, height: 720 } });
  });
});

describe("plug-in windows", () => {
  it("name the plug-in and its track in their title and close from their own strip", async () => {
    const engine = new InsertsFakeEngine();
    engine.tracks.push({ id: 1001, name: "Vox", type: "audio", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
    const eq = engine.addInsert({ trackId: "1001", pluginType: "EQ" });
    const link = engine.windowFor(eq.id);
    const { page, context } = await openPage(browser, { engine: link, path: `plugin-window.html?tarnvelleSurface=builtin-plugin&insertId=${eq.id}`, viewport: { width: 900, height: 600 } });
    try {
      await page.waitForFunction(() => document.body.dataset.ready === "true");
      await eventually(async () => (await page.textContent("#surface")) === `${eq.pluginName} on Vox`);
      assert.equal(await page.title(), `${eq.pluginName} on Vox`);
      await page.click('[data-testid="window-close"]');
      await eventually(() => link.calls.some((c) => c.method === "pluginWindow.close"));
    } finally {
      await context.close();
    }
  });
});

describe("saving", () => {
  it("says in the name dialog what becomes of the audio files", async () => {
    await withSession(async ({ page }) => {
      const note = async (entry) => {
        await page.click('[data-testid="file-menu"]');
        await page.click(`[data-testid="${entry}"]`);
        await page.waitForSelector('[data-testid="save-as-note"]');
        const text = await page.textContent('[data-testid="save-as-note"]');
        await page.click('[data-testid="dialog-cancel"]');
        return text;
      };
      assert.match(await note("save-session-as"), /audio files stay where they are: Save with media, in the File menu, copies them/);
      assert.match(await note("save-session-media"), /audio files it uses are copied into that folder/);
    });
  });
});
