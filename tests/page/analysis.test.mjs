// Bounces, measurements and region analysis on the main page against the
// fake engine: the calls the dialogs make, progress from the engine's pushes,
// the save dialog's outcome matched by its request id, temporary renders
// removed afterwards, graphs and beat lines drawn where the results say.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { AnalysisFakeEngine, rendersDir, stemsDir } from "./fakeAnalysis.mjs";
import { makePeaks } from "./fakeRegions.mjs";
import { beyondContract, eventually, launchBrowser, openPage, screenshot, until, waitForBoot, withOpenedPage, sessionDocument } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const track = (id, name) => ({ id: String(id), type: "audio", name, color: "", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 });
const tracks = [track(1001, "Kick"), track(1002, "Bass"), track(1003, "Keys"), track(1004, "Vox"), track(1005, "Pad")];
const documentWith = () => sessionDocument("Analysis", tracks);

function withPage(fn, { engine = new AnalysisFakeEngine(), expectedConsole = [] } = {}) {
  return withOpenedPage(browser, { engine, storedDocument: documentWith() }, fn, { expectedConsole });
}


const callsOf = (engine, method) => engine.calls.filter((c) => c.method === method);
const text = (page, testId) => page.locator(`[data-testid="${testId}"]`).textContent();
const barValue = (page, testId) => page.$eval(`[data-testid="${testId}"]`, (b) => b.value);

async function openBounce(page) {
  await page.keyboard.press("Control+b");
  await page.waitForSelector('[data-testid="bounce-dialog"]:not([hidden])');
}

async function setLoop(engine, from, to) {
  engine.transport.loopRange = [from, to];
  engine.transport.loop = [from, to];
  await engine.pushTransport();
}

