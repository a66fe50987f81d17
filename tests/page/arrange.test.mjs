// The arrangement's details against the fake engine: regions named after
// their files, the inspector in bars, beats and ticks, the ruler's snapping,
// imports that keep clear of regions already there, track colours that stay
// with their tracks, and the audio settings closing as a popover does.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { makePeaks, sessionsDir } from "./fakeRegions.mjs";
import { RecordingFakeEngine } from "./fakeRecording.mjs";
import { eventually, launchBrowser, screenshot, sessionDocument, until, withOpenedPage } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const track = (id, type = "audio", name = `T${id}`, color = "") => ({ id: String(id), type, name, color, channelCount: type === "midi" ? 2 : 1, muted: false, solo: false, gainDb: 0, pan: 0 });
const defaultTracks = [track(1001), track(1002), track(1003), track(1004, "midi")];

function withArrange(fn, { tracks = defaultTracks, engine = new RecordingFakeEngine(), viewport } = {}) {
  return withOpenedPage(browser, { engine, storedDocument: sessionDocument("Arrange", tracks), ...(viewport ? { viewport } : {}) }, fn);
}

async function fileMenu(page, testId) {
  await page.click('[data-testid="file-menu"]');
  await page.click(`[data-testid="${testId}"]`);
}

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const callsOf = (engine, method, mark = 0) => engine.calls.slice(mark).filter((c) => c.method === method);
const squareFile = (seconds) => ({ durationSec: seconds, sampleRate: 48000, channels: 1, peaks: makePeaks({ durationMs: seconds * 1000, shape: () => [-0.5, 0.5] }) });
const base = { offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 };

async function laneAt(page, trackIndex, ticks) {
  return page.evaluate(([i, t]) => {
    const tl = window.__tarnvelleTimeline;
    const rect = document.querySelector('[data-testid="lanes"]').getBoundingClientRect();
    return { x: rect.left + tl.ticksToX(t), y: rect.top + i * 58 + 36 };
  }, [trackIndex, ticks]);
}

async function rulerAt(page, ticks) {
  return page.evaluate((t) => {
    const rect = document.querySelector('[data-testid="ruler"]').getBoundingClientRect();
    return { x: rect.left + window.__tarnvelleTimeline.ticksToX(t), y: rect.top + 10 };
  }, ticks);
}

async function pushRegions(engine, page, regions) {
  engine.regions.push(...regions);
  await engine.pushRegions();
  await page.waitForFunction((n) => window.__tarnvelleRegions.regions().length === n, engine.regions.length);
  await frames(page);
}

const select = (page, ids) => page.evaluate((x) => window.__tarnvelleRegions.select(x), ids);

describe("region names", () => {
  it("names imported regions after their files, keeps the names through a save and an opening, and names a region without one by its kind", async () => {
    const engine = new RecordingFakeEngine();
    engine.audioFiles.set("/music/Kick Loop.wav", squareFile(2));
    engine.midiFiles.set("/music/Bass line.mid", new Uint8Array([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xe0, 0x4d, 0x54, 0x72, 0x6b, 0, 0, 0, 13, 0, 0x90, 40, 100, 0x83, 0x60, 0x80, 40, 0, 0, 0xff, 0x2f, 0]));
    await withArrange(async ({ page }) => {
      engine.chosenAudio = [{ path: "/music/Kick Loop.wav", name: "Kick Loop.wav" }];
      await fileMenu(page, "import-audio");
      await until(() => engine.regions.length === 1);
      engine.chosenMidi = [{ path: "/music/Bass line.mid", name: "Bass line.mid" }];
      await fileMenu(page, "import-midi");
      await until(() => engine.regions.length === 2);
      assert.deepEqual([...callsOf(engine, "regions.create"), ...callsOf(engine, "regions.createMidi")].map((c) => c.params.name), ["Kick Loop", "Bass line"]);
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 2);
      const ids = await page.evaluate(() => window.__tarnvelleRegions.regions().map((r) => r.id));
      await select(page, [ids[0]]);
      await eventually(async () => (await page.textContent('[data-testid="inspector-title"]')) === "Kick Loop");

      await fileMenu(page, "save-session");
      await page.fill('[data-testid="field-name"]', "Named");
      await page.click('[data-testid="dialog-ok"]');
      const path = `${sessionsDir}/Named/Named.tvs`;
      await until(() => engine.files.has(path));
      assert.deepEqual(JSON.parse(engine.files.get(path).contents).regions.map((r) => r.name).sort(), ["Bass line", "Kick Loop"]);

      await page.click('[data-testid="new-session"]');
      await page.click('[data-testid="new-confirm"]');
      await until(() => engine.regions.length === 0);
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 0 && document.querySelector('[data-testid="hydration"]').hidden);
      await fileMenu(page, "open-recent");
      await page.click('[data-testid="recent-item"]');
      await until(() => engine.regions.length === 2);
      assert.deepEqual(engine.regions.map((r) => r.name).sort(), ["Bass line", "Kick Loop"]);

      // A region from before names were kept is named by its kind.
      await pushRegions(engine, page, [{ ...base, id: "old", trackId: "1003", clipId: engine.regions.find((r) => r.clipId).clipId, start: 0, end: 3840 }]);
      await select(page, ["old"]);
      await eventually(async () => (await page.textContent('[data-testid="inspector-title"]')) === "Audio region");
    }, { engine });
  });
});

