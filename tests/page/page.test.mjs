// The main window page against a fake engine: what the user does becomes
// exactly the bridge calls the engine understands, pushes update the view,
// bad answers are shown as sentences, and a stuck call never blocks the page.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { FakeEngine } from "./fakeEngine.mjs";
import { beyondContract, boxOf, callsSince, eventually, launchBrowser, openPage, scaled, screenshot, until, waitForBoot } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Every test opens its own page; console errors fail it, except those the
// test itself provokes (the browser logs a resource that answers 404).
async function withPage(fn, options = {}) {
  const opened = await openPage(browser, options);
  try {
    await waitForBoot(opened.page, opened.engine);
    await fn(opened);
    const expected = options.expectedConsole ?? [];
    const unexpected = opened.consoleErrors.filter((text) => !expected.some((re) => re.test(text)));
    assert.deepEqual(unexpected, [], "the page logged errors");
  } finally {
    await opened.context.close();
  }
}

const methods = (calls) => calls.map((c) => c.method);
// The shell's own start-up calls (background colour, splash, platform, capabilities, menu, readiness).
const shellStartup = new Set(["app.getStartupProjectPath", "app.setNativeBackground", "app.setSplashStatus", "app.getPlatformInfo", "app.getResourceProviderRoot", "getCapabilities", "app.setMenuModel", "devices.getReadiness", "engine.getEditGeneration"]);
const sessionFlow = (calls) => calls.filter((c) => !shellStartup.has(c.method));
const rows = (page) => page.locator('[data-testid="track-row"]');
const names = (page) => page.locator('[data-testid="track-row"] [data-testid="track-name"]').allTextContents();

async function settle(page, engine, count) {
  await until(() => engine.calls.length >= count);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe("start-up", () => {
  it("says once that no audio device opened, with the devices the engine tried", async () => {
    for (const [error, shown] of [
      ["No audio device could be opened", "No audio device could be opened, so nothing can be heard or recorded."],
      ["No audio device could be opened (input 'In', output 'Out').", "No audio device could be opened (input 'In', output 'Out'), so nothing can be heard or recorded."],
      ["The device is busy.", "No audio device could be opened, so nothing can be heard or recorded. The device is busy."],
    ]) {
      const engine = new FakeEngine();
      engine.failing.set("devices.prepareSessionAudio", { success: false, inputDeviceId: "", outputDeviceId: "", sampleRate: 0, sampleRateMismatch: null, error });
      await withPage(
        async ({ page }) => {
          await page.locator('[data-testid="no-device-banner"]').waitFor({ state: "visible" });
          assert.equal(await page.locator('[data-testid="no-device-banner"] span').first().textContent(), shown);
        },
        { engine },
      );
    }
  });

  it("reports ready, opens a new session document and reads the engine's state", async () => {
    await withPage(async ({ engine }) => {
      const calls = callsSince(engine, 0);
      assert.deepEqual(methods(calls), [
        "app.setNativeBackground",
        "app.setSplashStatus",
        "app.frontendReady",
        "app.setSplashStatus",
        "app.getPlatformInfo",
        "app.getResourceProviderRoot",
        "getCapabilities",
        "app.setMenuModel",
        "app.getStartupProjectPath",
        "session.prepareReplacement",
        "session.hydrate",
        "session.hydrateFinalize",
        "session.hydrateFinalize",
        "engine.getEditGeneration",
        "app.enterDaw",
        "devices.prepareSessionAudio",
        "tracks.getAll",
        "transport.getState",
        "devices.getReadiness",
        "app.requestWindowChromeState",
      ]);
      assert.deepEqual(calls[0].params, { color: "#15171b" }, "the page's colour behind the view before anything else");
      const doc = calls[10].params;
      assert.equal(doc.tempo, 120);
      assert.deepEqual(doc.timeSignature, { numerator: 4, denominator: 4 });
      assert.equal(doc.loopEnabled, false);
      assert.deepEqual(doc.tracks.map((t) => [t.type, t.id]), [["master", "999"]]);
      assert.deepEqual(calls[11].params, { generation: 1 });
    });
  });

  it("reopens the document the page kept, sending a large one as a verified hydration file", async () => {
    const engine = new FakeEngine();
    const tracks = Array.from({ length: 120 }, (_, i) => ({ id: String(1000 + i), type: "audio", name: `Take ${i + 1} with a long descriptive name`, color: "22c55e", channelCount: 1, muted: i === 3, solo: false, gainDb: -3, pan: 0 }));
    const doc = { version: 1, name: "Big session", tempo: 98, timeSignature: { numerator: 3, denominator: 4 }, metronomeEnabled: false, countInEnabled: false, loopEnabled: false, playheadTicks: 0, tracks: [...tracks, { id: "999", type: "master", name: "Master", color: "ef4444", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 }], buses: [], sends: [] };
    // Stored before the page's first script runs: writing it into a running
    // page and reloading races the page's own saves of its document.
    // Not a secure context: the SHA-256 and the file name are the page's own.
    const opened = await openPage(browser, { engine, origin: "http://tarnvelle.test", storedDocument: doc });
    try {
      await waitForBoot(opened.page, engine);
      const calls = sessionFlow(callsSince(engine, 0));
      // The engine is asked first for regions only it holds (none here: it has just started).
      assert.deepEqual(methods(calls).slice(0, 7), ["app.frontendReady", "regions.getAll", "session.prepareReplacement", "fs.getAppSupportDir", "fs.ensureDir", "fs.writeFileAtomic", "session.hydrate"]);
      assert.deepEqual(calls[4].params, { path: "/home/user/.config/Tarnvelle Pro/Hydration" });
      const write = calls[5].params;
      assert.match(write.path, /^\/home\/user\/\.config\/Tarnvelle Pro\/Hydration\/hydrate-[0-9a-f-]{36}\.json$/);
      assert.equal(write.sha256, createHash("sha256").update(write.contents, "utf8").digest("hex"));
      assert.equal(JSON.parse(write.contents).tracks.length, 121);
      assert.deepEqual(calls[6].params, { resourceFile: write.path });
      await until(() => engine.tracks.length === 120);
      await opened.page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 120);
      assert.equal(await opened.page.evaluate(() => window.isSecureContext), false);
      assert.equal(await opened.page.locator('[data-testid="session-name"]').textContent(), "Big session");
      assert.deepEqual(opened.consoleErrors, []);
    } finally {
      await opened.context.close();
    }
  });
});

