// Recording on the page against the fake engine: arming and inputs, takes
// with count-in and live peaks, wait for note, device settings and latency
// calibration, musical typing, and the MIDI editor and its event-operations
// tool as pages of their own windows carrying their edits through the main page.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { RecordingFakeEngine } from "./fakeRecording.mjs";
import { beyondContract, eventually, screenshot, launchBrowser, openPage, waitForBoot, withOpenedPage, sessionDocument } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const track = (id, type = "audio", name = `T${id}`) => ({ id: String(id), type, name, color: "", channelCount: type === "midi" ? 2 : 1, muted: false, solo: false, gainDb: 0, pan: 0 });
const documentWith = (tracks) => sessionDocument("Takes", tracks);
const defaultTracks = [track(1001, "audio", "Vocal"), track(1002, "midi", "Keys")];

function withSession(fn, { tracks = defaultTracks, engine = new RecordingFakeEngine() } = {}) {
  return withOpenedPage(browser, { engine, storedDocument: documentWith(tracks) }, fn);
}


const row = (page, id) => page.locator(`.track-row[data-track-id="${id}"]`);
const callsOf = (engine, method, mark = 0) => engine.calls.slice(mark).filter((c) => c.method === method);

// Every engine method of recording, devices, latency and the MIDI editor and tool windows.
const recordingMethods = {
  devices: ["getAudio", "getMidi", "getLatency", "setPreferredMidiInput", "getDriverSettings", "showDriverControlPanel", "setSessionSampleRate", "setPreferredInput", "setPreferredOutput", "setDriverType", "setBufferSize", "setAutoLowLatencyMonitoring"],
  inputCapture: ["begin", "finish", "cancel"],
  latency: ["getInfo", "setManualAdjust", "setLegacyCompensation", "setManualRegionShiftEnabled", "cancel", "calibrate"],
  midi: ["virtualNoteOn", "virtualNoteOff", "setThruTrack", "virtualAllNotesOff"],
  recording: ["start", "stop", "setMidiRecordSettings", "applyRetrospective", "discard"],
  regions: ["setRealTimeProperties", "setPlaybackMidi", "selectMidiTake", "setMidiControllers", "setMidiNotes", "appendMidiNotes", "upsertMidiNotes", "deleteMidiNotes"],
  tracks: ["setArm", "setInputMonitor", "setInputRouting"],
  transport: ["setCountIn"],
  midiEditor: ["openWindow", "setKeepOnTop", "closeWindow", "getWindowState", "setWindowContext"],
  midiEditorWindow: ["ready", "close", "beginDrag", "beginResize", "request", "forwardKey", "getContext", "openTool", "closeTool"],
  midiToolWindow: ["getState", "ready", "close", "beginDrag", "beginResize", "request", "forwardKey", "toEditor"],
};

function sourcesOf(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourcesOf(path);
    return /\.ts$/.test(name) ? [readFileSync(path, "utf8")] : [];
  });
}

describe("the page's recording and MIDI editor methods", () => {
  it("are each called somewhere in the page's source", () => {
    const names = Object.entries(recordingMethods).flatMap(([domain, verbs]) => verbs.map((v) => `${domain}.${v}`));
    assert.equal(names.length, 64);
    const text = sourcesOf(fileURLToPath(new URL("../../web/src", import.meta.url))).join("\n");
    assert.deepEqual(names.filter((m) => !text.includes(`"${m}"`)), [], "methods the page never calls");
  });
});

describe("arming and inputs", () => {
  it("refuses to arm without an input beside the button, then arms once an input is chosen", async () => {
    await withSession(async ({ page, engine }) => {
      await row(page, "1001").locator('[data-testid="arm"]').click();
      const refusal = row(page, "1001").locator('[data-testid="arm-refusal"]');
      await refusal.waitFor({ state: "visible" });
      assert.match(await refusal.textContent(), /^Vocal can't be record-enabled because it has No Input\. Choose an input for Vocal/);
      assert.equal(await row(page, "1001").locator('[data-testid="arm"]').getAttribute("aria-pressed"), "false");

      const mark = engine.calls.length;
      await row(page, "1001").locator('[data-testid="input-select"]').selectOption("device:in:hw:0");
      await eventually(() => engine.find(1001).inputRouting?.deviceId === "in:hw:0");
      await row(page, "1001").locator('[data-testid="arm"]').click();
      await eventually(async () => (await row(page, "1001").locator('[data-testid="arm"]').getAttribute("aria-pressed")) === "true");
      assert.deepEqual(engine.calls.slice(mark).filter((c) => c.method.startsWith("tracks.set")).map((c) => [c.method, c.params]), [
        ["tracks.setInputRouting", { trackId: "1001", routing: { type: "device", deviceId: "in:hw:0" } }],
        ["tracks.setArm", { trackId: "1001", armed: true }],
      ]);
    });
  });

  it("shows the track list as it would be without each row's painting kept to its row: a focused control, a refusal over the next row", async () => {
    const tracks = Array.from({ length: 12 }, (_, i) => track(1001 + i, "audio", `T${i + 1}`));
    await withSession(async ({ page }) => {
      const list = page.locator(".track-list");
      const sameUncontained = async (what) => {
        const contained = await list.screenshot();
        const style = await page.addStyleTag({ content: ".track-box { contain: none !important; }" });
        const uncontained = await list.screenshot();
        await style.evaluate((el) => el.remove());
        assert.ok(contained.equals(uncontained), `keeping the rows' painting to their boxes changes the list with ${what}`);
      };
      await row(page, "1004").locator('[data-testid="mute"]').focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".track-box")).contain), "paint");
      await sameUncontained("a focused control");
      await row(page, "1002").locator('[data-testid="arm"]').click();
      await row(page, "1002").locator('[data-testid="arm-refusal"]').waitFor({ state: "visible" });
      await sameUncontained("a refusal shown");
    }, { tracks });
  });
});