describe("bounce", () => {
  it("bounces the loop's mix with the chosen settings, follows progress, cancels, saves and removes the render", async () => {
    await withPage(async ({ page, engine }) => {
      await setLoop(engine, 3840, 11520);
      await page.waitForFunction(() => document.querySelector('[data-testid="loop-toggle"], .transport') !== null);
      await openBounce(page);
      await page.selectOption('[data-testid="bounce-range"]', "loop");
      await page.selectOption('[data-testid="bounce-sampleRate"]', "48000");
      await page.selectOption('[data-testid="bounce-bitDepth"]', "24");
      await page.fill('[data-testid="bounce-tail"]', "5");

      // A first run is cancelled half-way.
      engine.hold("bounce.mix");
      await page.click('[data-testid="bounce-start"]');
      await until(() => engine.isWaiting("bounce.mix"));
      assert.deepEqual(callsOf(engine, "bounce.mix")[0].params, { startTicks: 3840, endTicks: 11520, sampleRate: 48000, bitDepth: 24, normalize: false, format: "wav", tailSeconds: 5 });
      await engine.push("bounceMixProgress", { currentSeconds: 2, totalSeconds: 8 });
      await eventually(async () => (await barValue(page, "bounce-progress")) === 0.25);
      // Pushes of another shape or of stems are not this bounce's.
      await beyondContract(engine, () => engine.push("bounceMixProgress", { currentSeconds: "6", totalSeconds: 8 }));
      await engine.push("bounceMixProgress", { currentSeconds: 6, totalSeconds: 0 });
      await engine.push("bounceProgress", { currentTrackIndex: 3, totalTracks: 4, currentTrackName: "Pad", overallProgress: 0.9 });
      await engine.push("bounceMixProgress", { currentSeconds: 4, totalSeconds: 8 });
      await eventually(async () => (await barValue(page, "bounce-progress")) === 0.5);
      await page.click('[data-testid="bounce-cancel"]');
      await until(() => callsOf(engine, "bounce.cancel").length === 1);
      await engine.release("bounce.mix", { success: false, filePath: "", sampleRate: 48000, bitDepth: 24, durationSec: 0, error: "Bounce cancelled" });
      await eventually(async () => (await text(page, "bounce-error")) === "Bounce cancelled.");
      assert.equal(callsOf(engine, "fs.saveFileDialog").length, 0, "a cancelled bounce is not saved");

      // The second run finishes: its render is saved and then removed.
      await page.click('[data-testid="bounce-start"]');
      await until(() => callsOf(engine, "fs.saveFileDialog").length === 1);
      const mix = callsOf(engine, "bounce.mix")[1].params;
      assert.equal(mix.endTicks, 11520);
      const save = callsOf(engine, "fs.saveFileDialog")[0].params;
      assert.match(save.sourcePath, new RegExp(`^${rendersDir}/tarnvelle_bounce_mix_\\d+\\.wav$`));
      assert.equal(save.filename, "Mix.wav");
      assert.ok(save.saveRequestId, "the save names its request");
      // The render's picture is drawn from its bytes.
      await eventually(() => page.$eval('[data-testid="bounce-wave"]', (c) => {
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        for (let i = 3; i < d.length; i += 4) if (d[i] > 0) return true;
        return false;
      }));
      // Another save's outcome changes nothing.
      await engine.saved("another-request", "/home/user/Desktop/other.wav");
      await beyondContract(engine, () => engine.push("fileSaved", { saveRequestId: save.saveRequestId, path: 7 }));
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(callsOf(engine, "bounce.deleteRender").length, 0);
      assert.equal(await text(page, "bounce-save-status"), "Choose where to save it…");
      await engine.saved(save.saveRequestId, "/home/user/Music/Mix.wav", "mix bytes");
      await eventually(async () => (await text(page, "bounce-saved-path")) === "Saved to /home/user/Music/Mix.wav");
      assert.match(await text(page, "bounce-saved-sha"), /^SHA-256 [0-9a-f]{64}$/);
      await until(() => callsOf(engine, "bounce.deleteRender").length === 1);
      assert.deepEqual(callsOf(engine, "bounce.deleteRender")[0].params, { filePath: save.sourcePath });
      await screenshot(page, "bounce-saved.png");
    });
  });

  it("renders stems with both progress forms and copies them into the chosen folder", async () => {
    await withPage(async ({ page, engine }) => {
      await openBounce(page);
      await page.selectOption('[data-testid="bounce-kind"]', "stems");
      await page.check('[data-testid="bounce-stem-track"][value="1001"]');
      await page.check('[data-testid="bounce-stem-track"][value="1002"]');
      engine.hold("bounce.tracks");
      await page.click('[data-testid="bounce-start"]');
      await until(() => engine.isWaiting("bounce.tracks"));
      const params = callsOf(engine, "bounce.tracks")[0].params;
      assert.equal(params.targetTrackIds, "1001,1002");
      assert.deepEqual([params.includeTrackEffects, params.includeMasterEffects, params.bakeInAuxSends], [true, true, false]);
      // The main timer's form carries the overall fraction, a stem's own callback does not.
      for (const [data, expected] of [
        [{ currentTrackIndex: 0, totalTracks: 2, currentTrackName: "Kick", overallProgress: 0.3 }, 0.3],
        [{ currentTrackIndex: 1, totalTracks: 2, currentTrackName: "Bass" }, 0.5],
        [{ currentTrackIndex: 1, totalTracks: 2, currentTrackName: "Bass", overallProgress: 0.8 }, 0.8],
      ]) {
        await engine.push("bounceProgress", data);
        await eventually(async () => (await barValue(page, "bounce-progress")) === expected);
      }
      assert.match(await text(page, "bounce-progress-text"), /Bass, stem 2 of 2/);
      await engine.release("bounce.tracks", {
        tracks: [
          { trackId: "1001", name: "Kick", success: true, filePath: `${stemsDir}/Kick.wav`, fileName: "Kick.wav", fileSizeBytes: 10, contentType: "audio/wav" },
          { trackId: "1002", name: "Bass", success: true, filePath: `${stemsDir}/Bass.wav`, fileName: "Bass.wav", fileSizeBytes: 10, contentType: "audio/wav" },
          { trackId: "1003", name: "Keys", success: false, error: "Rendering failed for track Keys" },
        ],
        outputDirectory: stemsDir,
        sampleRate: 44100,
        bitDepth: 24,
      });
      // The folder already holds a Bass.wav: nothing is copied until the user says replace.
      engine.files.set("/home/user/Stems/Bass.wav", { contents: "an earlier take" });
      await until(() => callsOf(engine, "fs.chooseDirectory").length === 1);
      await engine.push("directoryChosen", { path: "/home/user/Stems" });
      await eventually(async () => (await text(page, "bounce-save-status")) === "/home/user/Stems already holds Bass.wav. Replace it with the new stem?");
      assert.deepEqual(callsOf(engine, "fs.copyFile"), []);
      await page.click('[data-testid="bounce-replace"]');
      await eventually(async () => /^Copied 2 of 2 stems to \/home\/user\/Stems\./.test(await text(page, "bounce-save-status")));
      assert.deepEqual(callsOf(engine, "fs.copyFile").map((c) => c.params), [
        { sourcePath: `${stemsDir}/Kick.wav`, destPath: "/home/user/Stems/Kick.wav" },
        { sourcePath: `${stemsDir}/Bass.wav`, destPath: "/home/user/Stems/Bass.wav" },
      ]);
      // The engine's own copies go once copied.
      assert.deepEqual(callsOf(engine, "fs.deleteFile").map((c) => c.params.path).sort(), [`${stemsDir}/Bass.wav`, `${stemsDir}/Kick.wav`]);
      assert.match(await page.locator(".bounce-failures").textContent(), /Keys: Rendering failed for track Keys\./);
    });
  });

  it("turns every failure shape into one sentence and leaves no render behind a dismissed save", async () => {
    await withPage(async ({ page, engine }) => {
      await openBounce(page);
      // The last two are forms other jobs answer in, not a bounce: the dialog
      // reads failures through the same reader.
      for (const [reply, sentence, engineSends = true] of [
        [{ success: false, error: "A bounce is already in progress" }, "A bounce is already in progress."],
        [{ success: false, filePath: "", sampleRate: 44100, bitDepth: 24, durationSec: 0, error: "The session is being replaced; try again in a moment" }, "The session is being replaced; try again in a moment."],
        [{ error: { code: "SHUTTING_DOWN", message: "The application is shutting down." } }, "The application is shutting down."],
        ["error: No edit loaded", "No edit loaded.", false],
        [{ success: false }, "The engine reported a failure without saying why.", false],
      ]) {
        engine.replies.set("bounce.mix", reply);
        const shown = async () => {
          await page.click('[data-testid="bounce-start"]');
          await eventually(async () => (await text(page, "bounce-error")) === sentence);
        };
        await (engineSends ? shown() : beyondContract(engine, shown));
        await page.evaluate(() => (document.querySelector('[data-testid="bounce-error"]').textContent = ""));
      }
      engine.replies.delete("bounce.mix");
      await page.click('[data-testid="bounce-start"]');
      await until(() => callsOf(engine, "fs.saveFileDialog").length === 1);
      const save = callsOf(engine, "fs.saveFileDialog")[0].params;
      await engine.push("fileSaved", { cancelled: true, saveRequestId: save.saveRequestId });
      await until(() => callsOf(engine, "bounce.deleteRender").length === 1);
      assert.equal(callsOf(engine, "bounce.deleteRender")[0].params.filePath, save.sourcePath);
      assert.match(await text(page, "bounce-save-status"), /^Not saved/);
    });
  });
});