describe("ready", () => {
  // The engine shows the window when the page says it is ready: nothing the
  // page need not wait for may stand before that call.
  it("is said without waiting for the engine's answers to the first calls, and a push right after reaches the page", async () => {
    const engine = new FakeEngine();
    // An engine that has not answered the background colour and the splash text yet.
    engine.held.add("app.setNativeBackground");
    engine.held.add("app.setSplashStatus");
    // It re-issues its input notices as soon as the page is ready, before answering.
    const sentence = "Tarnvelle Pro has no audio input: Audio > Input is No input, or no input device is connected.";
    const dispatch = engine.dispatch.bind(engine);
    engine.dispatch = async (method, p) => {
      if (method === "app.frontendReady") await engine.push("recordingWarning", { trackId: 0, code: "audio-no-input-device", title: "No audio input", message: sentence });
      return dispatch(method, p);
    };
    // A warning notice stays five seconds, which a loaded machine can spend
    // before the boot is over: every notice shown is kept from the start.
    const keepNotices = () => {
      window.__noticesShown = [];
      new MutationObserver(() => {
        for (const n of document.querySelectorAll('[data-testid="notice"] .notice-text'))
          if (!window.__noticesShown.includes(n.textContent)) window.__noticesShown.push(n.textContent);
      }).observe(document, { childList: true, subtree: true, characterData: true });
    };
    const opened = await openPage(browser, { engine, initScript: keepNotices });
    try {
      await waitForBoot(opened.page, engine);
      assert.deepEqual(methods(callsSince(engine, 0)).slice(0, 3), ["app.setNativeBackground", "app.setSplashStatus", "app.frontendReady"]);
      await opened.page.waitForFunction((text) => window.__noticesShown.some((shown) => shown.includes(text)), sentence);
      assert.deepEqual(opened.consoleErrors, []);
    } finally {
      await opened.context.close();
    }
  });
});

describe("the kept document", () => {
  it("survives an engine slow to answer that the page is ready", async () => {
    const engine = new FakeEngine();
    engine.slow.set("app.frontendReady", 1500);
    const doc = { version: 1, name: "Kept", tempo: 90, timeSignature: { numerator: 4, denominator: 4 }, metronomeEnabled: false, countInEnabled: false, loopEnabled: false, playheadTicks: 0, tracks: [{ id: "1000", type: "audio", name: "Vox", color: "", channelCount: 1, muted: false, solo: false, gainDb: 0, pan: 0 }, { id: "999", type: "master", name: "Master", color: "ef4444", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 }], buses: [], sends: [] };
    const opened = await openPage(browser, { engine, storedDocument: doc });
    try {
      await waitForBoot(opened.page, engine);
      const hydrate = callsSince(engine, 0).find((c) => c.method === "session.hydrate");
      assert.equal(hydrate.params.name, "Kept");
      assert.deepEqual(hydrate.params.tracks.map((t) => t.name), ["Vox", "Master"]);
      assert.equal(await opened.page.locator('[data-testid="session-name"]').textContent(), "Kept");
    } finally {
      await opened.context.close();
    }
  });
});

describe("plug-ins in a session", () => {
  it("tell the engine when each plug-in's name is on screen", async () => {
    const engine = new FakeEngine();
    const doc = { version: 1, name: "With plug-ins", tempo: 120, timeSignature: { numerator: 4, denominator: 4 }, metronomeEnabled: false, countInEnabled: false, loopEnabled: false, playheadTicks: 0, tracks: [{ id: "1000", type: "audio", name: "Gtr", color: "", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 }, { id: "999", type: "master", name: "Master", color: "ef4444", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 }], buses: [], sends: [], inserts: [{ trackId: "1000", pluginType: "vst3:amp", pluginName: "Amp Sim" }, { trackId: "999", pluginType: "vst3:limiter", pluginName: "Limiter" }] };
    const opened = await openPage(browser, { engine, storedDocument: doc });
    try {
      await waitForBoot(opened.page, engine);
      const calls = sessionFlow(callsSince(engine, 0));
      assert.deepEqual(methods(calls).slice(0, 7), ["app.frontendReady", "regions.getAll", "session.prepareReplacement", "session.hydrate", "session.hydrateProgressPainted", "session.hydrateProgressPainted", "session.hydrateFinalize"]);
      assert.deepEqual(calls[4].params, { token: 7, paintedText: "Amp Sim" });
      assert.deepEqual(calls[5].params, { token: 8, paintedText: "Limiter" });
      assert.deepEqual(calls[3].params.inserts, doc.inserts, "the page's inserts travel with the document");
      assert.deepEqual(opened.consoleErrors, []);
    } finally {
      await opened.context.close();
    }
  });
});