describe("takes", () => {
  it("counts in, grows the live region from its peaks, and turns the take into one selected, undoable region", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      const t = engine.find(1001);
      t.inputRouting = { type: "device", deviceId: "in:hw:0" };
      t.armed = true;
      await engine.pushTrackList();
      await page.click('[data-testid="count-in"]');
      await eventually(() => engine.rec.countIn);
      await page.keyboard.press("r");
      await page.locator('[data-testid="count-display"]').waitFor({ state: "visible" });
      assert.match(await page.locator('[data-testid="count-display"]').textContent(), /^Count-in \d$/);

      await engine.endCountIn();
      await page.locator('[data-testid="count-display"]').waitFor({ state: "hidden" });
      await engine.advance(400);
      await eventually(() => page.evaluate(() => window.__tarnvelleRecording.live.peakCount("1001") === 20));
      const firstEnd = await page.evaluate(() => window.__tarnvelleRegions.regions().find((r) => r.id === "rec_1001").endTicks);
      await engine.advance(600);
      await eventually(() => page.evaluate(() => window.__tarnvelleRecording.live.peakCount("1001") === 50));
      const grown = await page.evaluate(() => window.__tarnvelleRegions.regions().find((r) => r.id === "rec_1001").endTicks);
      assert.ok(grown > firstEnd, "the live region grows");
      // The take's box shows its peaks: light columns in the middle of a red box.
      const litNow = () => page.evaluate(() => {
        const r = window.__tarnvelleRegions.regions().find((x) => x.id === "rec_1001");
        const box = window.__tarnvelleRegions.waveBox(r.id);
        const ctx = document.querySelector('[data-testid="lanes"]').getContext("2d");
        const d = ctx.getImageData(Math.round(box.x + box.w / 2), Math.round(box.y + box.h / 2), 1, 1).data;
        return d[0] > 200 && d[1] > 200;
      });
      await eventually(litNow);

      const completes = [];
      const before = engine.push;
      engine.push = async (event, data) => {
        if (event === "recordingComplete") completes.push(JSON.parse(engine.snapshotText(data.resourcePath)));
        return before(event, data);
      };
      await page.keyboard.press("Space");
      await eventually(() => completes.length === 1);
      const id = completes[0].regionId;
      await eventually(() => page.evaluate((x) => window.__tarnvelleRegions.selection().includes(x), id));
      assert.deepEqual(await page.evaluate(() => window.__tarnvelleRegions.regions().map((r) => r.id).filter((x) => x.startsWith("rec_"))), []);
      await eventually(() => page.evaluate(() => window.__tarnvelleRegions.canUndo()));
      await page.keyboard.press("Control+z");
      await eventually(() => !engine.findRegion(id));
    }, { engine });
  });

  it("shows a wait-for-note take as waiting until its first note, and refuses a take with nothing armed verbatim", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      await page.click('[data-testid="record"]');
      await page.locator(".notice", { hasText: "Cannot start recording: no active input is assigned to an armed track" }).first().waitFor();

      engine.find(1002).armed = true;
      await engine.pushTrackList();
      await page.click('[data-testid="midi-record-settings"]');
      await page.check('[data-testid="wait-for-note"]');
      await eventually(() => engine.midiRecord.waitForNote);
      await page.click('[data-testid="record"]');
      await page.locator('[data-testid="waiting-for-note"]').waitFor({ state: "visible" });
      await page.keyboard.press("Control+k");
      await page.keyboard.down("a");
      await page.locator('[data-testid="waiting-for-note"]').waitFor({ state: "hidden" });
      await page.keyboard.up("a");
      assert.ok(engine.rec.recording, "the first note started the take");
    }, { engine });
  });
});

describe("MIDI record options", () => {
  it("names the kinds of message in words, hides them while everything is recorded, and closes like a menu inside the window", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      const panel = page.getByTestId("midi-record-panel");
      await page.setViewportSize({ width: 900, height: 600 });
      await page.click('[data-testid="midi-record-settings"]');
      await panel.waitFor({ state: "visible" });
      // Everything is recorded: no boxes that would say otherwise.
      assert.equal(await page.getByTestId("midi-filter-types").isVisible(), false);
      assert.deepEqual((await page.getByTestId("midi-filter-types").locator("label").allTextContents()).map((t) => t.trim()), ["Notes", "Controllers", "Pitch bend", "Channel pressure", "Polyphonic pressure", "Program changes"]);
      await page.check('[data-testid="midi-merge"]');
      await eventually(() => engine.midiRecord.merge);
      await screenshot(page, "midi-record-options.png");
      const box = await panel.boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 900 && box.y + box.height <= 600, JSON.stringify(box));

      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "hidden" });
      await page.click('[data-testid="midi-record-settings"]');
      await panel.waitFor({ state: "visible" });
      await page.mouse.click(450, 450);
      await panel.waitFor({ state: "hidden" });
      assert.equal(engine.midiRecord.merge, true, "closing keeps what was set");
    }, { engine });
  });

  // The settings button's tooltip, shown under the pointer that opened the
  // panel, covered "Merge into existing notes": while the panel is open the
  // button has none, and it comes back once the panel closes.
  it("shows no tooltip over the settings it opened, and the tooltip again once they close", async () => {
    await withSession(async ({ page }) => {
      const button = page.getByTestId("midi-record-settings");
      const panel = page.getByTestId("midi-record-panel");
      assert.equal(await button.getAttribute("title"), "MIDI record settings");
      await button.hover();
      await button.click();
      await panel.waitFor({ state: "visible" });
      assert.equal(await button.getAttribute("title"), null, "no tooltip while the settings show");
      const merge = await page.evaluate(() => {
        const label = document.querySelector('[data-testid="midi-merge"]').closest("label");
        const r = label.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { text: label.textContent.trim(), reachable: label.contains(at) };
      });
      assert.deepEqual(merge, { text: "Merge into existing notes", reachable: true });
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "hidden" });
      await eventually(async () => (await button.getAttribute("title")) === "MIDI record settings");
    });
  });
});