describe("measurements", () => {
  it("shows a loudness run's progress and draws the intervals it returns under the timeline", async () => {
    await withPage(async ({ page, engine }) => {
      await page.click('[data-testid="analysis-open"]');
      await page.check('[data-testid="loudness-track"][data-track-id="1001"]');
      await page.check('[data-testid="loudness-track"][data-track-id="999"]');
      engine.hold("metering.measureTrackLoudness");
      await page.click('[data-testid="loudness-measure"]');
      await until(() => engine.isWaiting("metering.measureTrackLoudness"));
      const params = callsOf(engine, "metering.measureTrackLoudness")[0].params;
      assert.deepEqual([params.trackIds, params.startTicks, params.endTicks, params.intervalMs], [["1001", "999"], 0, 0, 100]);
      assert.ok(params.progressToken, "a fresh progress token");
      await engine.push("loudnessProgress", { token: params.progressToken, fraction: 0.4, totalSeconds: 8 });
      await eventually(async () => (await barValue(page, "loudness-progress")) === 0.4);
      await engine.push("loudnessProgress", { token: "someone-else", fraction: 0.9, totalSeconds: 8 });
      await beyondContract(engine, () => engine.push("loudnessProgress", { token: params.progressToken, fraction: "0.95" }));
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(await barValue(page, "loudness-progress"), 0.4);
      assert.match(await text(page, "loudness-status"), /cannot be stopped/);
      // A second request while one runs is answered by the panel.
      await page.click('[data-testid="loudness-measure"]');
      assert.equal(await text(page, "loudness-status"), "A loudness measurement is already running.");
      assert.equal(callsOf(engine, "metering.measureTrackLoudness").length, 1);

      // 4 s of 100 ms intervals at -20 dB peak and -23 dB RMS, then nothing.
      const n = 40;
      await engine.release("metering.measureTrackLoudness", {
        success: true, intervalMs: 100, startSeconds: 0, endSeconds: 4,
        tracks: [
          { trackId: "1001", intervalMs: 100, rmsDb: Array(n).fill(-23), peakDb: Array(n).fill(-20), integratedRmsDb: -23, maxPeakDb: -20, clippedSampleCount: 0 },
          { trackId: "999", intervalMs: 100, rmsDb: Array(n).fill(-23), peakDb: Array(n).fill(-20), integratedRmsDb: -23, maxPeakDb: -20, clippedSampleCount: 0,
            mastering: { sha256: "0".repeat(64), method: "BS.1770 gated integrated loudness / oversampled true peak", integratedLufs: -22.4, truePeakDbtp: -0.4, samplePeakDbfs: -0.6, rmsDbfs: -25.1, sampleRate: 48000, channels: 2, bitDepth: 24, frames: 192000, durationSeconds: 4, clippedSampleCount: 0 } },
        ],
      });
      await eventually(async () => (await text(page, "loudness-status")) === "Measured.");
      assert.match(await page.locator('[data-testid="loudness-row"][data-track-id="1001"]').textContent(), /Integrated RMS -23\.0 dBFS.*Maximum peak -20\.0 dBFS.*Clipped samples 0/);
      assert.match(await text(page, "mastering-lufs"), /-22\.4 LUFS \(8\.4 LU below -14 LUFS\)/);
      assert.match(await text(page, "mastering-true-peak"), /-0\.4 dBTP \(above the -1 dBTP ceiling\)/);
      assert.match(await text(page, "loudness-mastering"), /Sample peak -0\.6 dBFS.*RMS -25\.1 dBFS/);
      // Columns at 2 s are drawn, columns at 6 s are empty, at the timeline's own x.
      const lit = (seconds) => page.evaluate((s) => {
        const panel = window.__tarnvelleAnalysis.loudness;
        const x = Math.round(panel.mapping().xOfSeconds(s));
        const c = panel.canvas;
        const d = c.getContext("2d").getImageData(x, 0, 1, 40).data;
        let bright = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 200) bright++;
        return bright;
      }, seconds);
      await eventually(async () => (await lit(2)) > 10);
      assert.equal(await lit(6), 0);
      const lanesX = await page.evaluate(() => document.querySelector('[data-testid="lanes"]').getBoundingClientRect().left + window.__tarnvelleTimeline.ticksToX(3840));
      const graphX = await page.evaluate(() => window.__tarnvelleAnalysis.loudness.canvas.getBoundingClientRect().left + window.__tarnvelleAnalysis.loudness.mapping().xOfSeconds(2));
      assert.ok(Math.abs(lanesX - graphX) < 1, "the graphs line up with the timeline");
      await screenshot(page, "loudness-graphs.png");
    });
  });

  it("picks at most four spectrum tracks and says in words how they mask each other", async () => {
    await withPage(async ({ page, engine }) => {
      await page.click('[data-testid="analysis-open"]');
      await page.click('[data-testid="analysis-tab-spectrum"]');
      for (const id of ["1001", "1002", "1003", "1004"]) await page.check(`[data-testid="spectrum-track"][data-track-id="${id}"]`);
      assert.equal(await page.isDisabled('[data-testid="spectrum-track"][data-track-id="1005"]'), true, "a fifth track cannot be picked");
      await page.uncheck('[data-testid="spectrum-track"][data-track-id="1004"]');
      assert.equal(await page.isDisabled('[data-testid="spectrum-track"][data-track-id="1005"]'), false);
      await page.uncheck('[data-testid="spectrum-track"][data-track-id="1003"]');
      const spectrum = (id, rmsDb) => ({ trackId: id, durationSeconds: 4, sampleRate: 44100, rmsDb, samplePeakDb: rmsDb + 3, crestDb: 3, clippedSampleCount: 0, flatTopRunCount: 0, dcOffsetDb: -120,
        bands: [{ band: "sub", lowHz: 20, highHz: 60, levelDb: -30, sharePct: 10, burstDb: null }],
        thirdOctave: Array.from({ length: 30 }, (_, i) => ({ centerHz: 1000 * 2 ** ((i - 16) / 3), levelDb: -40 - i })),
        centroidHz: 180, flatness: 0.1, topEndHz: 5000, peaks: [], stereo: { correlation: 1, lowEndCorrelation: 1, lowEndSideToMidDb: null }, tail: { lastLoudSeconds: 3.9, toMinus60Seconds: null } });
      engine.replies.set("metering.measureTrackSpectrum", engine.snapshot({
        success: true, startSeconds: 0, endSeconds: 4, sampleRate: 44100,
        tracks: [spectrum("1001", -18), spectrum("1002", -12)],
        masking: [{ trackIdA: "1001", trackIdB: "1002", overlapScore: 0.6, quieterCoveredPct: 80.2, bands: [{ centerHz: 63.0, overlapPct: 40, levelDbA: -20, levelDbB: -15 }] }],
      }));
      await page.click('[data-testid="spectrum-measure"]');
      await eventually(async () => (await text(page, "spectrum-status")) === "Measured.");
      assert.deepEqual(callsOf(engine, "metering.measureTrackSpectrum")[0].params.trackIds, ["1001", "1002"]);
      assert.equal(await text(page, "masking-pair"), "Bass covers 80 % of Kick, most at 63 Hz.");
      await screenshot(page, "spectrum.png");
    });
  });
});