describe("the region inspector", () => {
  it("shows places and lengths as bars|beats|ticks with their times, only the fields that apply, and refuses what it cannot read", async () => {
    const engine = new RecordingFakeEngine();
    engine.clips.set("clip-a", { path: "/music/a.wav", durationSec: 30, sampleRate: 48000, channels: 1 });
    await withArrange(async ({ page }) => {
      await pushRegions(engine, page, [
        { ...base, id: "ra", trackId: "1001", clipId: "clip-a", start: 7680, end: 15360 + 480, name: "Vox" },
        { ...base, id: "rm", trackId: "1004", start: 3840, end: 7680, midiNotes: [{ id: "n1", pitch: 60, startTicks: 0, durationTicks: 960, velocity: 100, channel: 0 }], midiControllers: [] },
      ]);
      const value = (key) => page.inputValue(`[data-testid="inspector-${key}"]`);
      const time = (key) => page.textContent(`[data-testid="inspector-${key}-time"]`);
      const shown = (key) => page.locator(`[data-testid="inspector-${key}"]`).isVisible();
      await select(page, ["ra"]);
      await eventually(async () => (await value("start")) === "3|1|0");
      assert.deepEqual([await value("end"), await value("length"), await value("offset")], ["5|1|480", "2|0|480", "0|0|0"]);
      // 120 beats a minute: a beat is half a second.
      assert.deepEqual([await time("start"), await time("end"), await time("length")], ["0:04.000", "0:08.250", "0:04.250"]);
      assert.deepEqual([await page.textContent('[data-testid="inspector-title"]'), await page.textContent('[data-testid="inspector-kind"]')], ["Vox", "Audio region"]);
      assert.deepEqual([await shown("gain"), await shown("fadeIn"), await shown("crossfade"), await shown("loopLength")], [true, true, true, false]);
      await screenshot(page, "arrange-inspector-audio.png");

      // A new start keeps the length; a length moves the end.
      await page.fill('[data-testid="inspector-start"]', "5|1|0");
      await page.press('[data-testid="inspector-start"]', "Enter");
      await until(() => engine.findRegion("ra").start === 15360 && engine.findRegion("ra").end === 23520);
      await page.fill('[data-testid="inspector-length"]', "1 2");
      await page.press('[data-testid="inspector-length"]', "Enter");
      await until(() => engine.findRegion("ra").end === 15360 + 3840 + 1920);
      await eventually(async () => (await value("end")) === "6|3|0");

      const cases = [
        ["start", "bar 3", /Start: Write a position as bar\|beat\|tick/],
        ["start", "0|1|0", /counted from 1\|1\|0/],
        ["length", "-1", /Length: Write a length as bars\|beats\|ticks/],
        ["length", "0", /Length: the region must end after it starts/],
        ["end", "1|1|0", /End: the region must end after it starts/],
      ];
      for (const [key, typed, said] of cases) {
        const mark = engine.calls.length;
        const before = await value(key);
        await page.fill(`[data-testid="inspector-${key}"]`, typed);
        await page.press(`[data-testid="inspector-${key}"]`, "Enter");
        await eventually(async () => said.test(await page.textContent('[data-testid="inspector-error"]')));
        assert.equal(await value(key), before, `${typed}: the old value is shown again`);
        assert.deepEqual(engine.calls.slice(mark).filter((c) => /^regions\.(move|moveBatch|transfer|setLoop)$/.test(c.method)), [], `${typed}: nothing is sent`);
      }

      await select(page, ["rm"]);
      await eventually(async () => (await page.textContent('[data-testid="inspector-kind"]')) === "1 note");
      assert.equal(await page.textContent('[data-testid="inspector-title"]'), "MIDI region");
      assert.equal(await page.locator('[data-testid="inspector-error"]').isVisible(), false, "another region's refusal is not shown");
      assert.deepEqual([await shown("gain"), await shown("fadeIn"), await shown("fadeOut"), await shown("crossfade")], [false, false, false, false]);
      assert.deepEqual([await value("start"), await value("length")], ["2|1|0", "1|0|0"]);
      await page.check('[data-testid="inspector-loop"]');
      await until(() => engine.findRegion("rm").loopEnabled);
      await page.locator('[data-testid="inspector-loopLength"]').waitFor({ state: "visible" });
      await screenshot(page, "arrange-inspector-midi.png");
    }, { engine });
  });
});