describe("loop recording of MIDI", () => {
  // A live note as the engine lists it, its times in seconds of the take (120 BPM).
  const note = (pitch, start, end) => ({ pitch, startTicks: Math.round(start * 1920), durationTicks: Math.round((end - start) * 1920), velocity: 100, channel: 0, unloopedStartSeconds: start, unloopedEndSeconds: end });
  // The live region shown for the armed track, its notes as [pitch, start, length] by pitch.
  const liveTake = (page) => page.evaluate(() => {
    const r = window.__tarnvelleRegions.regions().find((x) => x.id === "rec_1002");
    return r && { start: r.startTicks, end: r.endTicks, notes: r.midiNotes.map((n) => [n.pitch, Math.round(n.startTicks), Math.round(n.durationTicks)]).sort((a, b) => a[0] - b[0]) };
  });
  // Records over a two-second loop from the start, passes merged or not.
  const recordOverTheLoop = async (engine, page, merge) => {
    engine.find(1002).armed = true;
    await engine.pushTrackList();
    if (merge) {
      await page.click('[data-testid="midi-record-settings"]');
      await page.check('[data-testid="midi-merge"]');
      await eventually(() => engine.midiRecord.merge);
    }
    engine.transport.loop = [0, 3840];
    await engine.pushTransport();
    await page.click('[data-testid="record"]');
    await eventually(() => engine.rec.recording);
    return async (ticks) => {
      engine.transport.ticks = ticks;
      await engine.pushTransport();
    };
  };

  it("shows each pass's notes on the loop as passes end: merged with the earlier passes, or alone without merge", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      const at = await recordOverTheLoop(engine, page, true);
      const live = () => liveTake(page);

      // Pass 0: note 60 half a second in.
      await at(2880);
      engine.rec.notes.set("1002", [note(60, 0.5, 0.75)]);
      await engine.advance(1500);
      await eventually(async () => JSON.stringify((await live())?.notes) === JSON.stringify([[60, 960, 480]]));

      // The play head wraps: pass 1 plays note 64 at the same place, and pass 0
      // (now merged by the engine) stays in sight under it.
      await at(200);
      await at(960);
      engine.rec.notes.set("1002", [note(60, 0.5, 0.75), note(64, 2.5, 2.75)]);
      await engine.advance(1000);
      await eventually(async () => JSON.stringify((await live())?.notes) === JSON.stringify([[60, 960, 480], [64, 960, 480]]));
      const shown = await live();
      assert.equal(shown.start, 0, "the take is shown over the loop");
      assert.equal(shown.end, 3840, "after the first pass it covers the whole loop");

      // A note held across the loop end is cut there; without merge only the running pass shows.
      // The record button's click closed the options; they open again to change them.
      await page.click('[data-testid="midi-record-settings"]');
      await page.uncheck('[data-testid="midi-merge"]');
      await eventually(() => !engine.midiRecord.merge);
      engine.rec.notes.set("1002", [note(60, 0.5, 0.75), note(64, 2.5, 2.75), note(67, 3.5, 4.5)]);
      await engine.advance(100);
      await eventually(async () => JSON.stringify((await live())?.notes) === JSON.stringify([[64, 960, 480], [67, 2880, 960]]));

      await page.click('[data-testid="record"]');
      await eventually(() => !engine.rec.recording);
      await eventually(async () => (await live()) === undefined);
    }, { engine });
  });

  it("shows a later pass's note when no push saw the play head wrap, and counts the passes on from there", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      // Not merged: only the running pass shows.
      const at = await recordOverTheLoop(engine, page, false);
      const live = () => liveTake(page);

      // Pushes at 1.5 s and then at 2.6 s (0.6 s into pass 1): a step back of
      // less than half the loop, which is not taken for the wrap.
      await at(2880);
      engine.rec.notes.set("1002", [note(60, 0.5, 0.75)]);
      await engine.advance(100);
      await eventually(async () => JSON.stringify((await live())?.notes) === JSON.stringify([[60, 960, 480]]));
      await at(1152);
      engine.rec.notes.set("1002", [note(60, 0.5, 0.75), note(64, 2.5, 2.55)]);
      await engine.advance(100);
      await eventually(async () => JSON.stringify(await live()) === JSON.stringify({ start: 0, end: 3840, notes: [[64, 960, 96]] }));
      // The next wrap that a push sees begins pass 2, where nothing is played yet.
      await at(3000);
      await at(200);
      await engine.advance(100);
      await eventually(async () => JSON.stringify((await live())?.notes) === JSON.stringify([]));
      engine.rec.notes.set("1002", [note(60, 0.5, 0.75), note(64, 2.5, 2.55), note(67, 4.2, 4.3)]);
      await engine.advance(100);
      await eventually(async () => JSON.stringify((await live())?.notes) === JSON.stringify([[67, 384, 192]]));

      await page.click('[data-testid="record"]');
      await eventually(() => !engine.rec.recording);
    }, { engine });
  });
});