describe("regions", () => {
  it("draws beats fetched by reference at their times and adds markers at them", async () => {
    const engine = new AnalysisFakeEngine();
    await withPage(async ({ page }) => {
      engine.audioFiles.set("/music/click.wav", { durationSec: 4, sampleRate: 48000, channels: 1, peaks: makePeaks({ durationMs: 4000, shape: () => [-0.2, 0.2] }) });
      engine.clips.set("clip-click", { path: "/music/click.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      engine.regions.push({ id: "rc", trackId: "1001", clipId: "clip-click", start: 1920, end: 9600, offset: 960, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      // 120 BPM clicks; the region starts half a second into the file.
      engine.replies.set("tempo.analyzeBeats", engine.snapshot({ beatTimesSec: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5], durationSec: 4 }));
      const box = await page.evaluate(() => window.__tarnvelleRegions.waveBox("rc"));
      const lanes = await page.evaluate(() => document.querySelector('[data-testid="lanes"]').getBoundingClientRect().toJSON());
      await page.mouse.click(lanes.left + box.x + 20, lanes.top + box.y + box.h / 2, { button: "right" });
      await page.click('[data-testid="menu-beats"]');
      await eventually(async () => (await page.evaluate(() => window.__tarnvelleAnalysis.beatTicks("rc"))).length === 7);
      const call = callsOf(engine, "tempo.analyzeBeats")[0].params;
      assert.equal(call.filePath, "/music/click.wav");
      assert.ok(call.jobId, "the beat job can be cancelled");
      // File second 0.5 is the region's start; every beat after it is 960 ticks on.
      assert.deepEqual(await page.evaluate(() => window.__tarnvelleAnalysis.beatTicks("rc")), [1920, 2880, 3840, 4800, 5760, 6720, 7680, 8640].slice(0, 7));
      // The lines are drawn with the next frame after the answer.
      const beatPixel = await page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const box = window.__tarnvelleRegions.waveBox("rc");
        const c = document.querySelector('[data-testid="lanes"]');
        const x = Math.round(window.__tarnvelleTimeline.ticksToX(2880));
        const d = c.getContext("2d").getImageData(x, Math.round(box.y + box.h / 2), 1, 1).data;
        return [d[0], d[1], d[2]];
      });
      assert.deepEqual(beatPixel, [255, 61, 127], "a beat line at 1 s into the file");
      await page.mouse.click(lanes.left + box.x + 20, lanes.top + box.y + box.h / 2, { button: "right" });
      await page.click('[data-testid="menu-beat-markers"]');
      await eventually(() => engine.markers.length === 7);
      assert.deepEqual(engine.markers.map((m) => m.ticks), [1920, 2880, 3840, 4800, 5760, 6720, 7680]);
    }, { engine });
  });

  it("finds the file of a region whose clip the page has not read from the pool yet", async () => {
    const engine = new AnalysisFakeEngine();
    await withPage(async ({ page }) => {
      engine.clips.set("clip-new", { path: "/music/new.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      engine.slow.set("clips.getAll", 400);
      engine.replies.set("tempo.analyzeBeats", engine.snapshot({ beatTimesSec: [0, 0.5], durationSec: 4 }));
      engine.regions.push({ id: "rn", trackId: "1001", clipId: "clip-new", start: 0, end: 3840, offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      // Asked at once, before the pool's answer has come.
      await page.evaluate(async () => {
        const r = window.__tarnvelleRegions.regions().find((x) => x.id === "rn");
        await window.__tarnvelleAnalysis.regionAnalysis.beats(r);
      });
      assert.equal(callsOf(engine, "tempo.analyzeBeats")[0]?.params.filePath, "/music/new.wav");
    }, { engine });
  });

  it("warps a clip onto the grid by the beat grid fitted to its beats, as one undo step, and draws its waveform", async () => {
    const engine = new AnalysisFakeEngine();
    await withPage(async ({ page }) => {
      engine.audioFiles.set("/music/drift.wav", { durationSec: 4, sampleRate: 48000, channels: 1, peaks: makePeaks({ durationMs: 4000, shape: () => [-0.2, 0.2] }) });
      engine.clips.set("clip-drift", { path: "/music/drift.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      engine.regions.push({ id: "rd", trackId: "1003", clipId: "clip-drift", start: 0, end: 7680, offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      // Beats of a steady 0.55 s grid from 0.2 s, each a little off as detection
      // leaves them: the one at 1.3 s missed, an extra one at 1.88 s.
      engine.replies.set("tempo.analyzeBeats", engine.snapshot({ beatTimesSec: [0.21, 0.74, 1.86, 1.88, 2.41, 2.94, 3.51], durationSec: 4 }));
      const box = await page.evaluate(() => window.__tarnvelleRegions.waveBox("rd"));
      const lanes = await page.evaluate(() => document.querySelector('[data-testid="lanes"]').getBoundingClientRect().toJSON());
      const peaksAsked = callsOf(engine, "regions.generateAllWaveformPeaks").length;
      await page.mouse.click(lanes.left + box.x + 20, lanes.top + box.y + box.h / 2, { button: "right" });
      await page.click('[data-testid="menu-warp"]');
      await eventually(() => engine.findRegion("rd").clipId !== "clip-drift");
      const warp = callsOf(engine, "tempo.renderTimeWarp")[0].params;
      assert.equal(warp.filePath, "/music/drift.wav");
      assert.match(warp.outputFilePath, /^\/home\/user\/Documents\/Tarnvelle Pro\/audio-files\/drift-warped-\d+\.wav$/);
      const frames = warp.keyframes;
      assert.deepEqual(frames[0], { sourceSec: 0, targetSec: 0 });
      assert.deepEqual(frames.at(-1).sourceSec, 4);
      assert.equal(frames.at(-1).targetSec, warp.outputDurationSec);
      // One speed throughout: the 0.55 s grid takes the session's 0.5 s beat.
      for (const f of frames) assert.ok(Math.abs(f.targetSec - (f.sourceSec * 0.5) / 0.55) < 0.005, JSON.stringify(f));
      const round = (x) => Math.round(x * 100) / 100;
      assert.deepEqual(frames.slice(1, -1).map((f) => round(f.sourceSec)), [0.2, 0.75, 1.3, 1.85, 2.4, 2.95, 3.5], "the fitted grid's lines, the missed one too");
      assert.deepEqual(frames.slice(1, -1).map((f) => round(f.targetSec)), [0.18, 0.68, 1.18, 1.68, 2.18, 2.68, 3.18], "half a second apart");
      const imported = callsOf(engine, "clips.import").at(-1).params;
      assert.equal(imported.filePath, warp.outputFilePath);
      assert.equal(engine.findRegion("rd").clipId, imported.clipId);
      // The new clip's peaks are made, so the region draws its waveform.
      await eventually(() => callsOf(engine, "regions.generateAllWaveformPeaks").length > peaksAsked);
      await page.keyboard.press("Control+z");
      await eventually(() => engine.findRegion("rd").clipId === "clip-drift");
    }, { engine });
  });

  it("refuses a warp whose beats give no grid within four times the session's tempo", async () => {
    const engine = new AnalysisFakeEngine();
    await withPage(async ({ page }) => {
      engine.clips.set("clip-slow", { path: "/music/slow.wav", durationSec: 20, sampleRate: 48000, channels: 1 });
      engine.regions.push({ id: "rs", trackId: "1003", clipId: "clip-slow", start: 0, end: 7680, offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      // Beats 2.5 s apart: the session's half-second beat is five times faster.
      engine.replies.set("tempo.analyzeBeats", engine.snapshot({ beatTimesSec: [0, 2.5, 5, 7.5, 10], durationSec: 20 }));
      await page.evaluate(async () => {
        const r = window.__tarnvelleRegions.regions().find((x) => x.id === "rs");
        await window.__tarnvelleAnalysis.regionAnalysis.warp(r);
      });
      assert.equal(callsOf(engine, "tempo.renderTimeWarp").length, 0);
      assert.equal(engine.findRegion("rs").clipId, "clip-slow");
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="notice"]')].some((n) => /Warp to grid: the beats found give no steady tempo within four times the session's/.test(n.textContent)));
    }, { engine });
  });

  it("warp to grid stops at Cancel, also before and after the render the engine can stop", async () => {
    const engine = new AnalysisFakeEngine();
    await withPage(async ({ page }) => {
      engine.audioFiles.set("/music/drift.wav", { durationSec: 4, sampleRate: 48000, channels: 1, peaks: makePeaks({ durationMs: 4000, shape: () => [-0.2, 0.2] }) });
      engine.clips.set("clip-drift", { path: "/music/drift.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      engine.regions.push({ id: "rd", trackId: "1003", clipId: "clip-drift", start: 0, end: 7680, offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      engine.replies.set("tempo.analyzeBeats", engine.snapshot({ beatTimesSec: [0.2, 0.7, 1.2, 1.7, 2.2, 2.7, 3.2], durationSec: 4 }));
      const warpAndCancel = async (slowMethod) => {
        engine.slow.clear();
        engine.slow.set(slowMethod, 1500);
        const mark = engine.calls.length;
        const box = await page.evaluate(() => window.__tarnvelleRegions.waveBox("rd"));
        const lanes = await page.evaluate(() => document.querySelector('[data-testid="lanes"]').getBoundingClientRect().toJSON());
        await page.mouse.click(lanes.left + box.x + 20, lanes.top + box.y + box.h / 2, { button: "right" });
        await page.click('[data-testid="menu-warp"]');
        await eventually(() => engine.calls.slice(mark).filter((c) => c.method === slowMethod).length === 1);
        await page.click('[data-testid="job-cancel"]');
        await page.waitForSelector('[data-testid="jobs-list"][hidden]', { state: "attached", timeout: 10000 });
        return mark;
      };
      // Cancelled while the working folder is made: the render is never asked for.
      let mark = await warpAndCancel("fs.ensureDir");
      assert.equal(engine.calls.slice(mark).filter((c) => c.method === "tempo.renderTimeWarp").length, 0);
      // Cancelled while a render the engine no longer stops finishes: nothing is imported.
      mark = await warpAndCancel("tempo.renderTimeWarp");
      assert.equal(engine.calls.slice(mark).filter((c) => c.method === "regions.cancelJob").length, 1);
      assert.equal(engine.calls.slice(mark).filter((c) => c.method === "clips.import").length, 0);
      assert.equal(engine.findRegion("rd").clipId, "clip-drift");
      const notices = await page.locator('[data-testid="notice"] .notice-text').allTextContents();
      assert.ok(!notices.some((t) => /Warp to grid/.test(t)), "a cancel is no error: " + notices.join(" | "));
    }, { engine });
  });

  it("exports through a working file, normalises as one undo step and offers the detected tempo", async () => {
    const engine = new AnalysisFakeEngine();
    await withPage(async ({ page }) => {
      engine.audioFiles.set("/music/loop.wav", { durationSec: 4, sampleRate: 48000, channels: 1, peaks: makePeaks({ durationMs: 4000, shape: () => [-0.2, 0.2] }) });
      engine.clips.set("clip-loop", { path: "/music/loop.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      engine.regions.push({ id: "rl", trackId: "1002", clipId: "clip-loop", start: 0, end: 7680, offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      const menu = async (testId) => {
        const box = await page.evaluate(() => window.__tarnvelleRegions.waveBox("rl"));
        const lanes = await page.evaluate(() => document.querySelector('[data-testid="lanes"]').getBoundingClientRect().toJSON());
        await page.mouse.click(lanes.left + box.x + 30, lanes.top + box.y + box.h / 2, { button: "right" });
        await page.click(`[data-testid="${testId}"]`);
      };

      // Export: a working file in the support folder, the save dialog, then the working file goes.
      engine.replies.set("regions.exportAudio", { success: true, filePath: "", contentType: "audio/wav", durationSec: 4 });
      await menu("menu-export");
      await until(() => callsOf(engine, "fs.saveFileDialog").length === 1);
      const exported = callsOf(engine, "regions.exportAudio")[0].params;
      assert.match(exported.outputPath, /^\/home\/user\/\.config\/Tarnvelle Pro\/Exports\/rl-\d+\.wav$/);
      assert.ok(exported.jobId);
      const save = callsOf(engine, "fs.saveFileDialog")[0].params;
      assert.deepEqual([save.sourcePath, save.filename], [exported.outputPath, "loop.wav"]); // named after the region's file
      await engine.push("fileSaved", { path: "/home/user/x.wav", success: false, saveRequestId: save.saveRequestId, sha256: "" });
      await until(() => engine.deleted.includes(exported.outputPath));
      await eventually(async () => /could not be saved to \/home\/user\/x\.wav/.test(await page.locator('[data-testid="notice"]').last().textContent()));

      // Normalise: the peak of -7.5 dBFS is raised to -1 dBFS by clip gain, undone in one step.
      engine.replies.set("regions.getLoudness", { success: true, regions: [{ regionId: "rl", intervalMs: 250, trackId: "1002", rmsDb: [-12, -11, -10, -11], peakDb: [-9, -8, -7.5, -8], integratedRmsDb: -11, maxPeakDb: -7.5, durationMs: 1000 }] });
      await menu("menu-normalise");
      await eventually(() => engine.findRegion("rl").clipGain === 6.5);
      assert.equal(callsOf(engine, "regions.getLoudness")[0].params.jobId !== undefined, true);
      await page.keyboard.press("Control+z");
      await eventually(() => engine.findRegion("rl").clipGain === 0);

      // Tempo and key: a badge naming the key with its confidence, whose button sets the session tempo.
      engine.replies.set("regions.analyzeAudio", { bpm: 96, keySignature: { root: "Eb", quality: "minor", confidence: 0.78, clear: true } });
      await menu("menu-tempo-key");
      await eventually(async () => (await text(page, "region-badge-text")) === "96 BPM · Eb minor (confidence 78%)");
      await page.click('[data-testid="badge-set-tempo"]');
      await eventually(() => engine.transport.tempo === 96);
      // A drum loop: the best-fitting key is not named as its key.
      engine.replies.set("regions.analyzeAudio", { bpm: 120, keySignature: { root: "A", quality: "minor", confidence: 0.12, clear: false } });
      await menu("menu-tempo-key");
      await eventually(async () => (await text(page, "region-badge-text")) === "120 BPM · no clear key (confidence 12%)");
    }, { engine });
  });
});

describe("after a bounce", () => {
  it("analyses the saved file against its digest and plays a selection once", async () => {
    await withPage(async ({ page, engine }) => {
      await openBounce(page);
      await page.click('[data-testid="bounce-start"]');
      await until(() => callsOf(engine, "fs.saveFileDialog").length === 1);
      const save = callsOf(engine, "fs.saveFileDialog")[0].params;
      await engine.saved(save.saveRequestId, "/home/user/Music/Mix.wav", "mix bytes");
      engine.replies.set("audio.analyzeFile", { error: "Saved audio file changed since export" });
      await page.click('[data-testid="bounce-analyse"]');
      await eventually(async () => (await text(page, "mastering-status")) === "Saved audio file changed since export.");
      const analysed = callsOf(engine, "audio.analyzeFile")[0].params;
      assert.equal(analysed.filePath, "/home/user/Music/Mix.wav");
      assert.match(analysed.expectedSha256, /^[0-9a-f]{64}$/);

      // The ruler's selection plays once; the outcome reaches the status line.
      const ruler = await page.evaluate(() => document.querySelector('[data-testid="ruler"]').getBoundingClientRect().toJSON());
      const rx = (t) => page.evaluate((ticks) => window.__tarnvelleTimeline.ticksToX(ticks), t);
      await page.keyboard.down("Shift");
      await page.mouse.move(ruler.left + (await rx(960)) + 1, ruler.top + ruler.height / 2);
      await page.mouse.down();
      await page.mouse.move(ruler.left + (await rx(2880)), ruler.top + ruler.height / 2, { steps: 4 });
      await page.mouse.move(ruler.left + (await rx(4800)) + 1, ruler.top + ruler.height / 2, { steps: 4 });
      await page.mouse.up();
      await page.keyboard.up("Shift");
      await until(() => callsOf(engine, "transport.setSelectionRange").length === 1);
      engine.hold("transport.auditionRange");
      await page.click('[data-testid="audition-play"]');
      await until(() => engine.isWaiting("transport.auditionRange"));
      assert.deepEqual(callsOf(engine, "transport.auditionRange")[0].params, { startTicks: 960, endTicks: 4800 });
      await page.click('[data-testid="audition-cancel"]');
      await until(() => callsOf(engine, "transport.cancelAuditionRange").length === 1);
      await engine.release("transport.auditionRange", { status: "cancelled", reason: "Audition cancelled", startBeat: 1, endBeat: 5, observedStartBeat: 1, observedEndBeat: 2, elapsedSeconds: 0.5, evidence: "" });
      await eventually(async () => (await page.locator("#events li").first().textContent()) === "The selection's playback was cancelled after 0.5 s.");
      assert.equal(await page.isHidden('[data-testid="audition-cancel"]'), true);
    });
  });
});

describe("measurement graphs against the arrangement", () => {
  it("names each spectrum curve with its track in the curve's colour", async () => {
    await withPage(async ({ page, engine }) => {
      await page.click('[data-testid="analysis-open"]');
      await page.click('[data-testid="analysis-tab-spectrum"]');
      for (const id of ["1002", "1003"]) await page.check(`[data-testid="spectrum-track"][data-track-id="${id}"]`);
      const spectrum = (id, rmsDb) => ({ trackId: id, durationSeconds: 4, sampleRate: 44100, rmsDb, samplePeakDb: rmsDb + 3, crestDb: 3, clippedSampleCount: 0, flatTopRunCount: 0, dcOffsetDb: -120,
        bands: [{ band: "sub", lowHz: 20, highHz: 60, levelDb: -30, sharePct: 10, burstDb: null }],
        thirdOctave: Array.from({ length: 30 }, (_, i) => ({ centerHz: 1000 * 2 ** ((i - 16) / 3), levelDb: rmsDb - i })),
        centroidHz: 180, flatness: 0.1, topEndHz: 5000, peaks: [], stereo: { correlation: 1, lowEndCorrelation: 1, lowEndSideToMidDb: null }, tail: { lastLoudSeconds: 3.9, toMinus60Seconds: null } });
      engine.replies.set("metering.measureTrackSpectrum", engine.snapshot({
        success: true, startSeconds: 0, endSeconds: 4, sampleRate: 44100,
        tracks: [spectrum("1002", -12), spectrum("1003", -30)],
        masking: [{ trackIdA: "1002", trackIdB: "1003", overlapScore: 0.2, quieterCoveredPct: 40, bands: [] }],
      }));
      await page.click('[data-testid="spectrum-measure"]');
      await eventually(async () => (await text(page, "spectrum-status")) === "Measured.");
      const legend = await page.$$eval('[data-testid="spectrum-legend-entry"]', (es) => es.map((e) => ({ name: e.textContent, colour: getComputedStyle(e.querySelector(".spectrum-swatch")).backgroundColor })));
      assert.deepEqual(legend.map((e) => e.name), ["Bass", "Keys"], "one entry per curve drawn");
      // Each curve is drawn in its entry's colour: read where the curve runs at 100 Hz.
      const drawn = await page.evaluate(() => {
        const c = document.querySelector('[data-testid="spectrum-curves"]');
        const ctx = c.getContext("2d");
        const x = Math.round(((Math.log10(1000 * 2 ** (-10 / 3)) - Math.log10(20)) / (Math.log10(20000) - Math.log10(20))) * c.width);
        const at = (db) => [...ctx.getImageData(x, Math.round((-db / 100) * c.height), 1, 1).data.slice(0, 3)];
        return { bass: at(-12 - 6), keys: at(-30 - 6) };
      });
      const rgb = (css) => css.match(/\d+/g).slice(0, 3).map(Number);
      const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 60);
      assert.ok(near(drawn.bass, rgb(legend[0].colour)), `Bass's curve ${drawn.bass} in ${legend[0].colour}`);
      assert.ok(near(drawn.keys, rgb(legend[1].colour)), `Keys's curve ${drawn.keys} in ${legend[1].colour}`);
      await screenshot(page, "spectrum-legend.png");
    });
  });

  it("draws loudness levels only under the lanes, on their time scale, with the ruler's bars", async () => {
    await withPage(async ({ page, engine }) => {
      await page.click('[data-testid="analysis-open"]');
      await page.check('[data-testid="loudness-track"][data-track-id="1001"]');
      // Eight seconds: silence, then from 4 s (bar 3 at 120 BPM) a level.
      const n = 80;
      const levels = Array.from({ length: n }, (_, i) => (i >= 40 ? -6 : -100));
      // The arrangement scrolled to bar 2: the lanes start at 2 s.
      await page.evaluate(() => {
        const tl = window.__tarnvelleTimeline;
        tl.scrollTicks = 3840;
        tl.requestDraw();
      });
      engine.hold("metering.measureTrackLoudness");
      await page.click('[data-testid="loudness-measure"]');
      await until(() => engine.isWaiting("metering.measureTrackLoudness"));
      await engine.release("metering.measureTrackLoudness", {
        success: true, intervalMs: 100, startSeconds: 0, endSeconds: 8,
        tracks: [{ trackId: "1001", intervalMs: 100, rmsDb: levels, peakDb: levels, integratedRmsDb: -9, maxPeakDb: -6, clippedSampleCount: 0 }],
      });
      await eventually(async () => (await text(page, "loudness-status")) === "Measured.");
      const read = () => page.evaluate(() => {
        const panel = window.__tarnvelleAnalysis.loudness;
        const c = panel.canvas;
        const lanes = document.querySelector('[data-testid="lanes"]').getBoundingClientRect();
        const left = lanes.left - c.getBoundingClientRect().left;
        const ctx = c.getContext("2d");
        const bright = (x) => {
          const d = ctx.getImageData(Math.round(x), 14, 1, 26).data;
          let n = 0;
          for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 200) n++;
          return n;
        };
        // Where the lanes show 4 s (bar 3), just before and after it.
        const bar3 = left + window.__tarnvelleTimeline.ticksToX(7680);
        const underHeaders = [];
        for (let x = 0; x < left - 1; x += 4) underHeaders.push(bright(x));
        return { left, bar3, before: bright(bar3 - 3), after: bright(bar3 + 3), underHeaders: Math.max(0, ...underHeaders),
          // A bar line drawn where the ruler draws bar 3, darker than the empty row beside it.
          line: [...ctx.getImageData(Math.round(bar3), 2, 1, 1).data.slice(0, 3)], beside: [...ctx.getImageData(Math.round(bar3) - 6, 2, 1, 1).data.slice(0, 3)] };
      });
      await eventually(async () => (await read()).after > 5);
      const r = await read();
      assert.equal(r.before, 0, "nothing before 4 s");
      assert.ok(r.after > 5, "the level from 4 s on, under bar 3 of the lanes");
      assert.equal(r.underHeaders, 0, "no levels under the track headers (the scrolled-away bars 1 and 2)");
      assert.notDeepEqual(r.line, r.beside, "bar 3's line is drawn where the ruler draws it");
      await screenshot(page, "loudness-graphs-scrolled.png");
    });
  });
});