describe("the ruler", () => {
  it("puts the play head on the grid when snapping is on, where clicked with Alt or with snapping off", async () => {
    const engine = new RecordingFakeEngine();
    await withArrange(async ({ page }) => {
      const seekTo = async (ticks, modifiers = []) => {
        const mark = engine.calls.length;
        const at = await rulerAt(page, ticks);
        for (const m of modifiers) await page.keyboard.down(m);
        await page.mouse.click(at.x, at.y);
        for (const m of modifiers) await page.keyboard.up(m);
        await until(() => callsOf(engine, "transport.seek", mark).length === 1);
        return callsOf(engine, "transport.seek", mark)[0].params.ticks;
      };
      await page.evaluate(() => {
        window.__tarnvelleTimeline.pixelsPerBeat = 36;
        window.__tarnvelleTimeline.scrollTicks = 0;
        window.__tarnvelleTimeline.requestDraw();
      });
      await frames(page);
      // At 36 pixels a beat the grid is an eighth note (480 ticks).
      assert.equal(await seekTo(2000), 1920);
      assert.equal(await seekTo(4500), 4320);
      const free = await seekTo(2000, ["Alt"]);
      assert.ok(Math.abs(free - 2000) <= 30 && free % 480 !== 0, String(free));
      await page.click('[data-testid="snap-toggle"]');
      const unsnapped = await seekTo(6900);
      assert.ok(Math.abs(unsnapped - 6900) <= 30 && unsnapped % 480 !== 0, String(unsnapped));
    }, { engine });
  });
});