describe("recording warnings", () => {
  it("says at the track and in words when a take lost MIDI, and ignores a warning of another shape", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      await beyondContract(engine, () => engine.push("recordingWarning", "not a warning"));
      await engine.push("recordingWarning", { trackId: 1002, code: "recording-midi-dropped", title: "Recording missed MIDI", message: "\"Keys\" missed 953 MIDI messages of its take: more arrived at once than could be recorded, so some notes or controller moves are missing. Check the take, and record the part again if something is lost.", messagesLost: 953 });
      const warning = row(page, "1002").locator('[data-testid="track-warning"]');
      await warning.waitFor({ state: "visible" });
      assert.match(await warning.getAttribute("title"), /^Recording missed MIDI: "Keys" missed 953 MIDI messages of its take/);
      const notices = page.locator(".notice", { hasText: '"Keys" missed 953 MIDI messages' });
      await notices.first().waitFor();
      // Said once, not once per listener.
      assert.equal(await notices.count(), 1);
      assert.equal(await row(page, "1001").locator('[data-testid="track-warning"]').isVisible(), false);
    }, { engine });
  });
});

describe("input health", () => {
  it("says there is no audio input beside the armed track only, in full when clicked, until dismissed", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      await row(page, "1001").locator('[data-testid="input-select"]').selectOption("device:in:hw:0");
      await eventually(() => engine.find(1001).inputRouting?.deviceId === "in:hw:0");
      await row(page, "1001").locator('[data-testid="arm"]').click();
      // Settled: the page holds the track armed, no arm under way.
      const arm = row(page, "1001").locator('[data-testid="arm"]');
      await eventually(async () => (await arm.getAttribute("aria-busy")) === "false" && (await arm.getAttribute("aria-pressed")) === "true");
      // The engine's notice as it pushes it when an armed track wants an input and the device has none.
      const sentence = "Tarnvelle Pro has no audio input: Audio > Input is No input, or no input device is connected. Tracks that record from an audio input can't be armed, and input monitoring is silent, until you choose an input there.";
      await engine.push("recordingWarning", { trackId: 0, code: "audio-no-input-device", title: "No audio input", message: sentence });
      const notice = row(page, "1001").locator('[data-testid="track-notice"]');
      await notice.waitFor({ state: "visible" });
      assert.equal(await notice.getAttribute("data-code"), "audio-no-input-device");
      assert.equal(await notice.locator('[data-testid="track-notice-text"]').textContent(), "No audio input");
      for (const other of ["1002", "1003"]) assert.equal(await row(page, other).locator('[data-testid="track-notice"]').isVisible(), false, `track ${other} wants no input`);
      await notice.locator('[data-testid="track-notice-text"]').click();
      assert.equal(await notice.locator('[data-testid="track-notice-text"]').textContent(), `No audio input: ${sentence}`);
      await screenshot(page, "no-input-device-notice.png");
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await notice.waitFor({ state: "hidden" });
    }, { engine, tracks: [...defaultTracks, track(1003, "audio", "Guitar")] });
  });
});

describe("input health, the page slow to draw", () => {
  // The rows follow the engine's answers at the page's next frame: on a busy
  // machine a notice of the engine's can come first, and used to be dropped
  // as if the track wanted no input.
  it("says the input's silence at a track whose arm was answered before the page drew it", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      await row(page, "1001").locator('[data-testid="input-select"]').selectOption("device:in:hw:0");
      await eventually(() => engine.find(1001).inputRouting?.deviceId === "in:hw:0");
      await page.evaluate(() => {
        window.__heldFrames = [];
        window.__requestFrame = window.requestAnimationFrame;
        window.requestAnimationFrame = (cb) => window.__heldFrames.push(cb);
        document.querySelector('.track-row[data-track-id="1001"] [data-testid="arm"]').click();
      });
      const arm = row(page, "1001").locator('[data-testid="arm"]');
      await eventually(async () => engine.find(1001).armed === true && (await arm.getAttribute("aria-busy")) === "false");
      assert.equal(await arm.getAttribute("aria-pressed"), "true", "the answer shows at once");
      await engine.push("recordingWarning", { trackId: 0, code: "input-silent", title: "No sound from the audio input", message: "Tarnvelle Pro isn't receiving any sound from Loop." });
      await page.evaluate(() => {
        window.requestAnimationFrame = window.__requestFrame;
        for (const cb of window.__heldFrames.splice(0)) cb(performance.now());
      });
      const notice = row(page, "1001").locator('[data-testid="track-notice"]');
      await notice.waitFor({ state: "visible" });
      assert.equal(await notice.getAttribute("data-code"), "input-silent");
    }, { engine });
  });
});

describe("devices and latency", () => {
  it("shows the reply's settings, a refusal's sentence with the engine's values, and a failed calibration", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      await page.click('[data-testid="device-settings-open"]');
      await page.locator('[data-testid="buffer-size"]').waitFor();
      await eventually(async () => (await page.inputValue('[data-testid="buffer-size"]')) === "512");
      await page.selectOption('[data-testid="buffer-size"]', "256");
      await eventually(async () => /ALSA · 256 samples · 48000 Hz/.test(await page.textContent('[data-testid="device-status"]')));
      assert.equal(engine.driver.buffer, 256);

      await page.selectOption('[data-testid="driver-type"]', "JACK");
      await page.locator('[data-testid="device-error"]').waitFor({ state: "visible" });
      assert.equal(await page.textContent('[data-testid="device-error"]'), 'No audio device could be opened with the "JACK" driver.');
      await eventually(async () => (await page.inputValue('[data-testid="driver-type"]')) === "ALSA");

      await page.click('[data-testid="calibrate"]');
      await page.click('[data-testid="calibration-start"]');
      await eventually(async () => (await page.getAttribute('[data-testid="calibration"]', "data-state")) === "failed");
      assert.match(await page.textContent('[data-testid="calibration-text"]'), /^Could not detect calibration signal\. /);
      assert.equal(await page.textContent('[data-testid="calibration-start"]'), "Retry");
      engine.calibrationOutcome = { success: true, measuredLatencyMs: 21.5, deviceLatencyMs: 21.3, residualMs: 0.2, sampleRate: 48000, bufferSize: 256, inputLatencySamples: 511, outputLatencySamples: 511, detectedOffsetSamples: 1032, driverLatencySamples: 1022, residualSamples: 10 };
      await page.click('[data-testid="calibration-start"]');
      await eventually(async () => (await page.getAttribute('[data-testid="calibration"]', "data-state")) === "done");
      assert.match(await page.textContent('[data-testid="calibration-text"]'), /Measured 21\.50 ms/);
    }, { engine });
  });
});