describe("a new session", () => {
  it("asks first, then replaces the open session with an empty document", async () => {
    await withPage(async ({ page, engine }) => {
      await page.getByTestId("add-audio-track").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 1);
      let mark = engine.calls.length;
      await page.getByTestId("new-session").click();
      await page.waitForSelector('[data-testid="new-session-dialog"]:not([hidden])');
      await page.keyboard.press("Escape");
      await page.waitForSelector('[data-testid="new-session-dialog"]', { state: "hidden" });
      assert.deepEqual(callsSince(engine, mark), [], "cancelled: nothing sent");

      await page.getByTestId("new-session").click();
      await page.getByTestId("new-confirm").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 0);
      await until(() => engine.calls.slice(mark).some((c) => c.method === "transport.getState"));
      const calls = callsSince(engine, mark);
      assert.deepEqual(methods(calls), [
        "session.prepareReplacement",
        "session.hydrate",
        "session.hydrateFinalize",
        "session.hydrateFinalize",
        "engine.getEditGeneration",
        "app.enterDaw",
        "devices.prepareSessionAudio",
        "tracks.getAll",
        "transport.getState",
      ]);
      assert.deepEqual(calls[1].params.tracks.map((t) => t.type), ["master"]);
    });
  });
});

describe("tracks, transport and loop", () => {
  it("turns the user's actions into exactly the engine's calls, in order", async () => {
    await withPage(async ({ page, engine }) => {
      let mark = engine.calls.length;
      for (let i = 0; i < 3; i++) {
        await page.getByTestId("add-audio-track").click();
        await settle(page, engine, mark + i + 1);
        // The next track's place is counted from the tracks the page holds: wait for this one's reply.
        await page.waitForFunction((n) => document.querySelectorAll('[data-testid="track-row"]').length === n, i + 1);
      }
      assert.deepEqual(callsSince(engine, mark), [0, 1, 2].map((index) => ({ method: "tracks.create", params: { type: "audio", index, color: ["#3b82f6", "#22c55e", "#eab308"][index] } })));
      assert.deepEqual(await names(page), ["Track 1", "Track 2", "Track 3"]);
      const [id1, id2, id3] = engine.tracks.map((t) => String(t.id));

      // Rename the second track.
      mark = engine.calls.length;
      await rows(page).nth(1).getByTestId("track-name").dblclick();
      await page.getByTestId("rename-input").fill("Lead vocal");
      await page.getByTestId("rename-input").press("Enter");
      await settle(page, engine, mark + 1);
      assert.deepEqual(callsSince(engine, mark), [{ method: "tracks.setName", params: { trackId: id2, name: "Lead vocal" } }]);
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-name"]')[1].textContent === "Lead vocal");

      // Mute the first, solo the third.
      mark = engine.calls.length;
      await rows(page).nth(0).getByTestId("mute").click();
      await rows(page).nth(2).getByTestId("solo").click();
      await settle(page, engine, mark + 2);
      assert.deepEqual(callsSince(engine, mark), [
        { method: "tracks.setMute", params: { trackId: id1, muted: true } },
        { method: "tracks.setSolo", params: { trackId: id3, soloed: true } },
      ]);
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="mute"]')[0].getAttribute("aria-pressed") === "true");
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="solo"]')[2].getAttribute("aria-pressed") === "true");

      // Drag the third track above the first.
      mark = engine.calls.length;
      const grip = rows(page).nth(2).locator(".grip");
      const box = await boxOf(grip);
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      for (let step = 1; step <= 6; step++) await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - (2 * 58 * step) / 6);
      await page.mouse.up();
      await settle(page, engine, mark + 1);
      assert.deepEqual(callsSince(engine, mark), [{ method: "tracks.reorder", params: { trackId: id3, newIndex: 0 } }]);
      assert.deepEqual(await names(page), ["Track 3", "Track 1", "Lead vocal"]);

      // Play and stop.
      mark = engine.calls.length;
      await page.getByTestId("play").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="play"]').getAttribute("aria-pressed") === "true");
      await page.getByTestId("stop").click();
      await settle(page, engine, mark + 2);
      assert.deepEqual(methods(callsSince(engine, mark)), ["transport.play", "transport.stop"]);
      await page.waitForFunction(() => document.querySelector('[data-testid="play"]').getAttribute("aria-pressed") === "false");

      // Drag on the ruler from beat 4 to beat 12: a loop over those beats (36 px a beat, snapped to beats).
      mark = engine.calls.length;
      const ruler = await boxOf(page.getByTestId("ruler"));
      await page.mouse.move(ruler.x + 4 * 36 + 3, ruler.y + 20);
      await page.mouse.down();
      await page.mouse.move(ruler.x + 8 * 36, ruler.y + 20, { steps: 4 });
      await page.mouse.move(ruler.x + 12 * 36 - 4, ruler.y + 20, { steps: 4 });
      await page.mouse.up();
      await settle(page, engine, mark + 1);
      assert.deepEqual(callsSince(engine, mark), [{ method: "transport.setLoop", params: { startTicks: 4 * 960, endTicks: 12 * 960 } }]);
      await page.waitForFunction(() => document.querySelector('[data-testid="loop"]').getAttribute("aria-pressed") === "true");

      // A click on the ruler moves the play head there.
      mark = engine.calls.length;
      await page.mouse.click(ruler.x + 16 * 36, ruler.y + 20);
      await settle(page, engine, mark + 1);
      assert.deepEqual(callsSince(engine, mark), [{ method: "transport.seek", params: { ticks: 16 * 960 } }]);
      await page.waitForFunction(() => document.querySelector('[data-testid="position-bars"]').textContent === "5.1.1");

      // Tempo and time signature.
      mark = engine.calls.length;
      await page.getByTestId("tempo").fill("96.5");
      await page.getByTestId("tempo").press("Enter");
      await page.getByTestId("time-signature").fill("3/4");
      await page.getByTestId("time-signature").press("Enter");
      await settle(page, engine, mark + 2);
      assert.deepEqual(callsSince(engine, mark), [
        { method: "transport.setTempo", params: { bpm: 96.5 } },
        { method: "transport.setTimeSignature", params: { numerator: 3, denominator: 4 } },
      ]);
      await page.waitForFunction(() => document.querySelector('[data-testid="position-bars"]').textContent === "6.2.1");

      await engine.push("meterFrame", { tracks: [{ trackId: Number(id3), peakL: 0.7, peakR: 0.5, rmsL: 0.3, rmsR: 0.25, audible: true }, { trackId: 999, peakL: 0.6, peakR: 0.6, rmsL: 0.3, rmsR: 0.3, audible: true }], preFader: false, seq: 1 });
      await screenshot(page, "main-view.png");

      // The mixer shows the same tracks; its fader and pan reach the engine.
      await page.getByTestId("view-mix").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="strip"]').length === 4);
      mark = engine.calls.length;
      const fader = await boxOf(page.getByTestId("fader").nth(1));
      await page.mouse.click(fader.x + fader.width / 2, fader.y + 2);
      const pan = await boxOf(page.getByTestId("pan").nth(1));
      await page.mouse.click(pan.x + 1, pan.y + pan.height / 2);
      await settle(page, engine, mark + 2);
      const mix = callsSince(engine, mark);
      assert.deepEqual(methods(mix), ["tracks.setGain", "tracks.setPan"]);
      assert.equal(mix[0].params.trackId, id1);
      assert.ok(mix[0].params.gainDb > 5 && mix[0].params.gainDb <= 6, `fader top is near +6 dB, got ${mix[0].params.gainDb}`);
      assert.ok(mix[1].params.pan < -0.9, "pan far left");
      // The pan reads in words under its slider once the engine has it.
      const readout = (trackId) => page.locator(`[data-testid="strip"][data-track-id="${trackId}"] [data-testid="pan-readout"]`);
      const panned = String(mix[1].params.trackId);
      await eventually(async () => (await readout(panned).textContent()) === `${Math.round(-engine.tracks.find((t) => String(t.id) === panned).pan * 100)} L`);
      assert.equal(await readout([id1, id2, id3].find((id) => id !== panned)).textContent(), "C");
      await engine.push("meterFrame", { tracks: [{ trackId: Number(id3), peakL: 1.2, peakR: 0.5, rmsL: 0.6, rmsR: 0.25, audible: true }, { trackId: 999, peakL: 0.8, peakR: 0.7, rmsL: 0.4, rmsR: 0.35, audible: true }], preFader: false, seq: 2 });
      await page.waitForTimeout(50);
      await screenshot(page, "mixer.png");
    });
  });

  it("shows the rows' icons as bitmaps, the delete picture only on a hovered row or with focus", async () => {
    await withPage(async ({ page, engine }) => {
      const mark = engine.calls.length;
      for (let i = 0; i < 2; i++) await page.getByTestId("add-audio-track").click();
      await settle(page, engine, mark + 2);
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 2);
      const picture = (row, selector) => rows(page).nth(row).locator(selector).evaluate((el) => getComputedStyle(el).backgroundImage);
      // Vector pictures are painted again with each row a scroll brings in; bitmaps are only copied.
      await eventually(async () => (await picture(0, ".grip")).startsWith('url("data:image/png'));
      assert.match(await picture(0, ".type-icon"), /^url\("data:image\/png/);
      await page.mouse.move(1, 1);
      assert.equal(await picture(0, '[data-testid="delete"]'), "none");
      await rows(page).nth(0).hover();
      assert.match(await picture(0, '[data-testid="delete"]'), /^url\("data:image\/png/);
      assert.equal(await picture(1, '[data-testid="delete"]'), "none");
      await rows(page).nth(1).getByTestId("delete").hover();
      assert.match(await picture(1, '[data-testid="delete"]'), /^url\("data:image\/png/);
      const hovered = await rows(page).nth(1).getByTestId("delete").evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.equal(hovered, "rgb(47, 29, 32)");
      // Reached by the keyboard, the button shows.
      await page.mouse.move(1, 1);
      await rows(page).nth(1).getByTestId("mute").focus();
      await page.keyboard.press("Shift+Tab");
      await eventually(async () => (await page.evaluate(() => document.activeElement?.dataset.testid)) === "delete");
      assert.match(await picture(1, '[data-testid="delete"]'), /^url\("data:image\/png/);
    });
  });

  it("follows the keyboard shortcuts users expect, but not while typing", async () => {
    await withPage(async ({ page, engine }) => {
      let mark = engine.calls.length;
      await page.keyboard.press("Space");
      await settle(page, engine, mark + 1);
      await page.waitForFunction(() => document.querySelector('[data-testid="play"]').getAttribute("aria-pressed") === "true");
      await page.keyboard.press("Space");
      await page.keyboard.press("l"); // no range yet: the four bars from the play head
      await settle(page, engine, mark + 3);
      await page.waitForFunction(() => document.querySelector('[data-testid="loop"]').getAttribute("aria-pressed") === "true");
      await page.keyboard.press("L");
      await settle(page, engine, mark + 4);
      await page.waitForFunction(() => document.querySelector('[data-testid="loop"]').getAttribute("aria-pressed") === "false");
      await page.keyboard.press("l");
      await page.keyboard.press("Home");
      await settle(page, engine, mark + 6);
      assert.deepEqual(callsSince(engine, mark), [
        { method: "transport.play", params: {} },
        { method: "transport.stop", params: {} },
        { method: "transport.setLoop", params: { startTicks: 0, endTicks: 4 * 4 * 960 } },
        { method: "transport.setLoopEnabled", params: { enabled: false } },
        { method: "transport.setLoopEnabled", params: { enabled: true } },
        { method: "transport.seek", params: { ticks: 0 } },
      ]);

      // After using a track's volume slider, space still plays.
      await page.getByTestId("add-audio-track").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="gain"]').length === 1);
      await page.getByTestId("gain").focus();
      mark = engine.calls.length;
      await page.keyboard.press("Space");
      await settle(page, engine, mark + 1);
      assert.deepEqual(methods(callsSince(engine, mark)), ["transport.play"]);

      mark = engine.calls.length;
      await page.getByTestId("tempo").click();
      await page.keyboard.type(" l");
      await page.keyboard.press("Escape");
      await page.waitForTimeout(100);
      assert.deepEqual(callsSince(engine, mark), [], "typing in a field sends nothing");
    });
  });
});

describe("pushes", () => {
  it("update the view: track list, transport, meters with peak hold and clip light", async () => {
    await withPage(async ({ page, engine }) => {
      engine.tracks.push({ id: 42, name: "Drums", type: "audio", muted: false, soloed: true, color: "a855f7", gainDb: -6, pan: 0.5, channelCount: 2 });
      engine.tracks.push({ id: 43, name: "Keys", type: "midi", muted: true, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: 2 });
      await engine.pushTrackList();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 2);
      assert.deepEqual(await names(page), ["Drums", "Keys"]);
      assert.equal(await rows(page).nth(0).getByTestId("solo").getAttribute("aria-pressed"), "true");
      assert.equal(await rows(page).nth(1).getByTestId("mute").getAttribute("aria-pressed"), "true");

      engine.transport.playing = true;
      engine.transport.ticks = 2 * 4 * 960 + 960;
      await engine.pushTransport();
      await page.waitForFunction(() => document.querySelector('[data-testid="play"]').getAttribute("aria-pressed") === "true");
      engine.transport.playing = false;
      await engine.pushTransport();
      await page.waitForFunction(() => document.querySelector('[data-testid="play"]').getAttribute("aria-pressed") === "false");
      await page.waitForFunction(() => document.querySelector('[data-testid="position-bars"]').textContent === "3.2.1");
      assert.equal(await page.getByTestId("position-time").textContent(), "0:04.500");

      await page.getByTestId("view-mix").click();
      const pixel = (index, y) =>
        page.evaluate(
          ([i, yy]) => {
            const c = document.querySelectorAll(".strip-meter")[i];
            const d = c.getContext("2d").getImageData(1, yy, 1, 1).data;
            return [d[0], d[1], d[2]];
          },
          [index, y],
        );
      // A loud frame on Drums, sent by reference as frames too large to send inline
      // are (a session of hundreds of tracks).
      const quiet = Array.from({ length: 300 }, (_, i) => ({ trackId: 5000 + i, peakL: 0, peakR: 0, rmsL: 0, rmsR: 0, audible: false }));
      const frame = { tracks: [{ trackId: 42, peakL: 1.05, peakR: 0.4, rmsL: 0.5, rmsR: 0.2, audible: true }, ...quiet], preFader: false, seq: 7 };
      const frameText = JSON.stringify(frame);
      engine.snapshots.set("meter-frame-latest.json", frameText);
      await engine.push("meterFrame", { resourcePath: "tarnvelle/bridge-snapshots/meter-frame-latest.json", byteSize: Buffer.byteLength(frameText), sequence: 7 });
      await page.waitForFunction(() => {
        const d = document.querySelectorAll(".strip-meter")[0].getContext("2d").getImageData(1, 1, 1, 1).data;
        return d[0] > 200 && d[1] < 100;
      });
      // The peak hold line stays near the top after the level fell away; the clip light stays until clicked.
      await engine.push("meterFrame", { tracks: [{ trackId: 42, peakL: 0, peakR: 0, rmsL: 0, rmsR: 0, audible: false }], preFader: false, seq: 8 });
      // Looked at as soon as the quiet frame is drawn (its solid RMS body gone
      // from the middle of the bar), not after a fixed wait: the hold lasts
      // 1.5 s from the loud frame, which a loaded machine can use up.
      const holdVisible = await page
        .waitForFunction(() => {
          const c = document.querySelectorAll(".strip-meter")[0];
          const ctx = c.getContext("2d");
          if (ctx.getImageData(2, Math.floor(c.height / 2), 1, 1).data[1] > 170) return false;
          for (let y = 8; y < 20; y++) {
            const d = ctx.getImageData(2, y, 1, 1).data;
            if (d[0] > 200 && d[1] < 100) return true; // the hold line of a clipped peak is red
          }
          return false;
        }, null, { timeout: scaled(20000) })
        .then(() => true, () => false);
      assert.ok(holdVisible, "peak hold line shown");
      assert.deepEqual(await pixel(0, 1), [239, 68, 68], "clip light latched");
      await page.locator(".strip-meter").nth(0).click();
      await page.waitForTimeout(50);
      assert.notDeepEqual(await pixel(0, 1), [239, 68, 68], "a click resets the clip light");
    });
  });

  it("shows the engine's newer lists while they come faster than the page reads them", async () => {
    await withPage(async ({ page, engine }) => {
      await page.getByTestId("add-audio-track").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 1);
      // Each list is read only once the next has come, as on a busy machine
      // while a take records and the engine pushes at every tick.
      const gates = [];
      await page.route("**/tarnvelle/bridge-snapshots/slow-*", async (route) => {
        const k = Number(/slow-(\d+)/.exec(route.request().url())[1]);
        await gates[k].opened;
        await route.fulfill({ status: 200, contentType: "application/json", body: engine.snapshotText(`slow-${k}.json`) });
      });
      for (let k = 1; k <= 5; k++) {
        let open;
        gates[k] = { opened: new Promise((r) => (open = r)), open };
        const list = engine.trackList().map((t) => (t.type === "master" ? t : { ...t, name: `Take ${k}` }));
        const text = JSON.stringify(list);
        engine.snapshots.set(`slow-${k}.json`, text);
        await engine.push("trackList", { resourcePath: `tarnvelle/bridge-snapshots/slow-${k}.json`, byteSize: text.length, sequence: 1000 + k });
        if (k > 1) gates[k - 1].open();
      }
      // The fifth is still being read; the fourth, read after the fifth came, shows.
      await page.waitForFunction(() => /Take [1-4]/.test(document.querySelector('[data-testid="track-name"]').textContent));
      gates[5].open();
      await page.waitForFunction(() => document.querySelector('[data-testid="track-name"]').textContent === "Take 5");
    });
  });

  it("of unexpected shapes, failed snapshot reads and error replies never break the page", async () => {
    await withPage(async ({ page, engine }) => {
      await page.getByTestId("add-audio-track").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 1);
      for (const [event, data] of [
        ["trackList", { not: "a list" }],
        ["trackList", [null, 7, { name: "no id" }]],
        ["trackList", { resourcePath: "tarnvelle/bridge-snapshots/gone.json", byteSize: 10, sequence: 999 }],
        ["transportState", "playing"],
        ["transportState", { isPlaying: "yes" }],
        ["meterFrame", null],
        ["meterFrame", { tracks: "loud" }],
        ["windowChromeState", 12],
        ["hydrationProgress", []],
        ["recordingWarning", { title: 5 }],
        ["nativeAudioFilesDropped", { files: [null, { name: 3 }] }],
      ])
        await beyondContract(engine, () => engine.push(event, data));
      await page.waitForTimeout(100);
      assert.equal(await rows(page).count(), 1);
      assert.equal(await page.getByTestId("hydration").isHidden(), true);

      // Error replies become sentences on screen.
      engine.failing.set("tracks.setName", engine.snapshot({ error: { code: "NOT_FOUND", message: "Track not found" } }));
      engine.failing.set("transport.play", { error: { code: "SAMPLE_RATE_MISMATCH", message: "Cannot play: the device runs at 48000 Hz" } });
      engine.failing.set("tracks.setMute", "error: unknown tracks method: tracks.setMute");
      engine.offContract = new Set(["tracks.setMute"]);
      await rows(page).nth(0).getByTestId("track-name").dblclick();
      await page.getByTestId("rename-input").fill("Bass");
      await page.getByTestId("rename-input").press("Enter");
      await page.getByTestId("play").click();
      await rows(page).nth(0).getByTestId("mute").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="notice"]').length >= 3);
      const notices = await page.locator('[data-testid="notice"] .notice-text').allTextContents();
      // The rename's refusal comes by snapshot and may land after the others.
      assert.deepEqual(notices.slice(-3).sort(), [
        "Muting the track: unknown tracks method: tracks.setMute.",
        "Playing: Cannot play: the device runs at 48000 Hz.",
        "Renaming the track: Track not found.",
      ]);
      assert.equal(await page.locator('[data-testid="track-name"]').first().textContent(), "Track 1", "the name the engine holds stays");

      // A closing notice without its texts still shows, with the default title.
      await beyondContract(engine, () => engine.push("appShutdownRequested", "soon"));
      await page.waitForSelector('[data-testid="shutdown"]:not([hidden])');
      assert.equal(await page.locator('[data-testid="shutdown"] h2').textContent(), "Closing Tarnvelle Pro");
    }, { expectedConsole: [/Failed to load resource: .*404/] });
  });

  it("a device rebuilt after the computer slept: the notice shows, is acknowledged once painted, and goes with the outcome", async () => {
    await withPage(async ({ page, engine }) => {
      const layer = page.getByTestId("device-recovery");
      assert.equal(await layer.isHidden(), true);
      const before = engine.calls.length;
      await engine.push("audioDeviceRecovery", { state: "recovering", message: "The audio device stopped while the computer slept. Reconnecting it..." });
      await page.waitForSelector('[data-testid="device-recovery"]:not([hidden])');
      assert.match(await layer.textContent(), /Reconnecting it/);
      await screenshot(page, "device-recovery.png");
      await until(() => callsSince(engine, before).some((c) => c.method === "devices.recoveryUiReady"));

      await engine.push("audioDeviceRecovery", { state: "recovered", message: "" });
      await page.waitForSelector('[data-testid="device-recovery"][hidden]', { state: "attached" });
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="notice"] .notice-text')].some((e) => /running again/.test(e.textContent)));

      // A failure says why; an unknown state changes nothing.
      await engine.push("audioDeviceRecovery", { state: "recovering", message: "" });
      await page.waitForSelector('[data-testid="device-recovery"]:not([hidden])');
      await beyondContract(engine, () => engine.push("audioDeviceRecovery", { state: "sideways" }));
      await engine.push("audioDeviceRecovery", { state: "failed", message: "The audio device could not be reconnected: No active session audio device to recover" });
      await page.waitForSelector('[data-testid="device-recovery"][hidden]', { state: "attached" });
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="notice"] .notice-text')].some((e) => /No active session audio device to recover/.test(e.textContent)));
    });
  });
});