describe("imports onto regions", () => {
  it("places a file after the regions it would cover, says where, and leaves a free place as dropped", async () => {
    const engine = new RecordingFakeEngine();
    engine.audioFiles.set("/music/over.wav", squareFile(4));
    engine.audioFiles.set("/music/free.wav", squareFile(1));
    engine.clips.set("clip-a", { path: "/music/a.wav", durationSec: 30, sampleRate: 48000, channels: 1 });
    await withArrange(async ({ page }) => {
      // Two regions one after another on the second track: the import goes after both.
      await pushRegions(engine, page, [
        { ...base, id: "ra", trackId: "1002", clipId: "clip-a", start: 0, end: 7680 },
        { ...base, id: "rb", trackId: "1002", clipId: "clip-a", start: 7680, end: 11520 },
      ]);
      const mark = engine.calls.length;
      const at = await laneAt(page, 1, 3840);
      await engine.push("nativeAudioFilesDropped", { dropId: "d1", files: [{ path: "/music/over.wav", name: "over.wav" }, { path: "/music/free.wav", name: "free.wav" }], clientX: at.x, clientY: at.y });
      await until(() => callsOf(engine, "regions.create", mark).length === 2);
      assert.deepEqual(callsOf(engine, "regions.create", mark).map((c) => [c.params.trackId, c.params.startTicks, c.params.endTicks, c.params.name]), [
        ["1002", 11520, 11520 + 7680, "over"],
        ["1003", 3840, 3840 + 1920, "free"],
      ]);
      assert.deepEqual(engine.sorted().filter((r) => r.trackId === "1002").map((r) => [r.id, r.start, r.end]).slice(0, 2), [["ra", 0, 7680], ["rb", 7680, 11520]], "the regions there are whole");
      await page.waitForFunction(() => /Placed after the regions already there, so that none is covered: "over" at 4\|1\|0\./.test(document.body.textContent));
    }, { engine });
  });
});

describe("track colours", () => {
  // The colour a track's header shows.
  const colourOf = (page, id) =>
    page.evaluate((id) => getComputedStyle(document.querySelector(`[data-testid="track-row"][data-track-id="${id}"]`)).getPropertyValue("--track-colour").trim(), id);

  it("gives a new track a colour to keep, and keeps the look of tracks without one when a track above them goes", async () => {
    const engine = new RecordingFakeEngine();
    await withArrange(async ({ page }) => {
      assert.deepEqual([await colourOf(page, "1002"), await colourOf(page, "1003")], ["#22c55e", "#eab308"]);
      const mark = engine.calls.length;
      const row = page.locator('[data-testid="track-row"][data-track-id="1001"]');
      await row.hover();
      await row.getByTestId("delete").click();
      await until(() => !engine.tracks.some((t) => String(t.id) === "1001"));
      const calls = engine.calls.slice(mark).filter((c) => c.method === "tracks.setColor" || c.method === "tracks.delete");
      assert.deepEqual(calls.map((c) => [c.method, c.params.trackId, c.params.color]).sort(), [
        ["tracks.delete", "1001", undefined],
        ["tracks.setColor", "1001", "#3b82f6"],
        ["tracks.setColor", "1002", "#22c55e"],
        ["tracks.setColor", "1003", "#eab308"],
        ["tracks.setColor", "1004", "#f97316"],
      ]);
      assert.equal(calls.at(-1).method, "tracks.delete", "the colours are kept before the places change");
      await eventually(async () => (await colourOf(page, "1002")) === "#22c55e" && (await colourOf(page, "1003")) === "#eab308");

      await page.getByTestId("add-audio-track").click();
      await until(() => engine.tracks.length === 4);
      const added = engine.tracks.at(-1);
      assert.equal(callsOf(engine, "tracks.create", mark)[0].params.color, "#f97316");
      assert.equal(added.color, "F97316");
    }, { engine });
  });
});

describe("popovers", () => {
  it("keeps the audio settings inside a small window and closes them on Escape, on a press outside and from their button", async () => {
    const engine = new RecordingFakeEngine();
    await withArrange(async ({ page }) => {
      const panel = page.getByTestId("device-settings");
      await page.click('[data-testid="device-settings-open"]');
      await panel.waitFor({ state: "visible" });
      const box = await panel.boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 420 && box.y + box.height <= 560, JSON.stringify(box));

      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "hidden" });

      await page.click('[data-testid="device-settings-open"]');
      await panel.waitFor({ state: "visible" });
      await panel.locator("h3").click();
      assert.equal(await panel.isVisible(), true, "a press inside keeps it open");
      await page.mouse.click(3, 300);
      await panel.waitFor({ state: "hidden" });

      await page.click('[data-testid="device-settings-open"]');
      await panel.waitFor({ state: "visible" });
      await page.click('[data-testid="device-settings-open"]');
      await panel.waitFor({ state: "hidden" });
    }, { engine, viewport: { width: 420, height: 560 } });
  });
});