describe("on-screen keyboard", () => {
  it("opens from the title bar's button named for it", async () => {
    await withSession(async ({ page }) => {
      const toggle = page.getByTestId("keyboard-toggle");
      assert.equal((await toggle.textContent()).trim(), "On-screen keyboard");
      await toggle.click();
      await page.getByTestId("onscreen-keyboard").waitFor({ state: "visible" });
      await toggle.click();
      await page.getByTestId("onscreen-keyboard").waitFor({ state: "hidden" });
    });
  });

  it("plays A then W as notes 60 and 61 with their note-offs, and releases everything on blur", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      await page.keyboard.press("Control+k");
      await page.locator('[data-testid="onscreen-keyboard"]').waitFor({ state: "visible" });
      const mark = engine.calls.length;
      for (const key of ["a", "w"]) {
        await page.keyboard.down(key);
        await page.keyboard.up(key);
      }
      // A letter shortcut ("s" splits) waits while the keyboard plays.
      await page.keyboard.press("s");
      await eventually(() => engine.calls.slice(mark).filter((c) => c.method.startsWith("midi.virtual")).length >= 6);
      assert.deepEqual(engine.calls.slice(mark).filter((c) => c.method.startsWith("midi.virtual")).map((c) => [c.method, c.params.pitch]), [
        ["midi.virtualNoteOn", 60],
        ["midi.virtualNoteOff", 60],
        ["midi.virtualNoteOn", 61],
        ["midi.virtualNoteOff", 61],
        ["midi.virtualNoteOn", 62],
        ["midi.virtualNoteOff", 62],
      ]);
      const blurMark = engine.calls.length;
      await page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await eventually(() => callsOf(engine, "midi.virtualAllNotesOff", blurMark).length === 1);
    }, { engine });
  });
});