describe("a call that never answers", () => {
  it("shows the busy indicator while the rest of the page keeps working", async () => {
    await withPage(async ({ page, engine }) => {
      // A loaded machine may leave a start-up call running past the indicator's delay.
      await page.waitForFunction(() => document.querySelector("#busy-indicator").dataset.busy === "false");
      engine.held.add("transport.play");
      await page.getByTestId("play").click();
      await page.waitForFunction(() => document.querySelector("#busy-indicator").dataset.busy === "true", null, { timeout: scaled(20000) });
      assert.match(await page.locator("#busy-indicator").getAttribute("title"), /transport\.play/);

      const mark = engine.calls.length;
      await page.getByTestId("add-instrument-track").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 1);
      await rows(page).nth(0).getByTestId("mute").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="mute"]').getAttribute("aria-pressed") === "true");
      await page.getByTestId("view-mix").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="strip"]').length === 2);
      assert.deepEqual(methods(callsSince(engine, mark)), ["tracks.create", "tracks.setMute"]);
      assert.deepEqual(callsSince(engine, mark)[0].params, { type: "instrument", index: 0, color: "#3b82f6" });
      assert.equal(await page.locator("#busy-indicator").getAttribute("data-busy"), "true", "still waiting for play");
    });
  });

  it("follows the engine's pending report only for this page's own requests", async () => {
    await withPage(async ({ page, engine }) => {
      await page.waitForFunction(() => document.querySelector("#busy-indicator").dataset.busy === "false");
      // Requests of a page that was reloaded are still listed by the engine: no indicator.
      await engine.push("bridgePending", { running: [{ id: "req-1", ms: 5200 }], queued: [{ behind: "req-1", ids: ["req-2"] }], held: [] });
      await page.waitForTimeout(100);
      assert.equal(await page.locator("#busy-indicator").getAttribute("data-busy"), "false");

      engine.held.add("transport.stop");
      await page.getByTestId("stop").click();
      await until(() => engine.calls.some((c) => c.method === "transport.stop"));
      const id = engine.calls.find((c) => c.method === "transport.stop").id;
      await engine.push("bridgePending", { running: [{ id, ms: 5100 }], queued: [], held: [] });
      await page.waitForFunction(() => document.querySelector("#busy-indicator").dataset.busy === "true", null, { timeout: scaled(20000) });
    });
  });
});