describe("MIDI editor window", () => {
  it("keeps the region's notes in the middle of the keys when the window grows after it showed them, until the keys are scrolled", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      engine.regions.push({ id: "mr", trackId: "1002", start: 0, end: 7680, offset: 0, midiNotes: [{ id: "n1", pitch: 60, startTicks: 0, durationTicks: 480, velocity: 100, channel: 0 }], midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().some((r) => r.id === "mr"));
      await page.evaluate(() => window.__tarnvelleRegions.select(["mr"]));
      await page.keyboard.press("Control+e");
      await eventually(() => engine.editor?.trackId === "1002" && engine.context?.regionId === "mr");
      // The window is still small when the region shows.
      const editor = await openPage(browser, { engine, viewport: { width: 900, height: 330 }, source: "#midi-editor-window", path: "plugin-window.html?tarnvelleSurface=midi-editor&trackId=1002" });
      try {
        const ep = editor.page;
        await ep.waitForFunction(() => document.body.dataset.ready === "true" && window.__tarnvelleMidiEditor?.regionId() === "mr");
        const offMiddle = () => ep.evaluate(() => {
          const r = document.querySelector('[data-testid="piano-roll"]').getBoundingClientRect();
          return Math.abs(window.__tarnvelleMidiEditor.point(60, 0).y - (r.top + r.height / 2));
        });
        await ep.setViewportSize({ width: 900, height: 800 });
        await ep.waitForFunction(() => document.querySelector('[data-testid="piano-roll"]').getBoundingClientRect().height > 300);
        await eventually(async () => (await offMiddle()) < 16);
        // Scrolled by the user, the keys stay where they were put.
        const roll = await ep.locator('[data-testid="piano-roll"]').boundingBox();
        await ep.mouse.move(roll.x + roll.width / 2, roll.y + roll.height / 2);
        await ep.mouse.wheel(0, 200);
        await eventually(async () => (await offMiddle()) > 150);
        const scrolled = await offMiddle();
        const tall = roll.height;
        await ep.setViewportSize({ width: 900, height: 700 });
        await ep.waitForFunction((h) => document.querySelector('[data-testid="piano-roll"]').getBoundingClientRect().height < h, tall);
        // Two frames: the roll has drawn at its new height.
        await ep.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        assert.ok(Math.abs((await offMiddle()) - scrolled) < 60, "a scrolled roll is not centred again");
      } finally {
        await editor.context.close();
      }
    }, { engine });
  });

  it("carries a drawn note and a quantize from the tool page out on the main page, once each, undoably", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      engine.regions.push({ id: "mr", trackId: "1002", start: 0, end: 7680, offset: 0, midiNotes: [{ id: "n1", pitch: 60, startTicks: 0, durationTicks: 480, velocity: 100, channel: 0 }], midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().some((r) => r.id === "mr"));
      await page.evaluate(() => window.__tarnvelleRegions.select(["mr"]));
      await page.keyboard.press("Control+e");
      await eventually(() => engine.editor?.trackId === "1002" && engine.context?.regionId === "mr");

      const editor = await openPage(browser, { engine, source: "#midi-editor-window", path: "plugin-window.html?tarnvelleSurface=midi-editor&trackId=1002" });
      try {
        const ep = editor.page;
        await ep.waitForFunction(() => document.body.dataset.ready === "true" && window.__tarnvelleMidiEditor?.regionId() === "mr");
        const p = await ep.evaluate(() => window.__tarnvelleMidiEditor.point(64, 720));
        await ep.mouse.click(p.x, p.y);
        await eventually(() => engine.windowCalls.some((c) => c.method === "midiEditorWindow.request" && c.params.request.op === "upsert"));
        await eventually(() => callsOf(engine, "regions.upsertMidiNotes").length === 1);
        await ep.waitForFunction(() => window.__tarnvelleMidiEditor.notes().some((n) => n.pitch === 64 && n.startTicks === 720));
        const drawn = engine.findRegion("mr").midiNotes.find((n) => n.pitch === 64);
        assert.equal(drawn.durationTicks, 240);

        await ep.click('[data-testid="open-eventOperations"]');
        await eventually(() => engine.openTools.has("eventOperations"));
        const tool = await openPage(browser, { engine, source: "#midi-tool-window:eventOperations", path: "plugin-window.html?tarnvelleSurface=midi-tool&tool=eventOperations&trackId=1002" });
        try {
          const tp = tool.page;
          await tp.waitForFunction(() => document.body.dataset.ready === "true");
          await tp.selectOption('[data-testid="op-grid"]', "960");
          const mark = engine.calls.length;
          await tp.click('[data-testid="op-apply"]');
          await eventually(() => engine.findRegion("mr").midiNotes.find((n) => n.pitch === 64)?.startTicks === 960);
          await ep.waitForFunction(() => window.__tarnvelleMidiEditor.notes().some((n) => n.pitch === 64 && n.startTicks === 960));
          await new Promise((r) => setTimeout(r, 200));
          assert.equal(callsOf(engine, "regions.upsertMidiNotes", mark).length, 1, "the quantize is applied once");
        } finally {
          await tool.context.close();
        }
        await page.keyboard.press("Control+z");
        await eventually(() => engine.findRegion("mr").midiNotes.find((n) => n.pitch === 64)?.startTicks === 720);
        await ep.waitForFunction(() => window.__tarnvelleMidiEditor.notes().some((n) => n.pitch === 64 && n.startTicks === 720));

        // A real-time transpose is stored on the region and heard through its playback list.
        await ep.fill('[data-testid="rt-transpose"]', "12");
        await ep.press('[data-testid="rt-transpose"]', "Tab");
        await eventually(() => engine.playback.has("mr"));
        assert.deepEqual(callsOf(engine, "regions.setRealTimeProperties").map((c) => c.params.realTimeProperties), [{ transpose: 12, velocity: 0, quantizeTicks: 0 }]);
        assert.deepEqual(engine.playback.get("mr").map((n) => n.pitch).sort(), [72, 76]);
      } finally {
        await editor.context.close();
      }
    }, { engine });
  });

  it("shows a region far from the start where it is, keeps notes inside it with a sentence, and says what a quantize did", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      engine.regions.push({ id: "mr", trackId: "1002", start: 15360, end: 19200, offset: 0, midiNotes: [{ id: "n1", pitch: 60, startTicks: 100, durationTicks: 240, velocity: 100, channel: 0 }], midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().some((r) => r.id === "mr"));
      await page.evaluate(() => window.__tarnvelleRecording.midiEditor.open("1002", "mr"));
      await eventually(() => engine.context?.regionId === "mr");
      const editor = await openPage(browser, { engine, source: "#midi-editor-window", path: "plugin-window.html?tarnvelleSurface=midi-editor&trackId=1002" });
      try {
        const ep = editor.page;
        await ep.waitForFunction(() => document.body.dataset.ready === "true" && window.__tarnvelleMidiEditor?.regionId() === "mr");
        const shown = await ep.evaluate(() => {
          const e = window.__tarnvelleMidiEditor;
          const rr = document.querySelector('[data-testid="piano-roll"]').getBoundingClientRect();
          const p = e.point(60, 100);
          return { title: e.view().title, onRoll: p.x > rr.left + 64 && p.x < rr.right && p.y > rr.top && p.y < rr.bottom };
        });
        assert.deepEqual(shown, { title: "Keys · MIDI region 1 · bar 5", onRoll: true });
        const statusIs = (text) => ep.waitForFunction((t) => document.getElementById("floating-status").textContent === t, text);

        const mark = engine.calls.length;
        const before = await ep.evaluate(() => window.__tarnvelleMidiEditor.point(64, -480));
        await ep.mouse.click(before.x, before.y);
        await statusIs("Draw inside the region: from 5.1.1 up to 6.1.1.");
        await ep.click('[data-testid="quantize"]');
        await statusIs("Quantized 1 of 1 notes to the 1/16 grid.");
        assert.equal(engine.findRegion("mr").midiNotes[0].startTicks, 0);
        await ep.click('[data-testid="quantize"]');
        await statusIs("The notes already lie on the 1/16 grid.");
        assert.deepEqual(engine.calls.slice(mark).filter((c) => c.method.startsWith("regions.") && c.method !== "regions.getAll").map((c) => c.method), ["regions.upsertMidiNotes"]);

        // A window's request that cannot be carried out is answered with why, and nothing is sent.
        const refused = [
          [{ id: "z", pitch: 62, startTicks: 0, durationTicks: 0.4 }, "A note must last at least one tick. Nothing was changed."],
          [{ id: "p", pitch: 62, startTicks: 3840, durationTicks: 240 }, "Notes go inside the region, from 5.1.1 up to 6.1.1. Nothing was changed."],
        ];
        for (const [note, error] of refused) {
          const at = engine.calls.length;
          await engine.push("midiEditorWindowEvent", engine.snapshot({ kind: "request", trackId: "1002", request: { op: "upsert", regionId: "mr", midiNotes: [note], requestId: note.id } }));
          await eventually(() => engine.context?.lastResult?.requestId === note.id);
          assert.deepEqual(engine.context.lastResult, { requestId: note.id, ok: false, error });
          assert.equal(callsOf(engine, "regions.upsertMidiNotes", at).length, 0);
        }
      } finally {
        await editor.context.close();
      }
    }, { engine });
  });

  it("says in the Operations window what each operation did, or why it did nothing, and sends only what changes", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      const midiNotes = [
        { id: "n1", pitch: 60, startTicks: 100, durationTicks: 240, velocity: 100, channel: 0 },
        { id: "n2", pitch: 72, startTicks: 480, durationTicks: 240, velocity: 80, channel: 0 },
      ];
      engine.regions.push({ id: "mr", trackId: "1002", start: 0, end: 3840, offset: 0, midiNotes, midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().some((r) => r.id === "mr"));
      await page.evaluate(() => window.__tarnvelleRecording.midiEditor.open("1002", "mr"));
      await eventually(() => engine.context?.regionId === "mr");
      engine.openTools.set("eventOperations", {});
      const tool = await openPage(browser, { engine, source: "#midi-tool-window:eventOperations", path: "plugin-window.html?tarnvelleSurface=midi-tool&tool=eventOperations&trackId=1002" });
      try {
        const tp = tool.page;
        await tp.waitForFunction(() => document.querySelector('[data-testid="op-target"]')?.textContent === "On all 2 notes of the region.");
        const held = () => engine.findRegion("mr").midiNotes.map((n) => `${n.pitch}@${n.startTicks}+${n.durationTicks}`).join(" ");
        // [operation, fields, what the window says, the notes the engine then holds, upserts sent]
        const steps = [
          ["quantize", { "op-grid": "240" }, "Quantized 1 of 2 notes to the 1/16 grid.", "60@0+240 72@480+240", 1],
          ["quantize", {}, "The 2 notes already lie on the 1/16 grid: nothing was changed.", "60@0+240 72@480+240", 0],
          ["legato", {}, "Made 1 of 2 notes last until the next one starts.", "60@0+480 72@480+240", 1],
          ["length", { "op-length-ticks": "240" }, "Set the length of 1 of 2 notes to 240 ticks.", "60@0+240 72@480+240", 1],
          ["length", { "op-length-ticks": "0", "op-length-scale": "100" }, "The 2 notes already have that length: nothing was changed.", "60@0+240 72@480+240", 0],
          ["humanise", { "op-humanise-ticks": "0", "op-humanise-velocity": "0" }, "Humanising by \u00b10 ticks and \u00b10 velocity changes nothing.", "60@0+240 72@480+240", 0],
          ["transpose", { "op-semitones": "60" }, "Transposing by +60 would take 1 note above G9, the highest MIDI note. Nothing was changed: the most they can go up is 55 semitones.", "60@0+240 72@480+240", 0],
          ["transpose", { "op-semitones": "-12" }, "Transposed 2 notes by -12 semitones.", "48@0+240 60@480+240", 1],
        ];
        for (const [op, fields, said, notes, upserts] of steps) {
          await tp.selectOption('[data-testid="operation"]', op);
          for (const [id, value] of Object.entries(fields)) {
            if (id === "op-grid") await tp.selectOption(`[data-testid="${id}"]`, value);
            else await tp.fill(`[data-testid="${id}"]`, value);
          }
          await tp.evaluate(() => (document.querySelector('[data-testid="tool-status"]').textContent = ""));
          const mark = engine.calls.length;
          await tp.click('[data-testid="op-apply"]');
          await tp.waitForFunction((t) => document.querySelector('[data-testid="tool-status"]').textContent === t, said);
          await eventually(() => held() === notes);
          assert.equal(callsOf(engine, "regions.upsertMidiNotes", mark).length, upserts, `${op}: ${said}`);
        }
      } finally {
        await tool.context.close();
      }
    }, { engine });
  });

  it("lists a long part's first 2,000 notes in the event list and says how many there are", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      const midiNotes = Array.from({ length: 2500 }, (_, i) => ({ id: `n${i}`, pitch: 40 + (i % 40), startTicks: i * 60, durationTicks: 50, velocity: 90, channel: 0 }));
      engine.regions.push({ id: "mr", trackId: "1002", start: 0, end: 153600, offset: 0, midiNotes, midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().some((r) => r.id === "mr"));
      await page.evaluate(() => window.__tarnvelleRecording.midiEditor.open("1002", "mr"));
      await eventually(() => engine.context?.regionId === "mr");
      engine.openTools.set("eventList", {});
      const tool = await openPage(browser, { engine, source: "#midi-tool-window:eventList", path: "plugin-window.html?tarnvelleSurface=midi-tool&tool=eventList&trackId=1002" });
      try {
        const tp = tool.page;
        await tp.waitForFunction(() => document.querySelectorAll('[data-testid="event-table"] tr[data-note-id]').length === 2000);
        assert.equal(await tp.textContent('[data-testid="event-list-more"]'), "Listing the first 2,000 of 2,500 notes; the piano roll shows them all.");
      } finally {
        await tool.context.close();
      }
    }, { engine });
  });

  it("keeps what the event list said after an edit was sent when the edit's result comes late, and still shows a late refusal", async () => {
    const engine = new RecordingFakeEngine();
    // The main page's context pushes wait here while `held` is set, then go on in their order.
    let held = null;
    const pushToWindows = engine.pushToWindows.bind(engine);
    engine.pushToWindows = async (event, data) => {
      if (event === "midiEditorContext" && held) held.push(() => pushToWindows(event, data));
      else await pushToWindows(event, data);
    };
    await withSession(async ({ page }) => {
      engine.regions.push({ id: "mr", trackId: "1002", start: 0, end: 7680, offset: 0, midiNotes: [{ id: "n1", pitch: 60, startTicks: 0, durationTicks: 240, velocity: 100, channel: 0 }], midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().some((r) => r.id === "mr"));
      await page.evaluate(() => window.__tarnvelleRecording.midiEditor.open("1002", "mr"));
      await eventually(() => engine.context?.regionId === "mr");
      engine.openTools.set("eventList", {});
      const tool = await openPage(browser, { engine, source: "#midi-tool-window:eventList", path: "plugin-window.html?tarnvelleSurface=midi-tool&tool=eventList&trackId=1002" });
      try {
        const tp = tool.page;
        const start = '[data-testid="event-table"] tr[data-note-id="n1"] [data-testid="event-startTicks"]';
        await tp.waitForSelector(start);
        const type = (text) => tp.evaluate(([sel, t]) => {
          const i = document.querySelector(sel);
          i.focus();
          i.value = t;
          i.dispatchEvent(new Event("change"));
        }, [start, text]);
        const status = () => tp.textContent('[data-testid="tool-status"]');
        // The row as it stands: the table shows it anew once the window takes a list or a context.
        const markRow = () => tp.evaluate(() => (window.__row = document.querySelector('[data-testid="event-table"] tr[data-note-id="n1"]')));
        const rowShownAnew = () => tp.waitForFunction(() => !window.__row.isConnected);
        const noPosition = "Write a position as bar|beat|tick, counted from 1|1|0 (for example 5|2|480).";
        // [start typed, the note's start then, what the window says once the edit's result comes]
        const cases = [
          ["1|2|0", 960, noPosition],
          ["3|1|0", 960, "Notes go inside the region, from 1.1.1 up to 3.1.1. Nothing was changed."],
        ];
        for (const [typed, ticks, said] of cases) {
          held = [];
          const mark = engine.windowCalls.length;
          await markRow();
          await type(typed);
          await eventually(() => engine.windowCalls.slice(mark).some((c) => c.method === "midiToolWindow.request"));
          const { requestId } = engine.windowCalls.slice(mark).find((c) => c.method === "midiToolWindow.request").params.request;
          await eventually(() => engine.context?.lastResult?.requestId === requestId && held.length > 0);
          assert.equal(engine.findRegion("mr").midiNotes[0].startTicks, ticks, typed);
          // A carried-out edit brings the list: the window has taken it before the user types on.
          if (engine.context.lastResult.ok) await rowShownAnew();
          await type("soon");
          await tp.waitForFunction((t) => document.querySelector('[data-testid="tool-status"]').textContent === t, noPosition);
          await tp.evaluate(() => document.activeElement.blur());
          await markRow();
          const late = held;
          held = null;
          for (const push of late) await push();
          await rowShownAnew();
          assert.equal(await status(), said, typed);
          assert.equal(await tp.inputValue(start), "1|2|0", typed);
        }
      } finally {
        await tool.context.close();
      }
    }, { engine });
  });

  it("reports an edit the engine refuses in the editor, and ignores requests of another shape", async () => {
    const engine = new RecordingFakeEngine();
    await withSession(async ({ page }) => {
      engine.regions.push({ id: "mr", trackId: "1002", start: 0, end: 3840, offset: 0, midiNotes: [], midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().some((r) => r.id === "mr"));
      await page.evaluate(() => window.__tarnvelleRecording.midiEditor.open("1002", "mr"));
      await eventually(() => engine.context?.regionId === "mr");
      const editor = await openPage(browser, { engine, source: "#midi-editor-window", path: "plugin-window.html?tarnvelleSurface=midi-editor&trackId=1002" });
      try {
        const ep = editor.page;
        await ep.waitForFunction(() => document.body.dataset.ready === "true" && window.__tarnvelleMidiEditor?.regionId() === "mr");
        const mark = engine.calls.length;
        // Requests of unknown shape change nothing.
        for (const request of [null, { op: "upsert", regionId: "mr" }, { op: "replace", regionId: "mr", midiNotes: "all" }, { op: "upsert", regionId: "mr", midiNotes: [{ pitch: 300, startTicks: 0 }] }])
          await engine.push("midiEditorWindowEvent", engine.snapshot({ kind: "request", trackId: "1002", request }));
        engine.failing.set("regions.upsertMidiNotes", engine.snapshot({ error: { code: "NOT_FOUND", message: "MIDI region not found" } }));
        const p = await ep.evaluate(() => window.__tarnvelleMidiEditor.point(62, 0));
        await ep.mouse.click(p.x, p.y);
        await ep.waitForFunction(() => document.getElementById("floating-status").textContent === "MIDI region not found.");
        assert.deepEqual(engine.calls.slice(mark).filter((c) => c.method.startsWith("regions.") && c.method !== "regions.getAll").map((c) => c.method), ["regions.upsertMidiNotes"]);
        assert.deepEqual(engine.findRegion("mr").midiNotes, []);
        // A refused window call is shown once, not retried.
        engine.editor.trackId = "1001";
        await ep.click('[data-testid="open-eventList"]');
        await ep.waitForFunction(() => document.getElementById("floating-status").textContent === "trackId must name the MIDI editor window's own track.");
        await new Promise((r) => setTimeout(r, 200));
        assert.equal(engine.windowCalls.filter((c) => c.method === "midiEditorWindow.openTool").length, 1);
      } finally {
        await editor.context.close();
      }
    }, { engine });
  });
});