describe("window", () => {
  it("shows each File command's shortcut beside it", async () => {
    await withPage(async ({ page }) => {
      await page.getByTestId("file-menu").click();
      const keysOf = (id) => page.locator(`[data-testid="file-menu-panel"] [data-testid="${id}"] [data-testid="menu-keys"]`).textContent();
      for (const [id, keys] of [["open-session", "Ctrl+O"], ["save-session", "Ctrl+S"], ["save-session-as", "Ctrl+Shift+S"], ["import-audio", "Ctrl+I"]]) assert.equal(await keysOf(id), keys, id);
      assert.equal(await page.locator('[data-testid="file-menu-panel"] [data-testid="open-recent"] [data-testid="menu-keys"]').count(), 0, "a command without a shortcut shows none");
      await screenshot(page, "file-menu.png");
    });
  });

  it("drags, resizes, maximises and minimises through the engine, and quits at once with nothing unsaved", async () => {
    await withPage(async ({ page, engine }) => {
      let mark = engine.calls.length;
      // The title bar's empty stretch: its middle may hold buttons as the bar fills up.
      const bar = await boxOf(page.locator('[data-testid="titlebar"] .drag-space'));
      await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      await page.getByRole("button", { name: "Minimise" }).click();
      await page.getByRole("button", { name: "Maximise" }).click();
      await page.waitForSelector('button[aria-label="Restore"]');
      const vp = page.viewportSize();
      await page.mouse.move(vp.width - 2, vp.height - 2);
      await page.mouse.down();
      await page.mouse.up();
      await page.mouse.move(vp.width / 2, 1);
      await page.mouse.down();
      await page.mouse.up();
      await settle(page, engine, mark + 5);
      assert.deepEqual(callsSince(engine, mark), [
        { method: "app.beginWindowDrag", params: {} },
        { method: "app.minimizeWindow", params: {} },
        { method: "app.maximizeWindow", params: {} },
        { method: "app.beginWindowResize", params: { direction: "bottomright" } },
        { method: "app.beginWindowResize", params: { direction: "top" } },
      ]);

      // Nothing unsaved: Close asks nothing; the closing notice shows and the engine hears it was painted.
      mark = engine.calls.length;
      await page.getByRole("button", { name: "Close", exact: true }).click();
      await page.waitForSelector('[data-testid="shutdown"]:not([hidden])');
      assert.equal(await page.locator('[data-testid="shutdown"] p').textContent(), "Tearing down audio, plugins, and windows...");
      await until(() => engine.calls.some((c) => c.method === "app.shutdownUiReady"));
      assert.deepEqual(methods(callsSince(engine, mark)), ["app.closeWindow", "app.confirmQuit", "app.shutdownUiReady"]);
      assert.equal(await page.locator('[data-testid="quit-dialog"]').isHidden(), true, "never asked");
    });
  });

  it("asks before quitting with unsaved changes, which are kept before the question shows", async () => {
    await withPage(async ({ page, engine }) => {
      await page.getByTestId("add-audio-track").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 1);
      // A second track, and Close pressed the moment it shows: the page's
      // own keep waits for the changes to rest, so only the quit keeps it.
      // What the kept copy holds is read the moment the question appears.
      await page.evaluate(() => {
        const dialog = document.querySelector('[data-testid="quit-dialog"]');
        new MutationObserver(() => {
          if (!dialog.hidden && window.__keptWhenAsked === undefined) window.__keptWhenAsked = JSON.parse(localStorage.getItem("tarnvelle.session.v1") ?? "null");
        }).observe(dialog, { attributes: true, attributeFilter: ["hidden"] });
        const rows = new MutationObserver(() => {
          if (document.querySelectorAll('[data-testid="track-row"]').length !== 2) return;
          rows.disconnect();
          document.querySelector('[data-testid="titlebar"] button[aria-label="Close"]').click();
        });
        rows.observe(document.body, { childList: true, subtree: true });
      });
      const mark = engine.calls.length;
      await page.getByTestId("add-audio-track").click();
      await page.waitForSelector('[data-testid="quit-dialog"]:not([hidden])');
      const kept = await page.evaluate(() => window.__keptWhenAsked);
      assert.deepEqual(kept.tracks.map((t) => t.type), ["audio", "audio", "master"], "the new track is kept before the question shows");
      assert.equal(await page.getByTestId("quit-confirm").textContent(), "Quit without saving");
      // Cancel keeps the application.
      await page.getByTestId("quit-cancel").click();
      await page.waitForSelector('[data-testid="quit-dialog"]', { state: "hidden" });
      await page.getByRole("button", { name: "Close", exact: true }).click();
      await page.waitForSelector('[data-testid="quit-dialog"]:not([hidden])');
      await page.getByTestId("quit-confirm").click();
      await page.waitForSelector('[data-testid="shutdown"]:not([hidden])');
      await until(() => engine.calls.some((c) => c.method === "app.shutdownUiReady"));
      assert.deepEqual(methods(callsSince(engine, mark)).filter((m) => m.startsWith("app.")), ["app.closeWindow", "app.cancelQuit", "app.closeWindow", "app.confirmQuit", "app.shutdownUiReady"]);
    });
  });
});

describe("secondary window page", () => {
  it("reports ready for its surface; the hidden prewarm view calls nothing", async () => {
    for (const [query, expected] of [
      // Without its insert the built-in editor reports its smallest size.
      ["tarnvelleSurface=builtin-plugin&insertId=17", [{ method: "pluginWindow.ready", params: { contentWidth: 360, contentHeight: 120 } }]],
      // Once ready, the editor reads its context (none given yet) and the regions.
      ["tarnvelleSurface=midi-editor&trackId=5", [{ method: "midiEditorWindow.ready", params: { trackId: "5" } }, { method: "midiEditorWindow.getContext", params: { trackId: "5" } }, { method: "regions.getAll", params: {} }]],
      ["tarnvelleSurface=prewarm&insertId=__plugin-window-prewarm__", []],
    ]) {
      const engine = new FakeEngine();
      const { page, context, consoleErrors } = await openPage(browser, { engine, path: `plugin-window.html?${query}` });
      try {
        await page.waitForFunction(() => document.body.dataset.ready === "true");
        assert.deepEqual(callsSince(engine, 0), expected, query);
        assert.deepEqual(consoleErrors, []);
      } finally {
        await context.close();
      }
    }
  });
});
