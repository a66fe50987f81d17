// Regions on the main page against the fake engine: imports become the
// engine's calls, waveforms are drawn from the peaks files, every edit is
// undone and redone to the same lists, the region list follows the engine's
// pushes, and sessions are saved to files and opened again.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { RegionsFakeEngine, makePeaks, sessionsDir, sidecarName, supportDir } from "./fakeRegions.mjs";
import { RecordingFakeEngine } from "./fakeRecording.mjs";
import { FakeEngine } from "./fakeEngine.mjs";
import { beyondContract, eventually, launchBrowser, openPage, until, waitForBoot, withOpenedPage, sessionDocument } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const track = (id, type = "audio", name = `T${id}`) => ({ id: String(id), type, name, color: "", channelCount: type === "midi" ? 2 : 1, muted: false, solo: false, gainDb: 0, pan: 0 });
const documentWith = (tracks) => sessionDocument("Regions", tracks);
const defaultTracks = [track(1001), track(1002), track(1003), track(1004, "midi")];

function withRegions(fn, { tracks = defaultTracks, engine = new RegionsFakeEngine(), expectedConsole = [] } = {}) {
  return withOpenedPage(browser, { engine, storedDocument: documentWith(tracks) }, fn, { expectedConsole });
}


// A command of the title bar's File menu.
async function fileMenu(page, testId) {
  await page.click('[data-testid="file-menu"]');
  await page.click(`[data-testid="${testId}"]`);
}

// A command of the title bar's Edit menu.
async function editMenu(page, testId) {
  await page.click('[data-testid="edit-menu"]');
  await page.click(`[data-testid="${testId}"]`);
}

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Client coordinates of a track row's middle at a position.
async function laneAt(page, trackIndex, ticks) {
  return page.evaluate(([i, t]) => {
    const tl = window.__tarnvelleTimeline;
    const rect = document.querySelector('[data-testid="lanes"]').getBoundingClientRect();
    return { x: rect.left + tl.ticksToX(t), y: rect.top + i * 58 + 36 };
  }, [trackIndex, ticks]);
}

// The lanes canvas column at x inside a region's waveform box: how many pixels are waveform.
async function waveColumn(page, regionId, dx) {
  return page.evaluate(([id, dx]) => {
    const box = window.__tarnvelleRegions.waveBox(id);
    const canvas = document.querySelector('[data-testid="lanes"]');
    const ctx = canvas.getContext("2d");
    const y0 = Math.ceil(box.y);
    const h = Math.floor(box.h);
    const data = ctx.getImageData(Math.round(box.x + dx), y0, 1, h).data;
    let lit = 0;
    for (let i = 0; i < h; i++) if (data[i * 4] > 170 && data[i * 4 + 1] > 170 && data[i * 4 + 2] > 170) lit++;
    return { lit, height: box.h };
  }, [regionId, dx]);
}

const callsOf = (engine, method, mark = 0) => engine.calls.slice(mark).filter((c) => c.method === method);
const engineRegions = (engine) => engine.sorted().map((r) => engine.regionJson(r)).sort((a, b) => a.id.localeCompare(b.id));
const engineMarkers = (engine) => engine.markers.map((m) => ({ ...m })).sort((a, b) => a.id.localeCompare(b.id));
const snapshotOf = (engine) => JSON.stringify({ regions: engineRegions(engine), markers: engineMarkers(engine) });

// A square wave of peak `level` (per channel), `seconds` long.
function squareFile(seconds, level = 0.5, channels = 1) {
  return { durationSec: seconds, sampleRate: 48000, channels, peaks: makePeaks({ durationMs: seconds * 1000, channels, shape: () => [-level, level] }) };
}

// Standard MIDI file bytes from tracks of [delta, ...event bytes].
function midiFile({ format = 1, division = 480, tracks }) {
  const vlq = (n) => {
    const out = [n & 0x7f];
    while ((n >>= 7)) out.unshift((n & 0x7f) | 0x80);
    return out;
  };
  const chunks = tracks.map((events) => {
    const body = events.flatMap(([delta, ...bytes]) => [...vlq(delta), ...bytes]).concat([0, 0xff, 0x2f, 0]);
    return [0x4d, 0x54, 0x72, 0x6b, (body.length >>> 24) & 255, (body.length >>> 16) & 255, (body.length >>> 8) & 255, body.length & 255, ...body];
  });
  return new Uint8Array([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, format, 0, tracks.length, division >> 8, division & 255, ...chunks.flat()]);
}

// Regions and a marker already in the engine, pushed as a full list.
async function seed(engine, page) {
  engine.audioFiles.set("/music/a.wav", squareFile(8));
  engine.audioFiles.set("/music/b.wav", squareFile(8, 0.8));
  engine.clips.set("clip-a", { path: "/music/a.wav", durationSec: 8, sampleRate: 48000, channels: 1 });
  engine.clips.set("clip-b", { path: "/music/b.wav", durationSec: 8, sampleRate: 48000, channels: 1 });
  const base = { offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 };
  engine.regions.push({ ...base, id: "ra", trackId: "1001", clipId: "clip-a", start: 0, end: 7680 });
  engine.regions.push({ ...base, id: "rb", trackId: "1001", clipId: "clip-b", start: 7680, end: 11520, offset: 960 });
  engine.regions.push({ ...base, id: "rc", trackId: "1002", clipId: "clip-a", start: 3840, end: 9600, fadeIn: 250 });
  engine.markers.push({ id: "m1", name: "Verse", ticks: 15360 });
  await engine.pushRegions();
  await engine.pushMarkers();
  await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 3 && window.__tarnvelleRegions.markers().length === 1);
  await frames(page);
}

describe("import", () => {
  it("places dropped files at the drop, once per batch of peaks, MIDI through a request file", async () => {
    const engine = new RegionsFakeEngine();
    engine.audioFiles.set("/music/square.wav", squareFile(4, 0.5));
    engine.audioFiles.set("/music/other.wav", squareFile(2, 0.25, 2));
    // Enough notes that the request passes 16 KiB.
    const events = [];
    for (let i = 0; i < 400; i++) events.push([0, 0x90, 36 + (i % 48), 100], [120, 0x80, 36 + (i % 48), 0]);
    engine.midiFiles.set("/music/song.mid", midiFile({ tracks: [events] }));
    await withRegions(async ({ page }) => {
      const mark = engine.calls.length;
      const at = await laneAt(page, 1, 7680);
      await engine.push("nativeAudioFilesDropped", { dropId: "d1", files: [{ path: "/music/square.wav", name: "square.wav" }, { path: "/music/other.wav", name: "other.wav" }, { path: "/music/song.mid", name: "song.mid" }], clientX: at.x, clientY: at.y });
      await until(() => engine.calls.slice(mark).some((c) => c.method === "regions.generateAllWaveformPeaks"));
      const calls = engine.calls.slice(mark);
      const of = (m) => calls.filter((c) => c.method === m);
      assert.equal(of("clips.import").length, 2);
      assert.deepEqual(of("regions.create").map((c) => [c.params.trackId, c.params.startTicks]), [["1002", 7680], ["1003", 7680]]);
      assert.equal(of("regions.create")[0].params.endTicks, 7680 + 4 * 2 * 960);
      const midi = of("regions.createMidi");
      assert.equal(midi.length, 1);
      assert.equal(midi[0].viaResource, true);
      assert.equal(midi[0].params.trackId, "1004");
      assert.equal(midi[0].params.midiNotes.length, 400);
      assert.equal(of("bridge.writeRequestResource").length, 1);
      assert.equal(of("regions.generateAllWaveformPeaks").length, 1);

      // The square wave at 0.5 fills half the waveform's height.
      const square = engine.regions.find((r) => r.trackId === "1002");
      await page.waitForFunction((id) => window.__tarnvelleRegions.regions().find((r) => r.id === id)?.peaksFile, square.id);
      await eventually(async () => (await waveColumn(page, square.id, 40)).lit > 0);
      const col = await waveColumn(page, square.id, 40);
      assert.ok(Math.abs(col.lit - col.height / 2) <= 1, `drawn ${col.lit} of ${col.height}`);
    }, { engine });
  });

  it("makes the peaks of an opened session whose clips it knows but whose peaks this cache lacks", async () => {
    // A session as another machine kept it: its clips and regions, no peaks here.
    let copied = null;
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      await eventually(async () => (copied = JSON.parse(await page.evaluate(() => localStorage.getItem("tarnvelle.session.v1") || "null")))?.regions?.length === 3);
    });
    // The engine's last region list of the opening comes before its answer
    // that the opening is finished: nothing arrives after the page's own end
    // of the opening that would start the peaks.
    class ListsBeforeFinishing extends RegionsFakeEngine {
      async dispatch(method, p) {
        if (method !== "session.hydrateFinalize") return super.dispatch(method, p);
        const r = await FakeEngine.prototype.dispatch.call(this, method, p);
        if (!r.pending) {
          this.restoreMode = false;
          this.base = null;
          await this.pushRegions(true);
          await this.pushMarkers();
        }
        return r;
      }
    }
    const engine = new ListsBeforeFinishing();
    engine.audioFiles.set("/music/a.wav", squareFile(8));
    engine.audioFiles.set("/music/b.wav", squareFile(8, 0.8));
    await withOpenedPage(browser, { engine, storedDocument: copied }, async ({ page }) => {
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 3);
      await until(() => engine.calls.some((c) => c.method === "regions.generateAllWaveformPeaks"));
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().every((r) => r.peaksFile));
      await eventually(async () => (await waveColumn(page, "ra", 40)).lit > 0);
    });
  });

  it("draws a region's file from its offset", async () => {
    await withRegions(async ({ page, engine }) => {
      // Quiet for the first second, loud after.
      engine.audioFiles.set("/music/step.wav", { durationSec: 4, sampleRate: 48000, channels: 1, peaks: makePeaks({ durationMs: 4000, shape: (t) => (t < 1 ? [-0.2, 0.2] : [-0.8, 0.8]) }) });
      engine.clips.set("clip-step", { path: "/music/step.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      engine.peakFiles.set("clip-step", "/home/user/.config/Tarnvelle Pro/peaks-cache/clip-step.json");
      engine.writeFile("/home/user/.config/Tarnvelle Pro/peaks-cache/clip-step.json", JSON.stringify(engine.audioFiles.get("/music/step.wav").peaks));
      const base = { color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0, clipId: "clip-step" };
      engine.regions.push({ ...base, id: "plain", trackId: "1001", start: 0, end: 3840, offset: 0 });
      engine.regions.push({ ...base, id: "offset", trackId: "1002", start: 0, end: 3840, offset: 1920 }); // 1.0 s at 120 BPM
      await engine.pushRegions();
      await eventually(async () => (await waveColumn(page, "offset", 6)).lit > 0 && (await waveColumn(page, "plain", 6)).lit > 0);
      const plain = await waveColumn(page, "plain", 6);
      const offset = await waveColumn(page, "offset", 6);
      assert.ok(Math.abs(plain.lit - plain.height * 0.2) <= 1, `plain drawn ${plain.lit} of ${plain.height}`);
      assert.ok(Math.abs(offset.lit - offset.height * 0.8) <= 1, `offset drawn ${offset.lit} of ${offset.height}`);
    });
  });

  it("draws a region that names no peaks file from its clip's sidecar when the list comes before the pool is known", async () => {
    await withRegions(async ({ page, engine }) => {
      // The page learns the pool only after the list's first frame: the guess waits for it.
      engine.clips.set("clip-side", { path: "/music/side.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      engine.writeFile(`${supportDir}/peaks-cache/${sidecarName("clip-side")}`, JSON.stringify(makePeaks({ durationMs: 4000, shape: () => [-0.5, 0.5] })));
      const base = { color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0, offset: 0 };
      engine.regions.push({ ...base, id: "side", trackId: "1001", start: 0, end: 3840, clipId: "clip-side" });
      await engine.pushRegions();
      // Drawn at half the height, not marked as having no waveform.
      const halfDrawn = async () => {
        const c = await waveColumn(page, "side", 6);
        return Math.abs(c.lit - c.height * 0.5) <= 1;
      };
      await eventually(halfDrawn);
    });
  });

  it("asks for finer peaks only once the view rests, then for every region in view", async () => {
    const ids = ["fine-1", "fine-2", "fine-3"];
    await withRegions(async ({ page, engine }) => {
      // Coarse peaks of a quiet square wave; the engine's finer ones are loud.
      engine.finePeakLevel = 0.8;
      engine.clips.set("clip-fine", { path: "/music/fine.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      const sidecar = `${supportDir}/peaks-cache/${sidecarName("clip-fine")}`;
      engine.writeFile(sidecar, JSON.stringify(makePeaks({ durationMs: 4000, shape: () => [-0.3, 0.3] })));
      engine.peakFiles.set("clip-fine", sidecar);
      const base = { color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0, offset: 0 };
      ids.forEach((id, i) => engine.regions.push({ ...base, id, trackId: String(1001 + i), clipId: "clip-fine", start: 0, end: 3840 }));
      const fineCalls = () => engine.calls.filter((c) => c.method === "regions.getWaveformPeaks");
      await engine.pushRegions();
      // At rest every region in view is drawn from its finer peaks, one asked for after another.
      const loud = async () => {
        for (const id of ids) {
          const c = await waveColumn(page, id, 20);
          if (Math.abs(c.lit - c.height * 0.8) > 1) return false;
        }
        return true;
      };
      await eventually(loud);
      assert.deepEqual([...new Set(fineCalls().map((c) => c.params.regionId))].sort(), ids);

      // A zoom in motion asks for nothing: each frame's ranges are gone by the next.
      const before = fineCalls().length;
      await page.evaluate(async () => {
        const tl = window.__tarnvelleTimeline;
        for (let i = 0; i < 60; i++) {
          tl.pixelsPerBeat = 40 + i / 2;
          tl.requestDraw();
          await new Promise((r) => setTimeout(r, 30));
        }
      });
      const inMotion = fineCalls().length - before;
      assert.ok(inMotion <= 1, `${inMotion} ranges asked for while the zoom moved`);
      // Once it rests, the ranges it shows are asked for.
      await eventually(() => new Set(fineCalls().slice(before).map((c) => c.params.regionId)).size === ids.length);
      await eventually(loud);
    });
  });

  it("draws the same waveforms while the zoom changes as at rest: overlaps in list order, nothing left from the frame before", async () => {
    const manyTracks = Array.from({ length: 30 }, (_, i) => track(1001 + i));
    await withRegions(async ({ page, engine }) => {
      const peaksOf = (level) => makePeaks({ durationMs: 4000, shape: () => [-level, level] });
      for (const [id, level] of [["clip-loud", 0.8], ["clip-quiet", 0.3]]) {
        const path = `/home/user/.config/Tarnvelle Pro/peaks-cache/${id}.json`;
        engine.clips.set(id, { path: `/music/${id}.wav`, durationSec: 4, sampleRate: 48000, channels: 1 });
        engine.peakFiles.set(id, path);
        engine.writeFile(path, JSON.stringify(peaksOf(level)));
      }
      // Row 0: a loud region under a quiet one that starts halfway through it.
      // Row 1: a quiet region, drawn later where row 0's loud one was.
      const base = { color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0, offset: 0 };
      engine.regions.push({ ...base, id: "loud", trackId: "1001", clipId: "clip-loud", start: 0, end: 3840 });
      engine.regions.push({ ...base, id: "quiet", trackId: "1001", clipId: "clip-quiet", start: 1920, end: 5760 });
      engine.regions.push({ ...base, id: "below", trackId: "1002", clipId: "clip-quiet", start: 0, end: 3840 });
      await engine.pushRegions();
      await eventually(async () => (await waveColumn(page, "quiet", 10)).lit > 0 && (await waveColumn(page, "loud", 10)).lit > 0 && (await waveColumn(page, "below", 10)).lit > 0);
      await frames(page);
      // Lit pixels of columns of a region's row at positions in ticks, after
      // drawing at each of `steps` ([zoom factor, scroll top]) at once: the
      // frame after a zoom change is drawn directly, the next one from kept drawings.
      const probe = (id, ticks, steps = []) =>
        page.evaluate(([id, ticks, steps]) => {
          const tl = window.__tarnvelleTimeline;
          const list = document.querySelector(".track-list");
          for (const [factor, scrollTop] of steps) {
            tl.pixelsPerBeat *= factor;
            list.scrollTop = scrollTop;
            list.dispatchEvent(new Event("scroll"));
            tl.draw();
          }
          const ctx = document.querySelector('[data-testid="lanes"]').getContext("2d");
          const box = window.__tarnvelleRegions.waveBox(id);
          const h = Math.floor(box.h);
          return ticks.map((t) => {
            const data = ctx.getImageData(Math.round(tl.ticksToX(t)), Math.ceil(box.y), 1, h).data;
            let lit = 0;
            for (let k = 0; k < h; k++) if (data[k * 4] > 170 && data[k * 4 + 1] > 170 && data[k * 4 + 2] > 170) lit++;
            return lit;
          });
        }, [id, ticks, steps]);
      // Loud alone, the overlap, quiet alone, past both.
      const rowTicks = [480, 2880, 4800, 6720];
      const atRest = await probe("loud", rowTicks);
      assert.ok(atRest[0] > atRest[2] && atRest[2] > 0 && atRest[3] === 0, `at rest: ${atRest}`);
      const zoomedBack = await probe("loud", rowTicks, [[3, 0], [1 / 3, 0]]);
      assert.deepEqual(zoomedBack, atRest, "overlapping regions drawn directly differ from the frame at rest");

      // Row 1 scrolled up into row 0's place: its columns show its own waveform only.
      await page.evaluate(() => {
        const list = document.querySelector(".track-list");
        list.scrollTop = 58;
        list.dispatchEvent(new Event("scroll"));
      });
      await eventually(async () => (await page.evaluate(() => window.__tarnvelleTimeline.scrollTopPx)) === 58);
      await frames(page);
      await frames(page);
      const belowTicks = [480, 1440, 2880];
      const belowAtRest = await probe("below", belowTicks);
      assert.ok(belowAtRest.every((lit) => lit > 0), `below at rest: ${belowAtRest}`);
      const scrolledBack = await probe("below", belowTicks, [[3, 0], [1 / 3, 58]]);
      assert.deepEqual(scrolledBack, belowAtRest, "pixels of the frame before show in a directly drawn frame");
    }, { tracks: manyTracks });
  });

  it("draws a zoom frame to the same pixels whatever frames came before it", async () => {
    // Each zoom frame writes its waveform pixels over what the frame before
    // wrote and uploads only what it wrote: a picture drawn again after other
    // zooms and scrolls must come out byte for byte as it did.
    const manyTracks = Array.from({ length: 12 }, (_, i) => track(1001 + i));
    await withRegions(async ({ page, engine }) => {
      const shapes = {
        "clip-swell": (t, c) => [-0.9 * Math.abs(Math.sin(t * (3 + c))), 0.7 * Math.abs(Math.sin(t * (2 + c)))],
        "clip-quiet": () => [-0.15, 0.1],
      };
      for (const [id, shape] of Object.entries(shapes)) {
        const path = `/home/user/.config/Tarnvelle Pro/peaks-cache/${id}.json`;
        engine.clips.set(id, { path: `/music/${id}.wav`, durationSec: 8, sampleRate: 48000, channels: 2 });
        engine.peakFiles.set(id, path);
        engine.writeFile(path, JSON.stringify(makePeaks({ durationMs: 8000, channels: 2, shape })));
      }
      const base = { color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 300, fadeOut: 500, crossfadeIn: 0, offset: 0 };
      manyTracks.forEach((t, i) => {
        const clipId = i % 3 ? "clip-swell" : "clip-quiet";
        for (let k = 0; k < 4; k++) engine.regions.push({ ...base, id: `r${i}-${k}`, trackId: t.id, clipId, start: k * 4000 + i * 130, end: k * 4000 + i * 130 + 3500, offset: k * 480, clipGain: k === 2 ? -9 : 0, muted: k === 3 && i % 2 === 0 });
        // Overlapping the second region of the row: its waveform goes to a second image.
        if (i % 4 === 1) engine.regions.push({ ...base, id: `over${i}`, trackId: t.id, clipId: "clip-quiet", start: 5000 + i * 130, end: 9000 + i * 130 });
      });
      await engine.pushRegions();
      await eventually(async () => (await waveColumn(page, "r1-0", 10)).lit > 0 && (await waveColumn(page, "r0-1", 10)).lit > 0);
      await frames(page);
      const result = await page.evaluate(() => {
        const tl = window.__tarnvelleTimeline;
        const list = document.querySelector(".track-list");
        const canvas = document.querySelector('[data-testid="lanes"]');
        const ctx = canvas.getContext("2d");
        // A frame drawn at once with the zoom changed: drawn directly.
        const drawAt = ([pixelsPerBeat, scrollTicks, scrollTop]) => {
          tl.pixelsPerBeat = pixelsPerBeat;
          tl.scrollTicks = scrollTicks;
          list.scrollTop = scrollTop;
          list.dispatchEvent(new Event("scroll"));
          tl.draw();
          return new Uint32Array(ctx.getImageData(0, 0, canvas.width, canvas.height).data.buffer);
        };
        const states = [
          [30, 0, 0],
          [55, 1500, 0],
          [12, 0, 58],
          [90, 3000, 116],
          [31, 240, 0],
        ];
        drawAt([20, 0, 0]);
        const first = states.map(drawAt);
        drawAt([20, 0, 0]);
        const again = states.slice().reverse().map(drawAt).reverse();
        return first.map((a, i) => {
          let differ = 0;
          let lit = 0;
          for (let k = 0; k < a.length; k++) {
            if (a[k] !== again[i][k]) differ++;
            if ((a[k] & 0xff) > 200 && ((a[k] >> 8) & 0xff) > 200) lit++;
          }
          return { differ, lit };
        });
      });
      for (const [i, r] of result.entries()) {
        assert.ok(r.lit > 1000, `state ${i} shows waveforms (${r.lit} light pixels)`);
        assert.equal(r.differ, 0, `state ${i} drawn again differs in ${r.differ} pixels`);
      }
    }, { tracks: manyTracks });
  });


  it("keeps what a zoom frame draws of a region inside its box: a name longer than the region, the fade handles at its edges", async () => {
    await withRegions(async ({ page, engine }) => {
      const path = "/home/user/.config/Tarnvelle Pro/peaks-cache/clip-a.json";
      engine.clips.set("clip-a", { path: "/music/a.wav", durationSec: 8, sampleRate: 48000, channels: 1 });
      engine.peakFiles.set("clip-a", path);
      engine.writeFile(path, JSON.stringify(makePeaks({ durationMs: 8000, shape: () => [-0.9, 0.9] })));
      const base = { color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, crossfadeIn: 0, offset: 0 };
      // Row 0 holds the regions; row 2 (rows alternate in shade) is empty and
      // shows what the lanes look like without them.
      engine.regions.push({ ...base, id: "named", trackId: "1001", clipId: "clip-a", start: 960, end: 1440, fadeIn: 0, fadeOut: 0, name: "A region name far longer than the region" });
      engine.regions.push({ ...base, id: "faded", trackId: "1001", clipId: "clip-a", start: 7680, end: 11520, fadeIn: 0, fadeOut: 0 });
      await engine.pushRegions();
      await eventually(async () => (await waveColumn(page, "faded", 20)).lit > 0);
      await frames(page);
      const strays = await page.evaluate(() => {
        const tl = window.__tarnvelleTimeline;
        const canvas = document.querySelector('[data-testid="lanes"]');
        const ctx = canvas.getContext("2d");
        const out = [];
        for (const ppb of [40.37, 55.11, 97.3]) {
          // A frame with the zoom changed: drawn on the lanes directly.
          tl.pixelsPerBeat = ppb;
          tl.draw();
          const ratio = canvas.width / canvas.getBoundingClientRect().width;
          const strip = (x0, x1, y) => Array.from(ctx.getImageData(Math.round(x0 * ratio), Math.round(y * ratio), Math.max(1, Math.round((x1 - x0) * ratio)), 1).data);
          for (const id of ["named", "faded"]) {
            const b = window.__tarnvelleRegions.waveBox(id);
            // Beside the region in its row against the same columns of the
            // empty row: through the name strip, and where the waveform
            // starts (the fade handles' height).
            for (const y of [b.y - 6, b.y])
              for (const [x0, x1] of [[b.x + b.w + 2, b.x + b.w + 40], [b.x - 5, b.x - 2]]) {
                const here = strip(x0, x1, y);
                const empty = strip(x0, x1, y + 116);
                if (here.some((v, k) => Math.abs(v - empty[k]) > 2)) out.push(`${id} at ${ppb} px a beat, ${Math.round(x0)}..${Math.round(x1)} at ${Math.round(y)}`);
              }
          }
        }
        return out;
      });
      assert.deepEqual(strays, [], "nothing drawn outside the regions");
    });
  });

  it("draws the regions a scroll brings into view on the lanes while it moves, and keeps their drawings only once it rests", async () => {
    const manyTracks = Array.from({ length: 30 }, (_, i) => track(1001 + i));
    await withRegions(async ({ page, engine }) => {
      const path = "/home/user/.config/Tarnvelle Pro/peaks-cache/clip-swell.json";
      engine.clips.set("clip-swell", { path: "/music/swell.wav", durationSec: 8, sampleRate: 48000, channels: 1 });
      engine.peakFiles.set("clip-swell", path);
      engine.writeFile(path, JSON.stringify(makePeaks({ durationMs: 8000, shape: (t) => [-0.6 * Math.abs(Math.sin(t * 3)), 0.6 * Math.abs(Math.sin(t * 2))] })));
      const base = { color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0, offset: 0 };
      manyTracks.forEach((t, i) => engine.regions.push({ ...base, id: `r${i}`, trackId: t.id, clipId: "clip-swell", start: 0, end: 7680 }));
      await engine.pushRegions();
      await eventually(async () => (await waveColumn(page, "r0", 10)).lit > 0);
      await frames(page);
      await frames(page);
      // Each step scrolls a row further and draws one frame; new drawings are
      // counted by the canvases made for them.
      const lit = (id) => {
        const ctx = document.querySelector('[data-testid="lanes"]').getContext("2d");
        const box = window.__tarnvelleRegions.waveBox(id);
        const data = ctx.getImageData(Math.round(box.x + 40), Math.ceil(box.y), 1, Math.floor(box.h)).data;
        let n = 0;
        for (let k = 0; k < data.length; k += 4) if (data[k] > 170 && data[k + 1] > 170 && data[k + 2] > 170) n++;
        return n;
      };
      const moving = await page.evaluate((lit) => {
        const litOf = new Function(`return (${lit})`)();
        const tl = window.__tarnvelleTimeline;
        const list = document.querySelector(".track-list");
        // A first moving frame sets up the lanes' own layer for regions drawn on them.
        list.scrollTop = 58;
        list.dispatchEvent(new Event("scroll"));
        tl.draw();
        const make = document.createElement.bind(document);
        window.__canvasesMade = 0;
        document.createElement = (tag, ...rest) => {
          if (String(tag).toLowerCase() === "canvas") window.__canvasesMade++;
          return make(tag, ...rest);
        };
        const lanesHeight = document.querySelector('[data-testid="lanes"]').getBoundingClientRect().height;
        const shown = [];
        for (let step = 2; step <= 13; step++) {
          list.scrollTop = step * 58;
          list.dispatchEvent(new Event("scroll"));
          tl.draw();
          // The row that came into view at the bottom with this step.
          const row = Math.min(29, Math.floor((step * 58 + lanesHeight - 30) / 58));
          shown.push({ id: `r${row}`, lit: litOf(`r${row}`) });
        }
        return { made: window.__canvasesMade, shown };
      }, lit.toString());
      assert.equal(moving.made, 0, "no drawing is made while the view moves");
      for (const s of moving.shown) assert.ok(s.lit > 3, `${s.id} drawn with its waveform while scrolling (${s.lit} light pixels)`);
      // At rest the shown regions get their drawings, and look the same drawn from them.
      const before = await page.evaluate((lit) => new Function(`return (${lit})`)()("r20"), lit.toString());
      await eventually(() => page.evaluate(() => window.__canvasesMade > 0));
      await frames(page);
      await frames(page);
      const after = await page.evaluate((lit) => new Function(`return (${lit})`)()("r20"), lit.toString());
      assert.equal(after, before, "a region drawn from its drawing looks as drawn on the lanes");
    }, { tracks: manyTracks });
  });
  it("names a file that does not decode and imports the rest", async () => {
    const engine = new RegionsFakeEngine();
    engine.audioFiles.set("/music/good.wav", squareFile(1));
    engine.audioFiles.set("/music/bad.wav", { ...squareFile(1), broken: true });
    engine.chosenAudio = [{ path: "/music/bad.wav", name: "bad.wav" }, { path: "/music/good.wav", name: "good.wav" }];
    await withRegions(async ({ page }) => {
      await fileMenu(page, "import-audio");
      await until(() => engine.regions.length === 1);
      await page.waitForFunction(() => /bad\.wav \(Clip audio decoder could not open: \/music\/bad\.wav\)\. The other files were imported\./.test(document.body.textContent));
    }, { engine });
  });

  const midiCases = [
    { name: "format 0, division 96", file: { format: 0, division: 96, tracks: [[[0, 0x90, 60, 90], [96, 0x80, 60, 0], [0, 0x90, 62, 80], [48, 0x80, 62, 0]]] }, notes: [[60, 0, 960, 90], [62, 960, 480, 80]] },
    { name: "format 1, division 480, two tracks", file: { format: 1, division: 480, tracks: [[[0, 0xff, 0x51, 3, 7, 0xa1, 0x20]], [[480, 0x91, 64, 100], [480, 0x81, 64, 64]]] }, notes: [[64, 960, 960, 100]] },
    { name: "running status with velocity-0 note-offs", file: { division: 480, tracks: [[[0, 0x90, 60, 100], [0, 67, 100], [240, 60, 0], [240, 67, 0]]] }, notes: [[60, 0, 480, 100], [67, 0, 960, 100]] },
    {
      name: "controller events beside the notes",
      file: { division: 480, tracks: [[[0, 0x91, 60, 90], [240, 0x81, 60, 0], [240, 0xb1, 64, 127], [240, 0xe1, 0, 0x60], [720, 0xb1, 64, 0]]] },
      notes: [[60, 0, 480, 90]],
      controllers: [["cc", 64, 127, 960], ["pitchBend", undefined, 4096, 1440], ["cc", 64, 0, 2880]],
    },
  ];
  for (const c of midiCases)
    it(`reads a MIDI file: ${c.name}`, async () => {
      const engine = new RegionsFakeEngine();
      engine.midiFiles.set("/music/x.mid", midiFile(c.file));
      engine.chosenMidi = [{ path: "/music/x.mid", name: "x.mid" }];
      await withRegions(async ({ page }) => {
        await fileMenu(page, "import-midi");
        await until(() => engine.calls.some((x) => x.method === "regions.createMidi"));
        const call = engine.calls.find((x) => x.method === "regions.createMidi");
        assert.deepEqual(call.params.midiNotes.map((n) => [n.pitch, n.startTicks, n.durationTicks, n.velocity]), c.notes);
        assert.deepEqual(call.params.midiControllers.map((e) => [e.type, e.controller, e.value, e.ticks]), c.controllers ?? []);
        if (c.controllers) assert.ok(call.params.midiControllers.every((e) => e.channel === 1));
      }, { engine });
    });

  it("refuses broken MIDI files, each with its sentence, and changes nothing", async () => {
    const header = [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, 1, 0x01, 0xe0];
    const track = (...body) => [0x4d, 0x54, 0x72, 0x6b, 0, 0, 0, body.length, ...body];
    const broken = [
      ["frames.mid", [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, 1, 0xe7, 0x28], "MIDI files timed in frames per second cannot be imported"],
      // A status byte read as data made pitch 144 (0x90 0x90 0x40) or velocity 144.
      ["status-as-pitch.mid", [...header, ...track(0, 0x90, 0x90, 0x40, 0x60, 0x80, 0x40, 0, 0, 0xff, 0x2f, 0)], "The MIDI file holds a malformed event: a status byte stands where its data belongs"],
      ["status-as-velocity.mid", [...header, ...track(0, 0x90, 0x40, 0x90, 0x60, 0x80, 0x40, 0, 0, 0xff, 0x2f, 0)], "The MIDI file holds a malformed event: a status byte stands where its data belongs"],
      // These read as an empty bar.
      ["long-header.mid", [0x4d, 0x54, 0x68, 0x64, 0xff, 0xff, 0xff, 0xff, 0, 1, 0, 1, 0x01, 0xe0, ...track(0, 0xff, 0x2f, 0)], "The MIDI file's header claims more bytes than the file holds"],
      ["empty-track.mid", [...header, ...track()], "A track of the MIDI file is empty"],
      ["no-tracks.mid", header, "The MIDI file holds no tracks"],
    ];
    const engine = new RegionsFakeEngine();
    for (const [name, bytes] of broken) engine.midiFiles.set(`/music/${name}`, new Uint8Array(bytes));
    engine.chosenMidi = broken.map(([name]) => ({ path: `/music/${name}`, name }));
    await withRegions(async ({ page }) => {
      await fileMenu(page, "import-midi");
      await page.waitForFunction(() => /These files could not be imported/.test(document.body.textContent));
      const text = await page.evaluate(() => document.body.textContent);
      for (const [name, , reason] of broken) assert.ok(text.includes(`${name} (${reason})`), `${name}: ${reason}`);
      assert.equal(engine.calls.filter((c) => c.method === "regions.createMidi").length, 0);
      assert.equal(engine.regions.length, 0);
    }, { engine });
  });
});

describe("editing with undo", () => {
  const press = (page, key) => page.keyboard.press(key);
  const dragRegion = async (page, fromTrack, fromTicks, toTrack, toTicks, modifiers = []) => {
    const a = await laneAt(page, fromTrack, fromTicks);
    const b = await laneAt(page, toTrack, toTicks);
    for (const m of modifiers) await page.keyboard.down(m);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 3 });
    await page.mouse.move(b.x, b.y, { steps: 3 });
    await page.mouse.up();
    for (const m of modifiers) await page.keyboard.up(m);
  };
  const select = (page, ids) => page.evaluate((x) => window.__tarnvelleRegions.select(x), ids);
  // Client coordinates of a region's clip gain handle (the waveform's top middle) or loop handle (the name strip's end).
  const handle = (page, id, kind) =>
    page.evaluate(([id, kind]) => {
      const rect = document.querySelector('[data-testid="lanes"]').getBoundingClientRect();
      const w = window.__tarnvelleRegions.waveBox(id);
      return kind === "gain" ? { x: rect.left + w.x + w.w / 2, y: rect.top + w.y + 4 } : { x: rect.left + w.x + w.w - 6, y: rect.top + w.y - 13 + 4 };
    }, [id, kind]);
  const edits = [
    { name: "snapped move", run: (page) => dragRegion(page, 0, 8640, 0, 9600 + 37) },
    { name: "transfer to another track", run: (page) => dragRegion(page, 1, 5000, 2, 5000) },
    { name: "trim of the end", run: async (page) => {
      const from = await laneAt(page, 1, 9600 - 30);
      const to = await laneAt(page, 1, 7680);
      await page.mouse.move(from.x + 28 * (await page.evaluate(() => window.__tarnvelleTimeline.pixelsPerBeat)) / 960 - 2, from.y);
      await page.mouse.down();
      await page.mouse.move(to.x, to.y, { steps: 4 });
      await page.mouse.up();
    } },
    { name: "fade out", run: async (page) => {
      await select(page, ["ra"]);
      await page.fill('[data-testid="inspector-fadeOut"]', "400");
      await page.press('[data-testid="inspector-fadeOut"]', "Enter");
    } },
    { name: "crossfade", run: async (page) => {
      await select(page, ["rb"]);
      await page.fill('[data-testid="inspector-crossfade"]', "120");
      await page.press('[data-testid="inspector-crossfade"]', "Enter");
    } },
    { name: "split at the play head", run: async (page, engine) => {
      engine.transport.ticks = 2880;
      await engine.pushTransport();
      await page.waitForFunction(() => window.__tarnvelleTimeline && true);
      await select(page, ["ra"]);
      await frames(page);
      await press(page, "s");
    } },
    { name: "paste over a region", run: async (page, engine) => {
      await select(page, ["rb"]);
      await press(page, "Control+c");
      await until(() => engine.clipboard.includes("tarnvelle.regions"));
      engine.transport.ticks = 1920;
      await engine.pushTransport();
      await select(page, ["ra"]);
      await frames(page);
      await press(page, "Control+v");
    } },
    { name: "delete", run: async (page) => {
      await select(page, ["ra", "rc"]);
      await press(page, "Delete");
    } },
    // The region's menu and the Edit menu run the commands the keys run.
    { name: "duplicate from the region's menu", run: async (page) => {
      const at = await laneAt(page, 1, 6000);
      await page.mouse.click(at.x, at.y, { button: "right" });
      await page.click('[data-testid="menu-duplicate"]');
    }, check: (engine) => assert.deepEqual(engine.regions.filter((r) => r.trackId === "1002").map((r) => [r.start, r.end]).sort((a, b) => a[0] - b[0]), [[3840, 9600], [9600, 15360]]) },
    { name: "copy and paste from the region's menu at the play head", run: async (page, engine) => {
      const at = await laneAt(page, 0, 9000);
      await page.mouse.click(at.x, at.y, { button: "right" });
      await page.click('[data-testid="menu-copy"]');
      await until(() => engine.clipboard.includes("tarnvelle.regions"));
      engine.transport.ticks = 15360;
      await engine.pushTransport();
      await frames(page);
      await page.mouse.click(at.x, at.y, { button: "right" });
      await page.click('[data-testid="menu-paste"]');
    }, check: (engine) => assert.deepEqual(engine.regions.filter((r) => r.trackId === "1001").map((r) => [r.start, r.end]).sort((a, b) => a[0] - b[0]), [[0, 7680], [7680, 11520], [15360, 19200]]) },
    { name: "cut from the Edit menu", run: async (page) => {
      await select(page, ["rc"]);
      await editMenu(page, "edit-cut");
    }, check: (engine) => assert.deepEqual(engine.regions.map((r) => r.id).sort(), ["ra", "rb"]) },
    { name: "duplicate from the Edit menu", run: async (page) => {
      await select(page, ["rb"]);
      await editMenu(page, "edit-duplicate");
    }, check: (engine) => assert.deepEqual(engine.regions.filter((r) => r.trackId === "1001").map((r) => [r.start, r.end]).sort((a, b) => a[0] - b[0]), [[0, 7680], [7680, 11520], [11520, 15360]]) },
    { name: "stretch", run: async (page) => {
      await select(page, ["rc"]);
      const at = await laneAt(page, 1, 6000);
      await page.mouse.click(at.x, at.y, { button: "right" });
      await page.click('[data-testid="menu-stretch"]');
      await page.fill('[data-testid="field-factor"]', "1.5");
      await page.click('[data-testid="dialog-ok"]');
    } },
    { name: "clip gain by its handle", run: async (page) => {
      const at = await handle(page, "rc", "gain");
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x, at.y - 12, { steps: 3 });
      await page.mouse.move(at.x, at.y - 24, { steps: 3 });
      await page.mouse.up();
    }, check: (engine) => assert.equal(engine.regions.find((r) => r.id === "rc").clipGain, 6) },
    { name: "loop length by its handle on the triplet grid", run: async (page) => {
      await page.click('[data-testid="snap-triplets"]');
      const at = await handle(page, "ra", "loop");
      const to = await page.evaluate(() => window.__tarnvelleTimeline.ticksToX(5000) - window.__tarnvelleTimeline.ticksToX(7680));
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + to / 2, at.y, { steps: 3 });
      await page.mouse.move(at.x + to, at.y, { steps: 3 });
      await page.mouse.up();
    }, check: (engine) => {
      // Quarter-note triplets at this zoom: 320 ticks, where the straight grid has 480.
      const ra = engine.regions.find((r) => r.id === "ra");
      assert.deepEqual([ra.loopEnabled, ra.loopLengthTicks], [true, 5120]);
    } },
    { name: "new MIDI region by a double-click on an instrument lane", run: async (page) => {
      const at = await laneAt(page, 3, 3840);
      await page.mouse.dblclick(at.x + 1, at.y);
    }, check: (engine) => assert.deepEqual(engine.regions.filter((r) => r.trackId === "1004").map((r) => [r.start, r.end, r.midiNotes.length]), [[3840, 7680, 0]]) },
    { name: "new MIDI region drawn with the pencil: a click makes one bar", run: async (page) => {
      await page.click('[data-testid="arrange-draw-tool"]');
      const at = await laneAt(page, 3, 3840);
      await page.mouse.click(at.x + 1, at.y);
    }, check: (engine) => assert.deepEqual(engine.regions.filter((r) => r.trackId === "1004").map((r) => [r.start, r.end, r.midiNotes.length]), [[3840, 7680, 0]]) },
    { name: "new MIDI region drawn with the pencil: a drag makes its length", run: async (page) => {
      await page.click('[data-testid="arrange-draw-tool"]');
      const from = await laneAt(page, 3, 7680);
      const to = await laneAt(page, 3, 9600);
      await page.mouse.move(from.x + 1, from.y);
      await page.mouse.down();
      await page.mouse.move((from.x + to.x) / 2, from.y, { steps: 3 });
      await page.mouse.move(to.x + 1, to.y, { steps: 3 });
      await page.mouse.up();
    }, check: (engine) => assert.deepEqual(engine.regions.filter((r) => r.trackId === "1004").map((r) => [r.start, r.end]), [[7680, 9600]]) },
    { name: "new MIDI region from an instrument lane's menu", run: async (page) => {
      const at = await laneAt(page, 3, 7680);
      await page.mouse.click(at.x + 1, at.y, { button: "right" });
      await page.click('[data-testid="menu-new-midi-region"]');
    }, check: (engine) => assert.deepEqual(engine.regions.filter((r) => r.trackId === "1004").map((r) => [r.start, r.end]), [[7680, 11520]]) },
    { name: "new MIDI region with Ctrl+Shift+M at the play head", run: async (page, engine) => {
      engine.transport.ticks = 1920;
      await engine.pushTransport();
      const at = await laneAt(page, 3, 15360);
      await page.mouse.click(at.x, at.y);
      await frames(page);
      await press(page, "Control+Shift+M");
    }, check: (engine) => assert.deepEqual(engine.regions.filter((r) => r.trackId === "1004").map((r) => [r.start, r.end]), [[1920, 5760]]) },
    { name: "marker added", run: async (page, engine) => {
      engine.transport.ticks = 3840;
      await engine.pushTransport();
      await frames(page);
      await press(page, "m");
    } },
    { name: "marker renamed", run: async (page) => {
      const at = await page.evaluate(() => {
        const rect = document.querySelector('[data-testid="ruler"]').getBoundingClientRect();
        return { x: rect.left + window.__tarnvelleTimeline.ticksToX(15360) + 6, y: rect.top + 5 };
      });
      await page.mouse.click(at.x, at.y, { button: "right" });
      await page.click('[data-testid="menu-rename-marker"]');
      await page.fill('[data-testid="field-name"]', "Chorus");
      await page.click('[data-testid="dialog-ok"]');
    } },
    { name: "marker dragged", run: async (page) => {
      const rect = await page.evaluate(() => document.querySelector('[data-testid="ruler"]').getBoundingClientRect().toJSON());
      const x = await page.evaluate(() => window.__tarnvelleTimeline.ticksToX(15360));
      const x2 = await page.evaluate(() => window.__tarnvelleTimeline.ticksToX(11520));
      await page.mouse.move(rect.left + x + 6, rect.top + 5);
      await page.mouse.down();
      await page.mouse.move(rect.left + x2 + 6, rect.top + 5, { steps: 4 });
      await page.mouse.up();
    } },
    { name: "marker deleted", run: async (page) => {
      const at = await page.evaluate(() => {
        const rect = document.querySelector('[data-testid="ruler"]').getBoundingClientRect();
        return { x: rect.left + window.__tarnvelleTimeline.ticksToX(15360) + 6, y: rect.top + 5 };
      });
      await page.mouse.click(at.x, at.y, { button: "right" });
      await page.click('[data-testid="menu-delete-marker"]');
    } },
  ];
  for (const edit of edits)
    it(`undoes and redoes: ${edit.name}`, async () => {
      await withRegions(async ({ page, engine }) => {
        await seed(engine, page);
        const original = snapshotOf(engine);
        await edit.run(page, engine);
        await until(() => snapshotOf(engine) !== original);
        await page.waitForFunction(() => window.__tarnvelleRegions.canUndo());
        const edited = snapshotOf(engine);
        edit.check?.(engine);
        await press(page, "Control+z");
        await until(() => snapshotOf(engine) === original, 20000).catch(() => assert.deepEqual(JSON.parse(snapshotOf(engine)), JSON.parse(original)));
        await press(page, "Control+Shift+z");
        await until(() => snapshotOf(engine) === edited, 20000).catch(() => assert.deepEqual(JSON.parse(snapshotOf(engine)), JSON.parse(edited)));
      });
    });

  it("deletes, undoes, redoes, pastes and splits a selection of many regions as one engine call each, copies one past 16 KiB whole, and cuts nothing when the copy fails", async () => {
    await withRegions(async ({ page, engine }) => {
      engine.audioFiles.set("/music/a.wav", squareFile(8));
      engine.clips.set("clip-a", { path: "/music/a.wav", durationSec: 8, sampleRate: 48000, channels: 1 });
      const base = { offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, clipGain: 0, fadeIn: 0, fadeOut: 0, crossfadeIn: 0 };
      for (let i = 0; i < 30; i++) engine.regions.push({ ...base, id: `a${i}`, trackId: String(1001 + (i % 3)), clipId: "clip-a", start: i * 1920, end: i * 1920 + 960 });
      const notes = Array.from({ length: 400 }, (_, i) => ({ id: `n${i}`, pitch: 36 + (i % 48), startTicks: i * 60, durationTicks: 60, velocity: 100, channel: 0 }));
      engine.regions.push({ ...base, id: "m", trackId: "1004", start: 0, end: 30720, midiNotes: notes, midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 31);
      const original = snapshotOf(engine);
      // Each gesture is one region call (inline, or carried by a request file), whatever it holds.
      const regionCalls = async (gesture, done) => {
        const mark = engine.calls.length;
        await gesture();
        await until(done);
        await frames(page);
        return engine.calls.slice(mark).filter((c) => c.method.startsWith("regions.") && !c.inBatch && !c.method.startsWith("regions.get") && c.method !== "regions.generateAllWaveformPeaks").map((c) => c.method);
      };
      await press(page, "Control+a");
      // The page holds the list the engine pushed last: an edit and its undo
      // and redo read the whole list again nowhere (a big session's megabytes).
      const fullReadsBefore = engine.fullListReads;
      assert.deepEqual(await regionCalls(() => press(page, "Delete"), () => engine.regions.length === 0), ["regions.batch"]);
      await page.waitForFunction(() => window.__tarnvelleRegions.canUndo());
      // The undo brings back what the engine held of the deletion: no notes sent again.
      assert.deepEqual(await regionCalls(() => press(page, "Control+z"), () => snapshotOf(engine) === original), ["regions.restoreDeleted"]);
      await page.waitForFunction(() => window.__tarnvelleRegions.canRedo());
      assert.deepEqual(await regionCalls(() => press(page, "Control+Shift+z"), () => engine.regions.length === 0), ["regions.batch"]);
      await page.waitForFunction(() => !window.__tarnvelleRegions.canRedo());
      assert.equal(engine.fullListReads, fullReadsBefore);
      // Held no longer (the engine let them go): refused whole, and back from the page's copy.
      engine.holds.clear();
      assert.deepEqual(await regionCalls(() => press(page, "Control+z"), () => snapshotOf(engine) === original), ["regions.restoreDeleted", "regions.batch"]);
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 31);

      // Copied whole through a request file, then pasted after the session as one call.
      await press(page, "Control+a");
      await press(page, "Control+c");
      await until(() => engine.clipboard.includes("tarnvelle.regions"));
      assert.equal(JSON.parse(engine.clipboard).regions.length, 31);
      assert.ok(engine.calls.some((c) => c.method === "clipboard.setText" && c.viaResource), "the copy passed 16 KiB");
      engine.transport.ticks = 61440;
      await engine.pushTransport();
      await frames(page);
      assert.deepEqual(await regionCalls(() => press(page, "Control+v"), () => engine.regions.length === 62), ["regions.batch"]);
      // The paste selects what it made once it is done.
      await page.waitForFunction(() => window.__tarnvelleRegions.selection().length === 31 && window.__tarnvelleRegions.regions().length === 62);
      const pasted = engine.regions.filter((r) => r.start >= 61440);
      assert.equal(pasted.find((r) => r.midiNotes)?.midiNotes.length, 400);
      assert.deepEqual(pasted.filter((r) => !r.midiNotes).map((r) => [r.trackId, r.start - 61440]).sort(), engine.regions.filter((r) => r.start < 61440 && !r.midiNotes).map((r) => [r.trackId, r.start]).sort());

      // A split at the play head of the selected regions it crosses (two of the pasted ones): one call.
      engine.transport.ticks = 61440 + 8 * 1920 + 480;
      await engine.pushTransport();
      await frames(page);
      assert.deepEqual(await regionCalls(() => press(page, "s"), () => engine.regions.length === 64), ["regions.batch"]);

      // A copy the engine could not take leaves the clipboard and, for a cut, the regions as they were, and says so in the user's words.
      const before = snapshotOf(engine);
      engine.clipboard = "";
      engine.failOnce.set("bridge.dispatchResource", { error: { code: "PAYLOAD_TOO_LARGE", message: "Inline bridge request exceeded 16 KiB. Use a resource-provider read or native sidecar write." } });
      await press(page, "Control+a");
      await press(page, "Control+x");
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="notice"]')].some((n) => n.textContent.includes("Cutting:")));
      const notice = await page.evaluate(() => [...document.querySelectorAll('[data-testid="notice"]')].map((n) => n.textContent).find((t) => t.includes("Cutting:")));
      assert.doesNotMatch(notice, /bridge|KiB|resource|sidecar/i);
      await frames(page);
      assert.equal(snapshotOf(engine), before);
      assert.equal(engine.clipboard, "");
    });
  });

  it("offers undo, the clipboard and the selection in the Edit menu, greyed while they would do nothing, with the keys of the shortcut table", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      const original = snapshotOf(engine);
      await page.click('[data-testid="edit-menu"]');
      const panel = page.locator('[data-testid="edit-menu-panel"]');
      const keys = await panel.locator("button").evaluateAll((els) => els.map((b) => [b.dataset.testid, b.querySelector('[data-testid="menu-keys"]')?.textContent, b.disabled]));
      assert.deepEqual(keys, [
        ["edit-undo", "Ctrl+Z", true],
        ["edit-redo", "Ctrl+Shift+Z", true],
        ["edit-cut", "Ctrl+X", true],
        ["edit-copy", "Ctrl+C", true],
        ["edit-paste", "Ctrl+V", false],
        ["edit-duplicate", "Ctrl+D", true],
        ["edit-delete", "Delete", true],
        ["edit-select-all", "Ctrl+A", false],
      ]);
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "hidden" });

      await editMenu(page, "edit-select-all");
      assert.deepEqual((await page.evaluate(() => window.__tarnvelleRegions.selection())).sort(), ["ra", "rb", "rc"]);
      await editMenu(page, "edit-delete");
      await until(() => engine.regions.length === 0);
      // The menu shows what the history offers when it opens; the undo step is
      // taken once the engine has answered the delete, which a loaded machine
      // can make later than a click.
      await page.waitForFunction(() => window.__tarnvelleRegions.canUndo());
      await page.click('[data-testid="edit-menu"]');
      await page.click('[data-testid="edit-undo"]');
      await until(() => snapshotOf(engine) === original, 20000);
      // Likewise the redo step, once the engine has answered the undo.
      await page.waitForFunction(() => window.__tarnvelleRegions.canRedo());
      await page.click('[data-testid="edit-menu"]');
      await page.click('[data-testid="edit-redo"]');
      await until(() => engine.regions.length === 0, 20000);
    });
  });

  it("offers cut, copy, paste and duplicate in a region's menu with their keys", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      const at = await laneAt(page, 0, 3000);
      await page.mouse.click(at.x, at.y, { button: "right" });
      const entries = await page.locator('[data-testid="context-menu"] button').evaluateAll((els) => els.map((b) => [b.dataset.testid, b.querySelector('[data-testid="menu-keys"]')?.textContent ?? ""]));
      for (const [id, keys] of [["menu-cut", "Ctrl+X"], ["menu-copy", "Ctrl+C"], ["menu-paste", "Ctrl+V"], ["menu-duplicate", "Ctrl+D"], ["menu-delete", "Delete"]])
        assert.deepEqual(entries.find((e) => e[0] === id), [id, keys], id);
      // The right-click selected the region the menu acts on.
      assert.deepEqual(await page.evaluate(() => window.__tarnvelleRegions.selection()), ["ra"]);
    });
  });

  it("makes an empty MIDI region only in an instrument lane's free space, ending where the next region begins", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      engine.regions.push({ id: "rm", trackId: "1004", start: 5760, end: 9600, offset: 0, color: null, muted: false, loopEnabled: false, loopLengthTicks: 0, midiNotes: [], midiControllers: [] });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 4);
      await frames(page);
      const mark = engine.calls.length;
      for (const [track, ticks] of [[0, 15360], [3, 7000]]) {
        const at = await laneAt(page, track, ticks);
        await page.mouse.dblclick(at.x, at.y);
      }
      // The pencil on an audio lane says where MIDI regions go and makes none.
      await page.click('[data-testid="arrange-draw-tool"]');
      const audio = await laneAt(page, 0, 15360);
      await page.mouse.click(audio.x, audio.y);
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="notice"]')].some((n) => n.textContent.includes("MIDI regions go on instrument tracks")));
      await page.click('[data-testid="arrange-draw-tool"]');
      const before = await laneAt(page, 3, 3840);
      await page.mouse.dblclick(before.x + 1, before.y);
      await until(() => callsOf(engine, "regions.createMidi", mark).length === 1);
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 5);
      assert.deepEqual(callsOf(engine, "regions.createMidi", mark).map((c) => [c.params.trackId, c.params.startTicks, c.params.endTicks]), [["1004", 3840, 5760]]);
      assert.deepEqual(engine.regions.find((r) => r.id === "rm").start, 5760);
      // The double-click on the existing region opened its editor instead.
      assert.equal(callsOf(engine, "midiEditor.openWindow", mark).length, 1);
    }, { engine: new RecordingFakeEngine() });
  });

  it("shows a stretch's progress and leaves the region unchanged when it is cancelled", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      engine.holdJobs = true;
      const original = snapshotOf(engine);
      await select(page, ["rc"]);
      const at = await laneAt(page, 1, 6000);
      await page.mouse.click(at.x, at.y, { button: "right" });
      await page.click('[data-testid="menu-stretch"]');
      await page.fill('[data-testid="field-factor"]', "2");
      await page.click('[data-testid="dialog-ok"]');
      await page.waitForFunction(() => document.querySelector('[data-testid="job"]')?.dataset.state === "progress");
      assert.equal(await page.locator('[data-testid="job-progress"]').evaluate((el) => el.value), 0.5);
      const call = engine.calls.find((c) => c.method === "regions.timeStretch");
      assert.match(call.params.jobId, /^job-/);
      await page.click('[data-testid="job-cancel"]');
      await page.waitForFunction(() => !document.querySelector('[data-testid="job"]'));
      assert.equal(snapshotOf(engine), original);
      assert.deepEqual(engine.calls.filter((c) => c.method === "regions.cancelJob").map((c) => c.params.jobId), [call.params.jobId]);
    });
  });
});

describe("the region list", () => {
  it("asks for the full list once when a delta does not fit, and ignores an older push", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      const seq = await page.evaluate(() => window.__tarnvelleRegions.sequence());
      const mark = engine.calls.length;
      // Two deltas against a list the page never held.
      await engine.push("regionListV2", engine.snapshot({ seq: seq + 5, base: seq + 3, upserts: [], removed: ["ra"] }));
      await engine.push("regionListV2", engine.snapshot({ seq: seq + 6, base: seq + 5, upserts: [], removed: ["rb"] }));
      await until(() => engine.calls.slice(mark).some((c) => c.method === "regions.resyncList"));
      await frames(page);
      assert.equal(engine.calls.slice(mark).filter((c) => c.method === "regions.resyncList").length, 1);
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 3);
      // An older full list changes nothing.
      const now = await page.evaluate(() => window.__tarnvelleRegions.sequence());
      await engine.push("regionListV2", engine.snapshot({ seq: now - 1, full: [] }));
      await beyondContract(engine, async () => {
        await engine.push("regionListV2", { unexpected: true });
        await engine.push("regionListV2", engine.snapshot({ seq: now + 1, full: [{ id: 5 }] }));
      });
      await frames(page);
      assert.equal((await page.evaluate(() => window.__tarnvelleRegions.regions())).length, 3);
    });
  });

  it("reads every field of a full list as the field-by-field rules say, whatever form a field comes in", async () => {
    // The rules, written plainly: a number must be finite (else 0), an object
    // field is read only from an object (not an array), a colour only as six
    // hex digits. The page reads lists with code of its own shape for speed.
    const isObj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : null);
    const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
    const expected = (o) => ({
      id: o.id,
      trackId: String(o.trackId),
      color: typeof o.color === "string" && /^#?[0-9a-fA-F]{6}$/.test(o.color) ? o.color.replace("#", "") : null,
      muted: o.muted === true,
      startTicks: num(o.start.ticks),
      endTicks: num(o.end.ticks),
      startMillis: num(o.start.millis),
      endMillis: num(o.end.millis),
      offsetTicks: num(isObj(o.clipStartOffset)?.ticks),
      offsetMillis: num(isObj(o.clipStartOffset)?.millis),
      clipId: typeof o.clipId === "string" ? o.clipId : null,
      audioMissing: o.audioMissing === true,
      audioMissingReason: o.audioMissing === true && typeof o.audioMissingReason === "string" && o.audioMissingReason ? o.audioMissingReason : null,
      peaksFile: typeof o.peaksFile === "string" && o.peaksFile ? o.peaksFile : null,
      clipDurationMs: num(isObj(o.clipDuration)?.millis),
      loopEnabled: o.loopEnabled === true,
      loopLengthTicks: num(isObj(o.loopLength)?.ticks),
      loopLengthMillis: num(isObj(o.loopLength)?.millis),
      clipGain: num(o.clipGain),
      fadeInMs: num(isObj(o.fadeIn)?.millis),
      fadeOutMs: num(isObj(o.fadeOut)?.millis),
      crossfadeInMs: num(isObj(o.crossfadeIn)?.millis),
    });
    const base = { trackId: "1001", start: { ticks: 0, millis: 0 }, end: { ticks: 3840, millis: 1000 } };
    const variants = [
      { trackId: 1002, color: "#A0b1C2", muted: true, clipId: "clip-a", peaksFile: "/p/a.json", clipStartOffset: { ticks: 960, millis: 250 }, clipDuration: { millis: 8000 }, loopEnabled: true, loopLength: { ticks: 1920, millis: 500 }, clipGain: -3.5, fadeIn: { millis: 10 }, fadeOut: { millis: 20 }, crossfadeIn: { millis: 30 } },
      { color: "a0b1c2", muted: "yes", clipId: 7, peaksFile: "", audioMissing: true, loopEnabled: 1 },
      { clipId: "clip-p", audioMissing: true, audioMissingReason: "is a named pipe, not a regular file" },
      { clipId: "clip-p", audioMissingReason: "is a named pipe, not a regular file" },
      { clipId: "clip-p", audioMissing: true, audioMissingReason: { text: "x" } },
      { color: "#a0b1c", start: { ticks: "5", millis: null }, end: { ticks: [3840], millis: true } },
      { clipStartOffset: [960, 250], clipDuration: [8000], loopLength: "1920", fadeIn: { millis: "10" }, fadeOut: null, crossfadeIn: 0, clipGain: "0" },
      { clipStartOffset: { ticks: 960 }, loopLength: { millis: 500 }, fadeIn: { ticks: 10 }, clipDuration: {} },
      { clipStartOffset: false, clipDuration: "8000", loopLength: [], fadeIn: [], fadeOut: { millis: -5 }, clipGain: 12 },
    ];
    const list = variants.map((v, i) => ({ id: `v${i}`, ...base, ...v }));
    await withRegions(async ({ page, engine }) => {
      const seq = await page.evaluate(() => window.__tarnvelleRegions.sequence());
      // Fields in forms the engine never writes, on purpose.
      await beyondContract(engine, () => engine.push("regionListV2", engine.snapshot({ seq: seq + 1, full: list })));
      await page.waitForFunction((n) => window.__tarnvelleRegions.regions().length === n, list.length);
      const read = await page.evaluate(() => window.__tarnvelleRegions.regions());
      for (let i = 0; i < list.length; i++) {
        const { raw, midiNotes, ...fields } = read[i];
        assert.deepEqual(fields, expected(list[i]), list[i].id);
        assert.equal(midiNotes, null, list[i].id);
      }
    });
  });

  it("marks a region whose peaks file is malformed instead of drawing it", async () => {
    await withRegions(async ({ page, engine }) => {
      engine.clips.set("clip-x", { path: "/music/x.wav", durationSec: 4, sampleRate: 48000, channels: 1 });
      engine.peakFiles.set("clip-x", "/p/x.json");
      // One value for four seconds at 20 ms.
      engine.writeFile("/p/x.json", JSON.stringify({ waveformPeakMins: [-1], waveformPeakMaxes: [1], waveformPeakIntervalMs: 20, durationMs: 4000, sampleRate: 48000, channelCount: 1 }));
      engine.regions.push({ id: "rx", trackId: "1001", clipId: "clip-x", start: 0, end: 7680, offset: 0, clipGain: 0 });
      await engine.pushRegions();
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 1);
      await frames(page);
      await frames(page);
      assert.equal((await waveColumn(page, "rx", 60)).lit < 4, true);
    });
  });

  it("fetches and reads peaks files on a worker into exactly the pyramids the page's own reading gives", async () => {
    const wave = (t, c) => [-Math.abs(Math.sin(t * 7 + c)) / 3, Math.abs(Math.cos(t * 3 + c)) * 0.9];
    const stereo = makePeaks({ durationMs: 61000, channels: 2, shape: wave });
    const cases = [
      ["stereo sidecar", JSON.stringify(stereo)],
      ["mono sidecar with a byte-order mark and non-ASCII text", "\ufeff" + JSON.stringify({ ...makePeaks({ durationMs: 333, channels: 1, intervalMs: 7, shape: wave }), note: "\u00e9t\u00e9" })],
      ["range form", JSON.stringify({ leftMins: stereo.waveformPeakMins.slice(0, 500), leftMaxes: stereo.waveformPeakMaxes.slice(0, 500), rightMins: stereo.waveformPeakMinsRight.slice(0, 500), rightMaxes: stereo.waveformPeakMaxesRight.slice(0, 500), intervalMs: 20, durationMs: 10000 })],
      ["wrong length", JSON.stringify({ ...stereo, durationMs: 90000 })],
      ["a value that is not a number", JSON.stringify({ ...stereo, waveformPeakMaxes: [...stereo.waveformPeakMaxes.slice(1), "x"] })],
      ["cut short", JSON.stringify(stereo).slice(0, 5000)],
      ["not UTF-8", Buffer.from([0xff, 0xfe, 0x7b])],
      ["missing", null],
    ];
    await withRegions(async ({ page, engine }) => {
      cases.forEach(([, contents], i) => contents !== null && engine.writeFile(`/p/case-${i}.json`, contents));
      const results = await page.evaluate(async (names) => {
        const plain = (p) => p && { ...p, levels: p.levels.map((l) => ({ intervalMs: l.intervalMs, mins: l.mins.map((a) => [...new Uint8Array(a.buffer)]), maxes: l.maxes.map((a) => [...new Uint8Array(a.buffer)]) })) };
        const out = [];
        for (let i = 0; i < names.length; i++) {
          const onPage = plain(await window.__tarnvelleRegions.readPeaks(`/p/case-${i}.json`, true));
          const onWorker = plain(await window.__tarnvelleRegions.readPeaks(`/p/case-${i}.json`, false));
          out.push({ name: names[i], same: JSON.stringify(onPage) === JSON.stringify(onWorker), read: onPage !== null, levels: onPage?.levels.length ?? 0 });
        }
        return { out, where: window.__tarnvelleRegions.peaksReadIn() };
      }, cases.map(([name]) => name));
      assert.equal(results.where, "worker");
      for (const r of results.out) assert.equal(r.same, true, r.name);
      assert.deepEqual(results.out.map((r) => r.read), [true, true, true, false, false, false, false, false]);
      assert.equal(results.out[0].levels > 5, true);
    }, { expectedConsole: [/404/] });
  });
});

describe("session files", () => {
  it("opens a session whose files the engine refuses: a region says why its file cannot play where the user looks, a missing one offers Locate…", async () => {
    const engine = new RegionsFakeEngine();
    // The engine's own reasons for files that are there but no audio.
    engine.audioFiles.set("/music/pipe.wav", { unusable: "is a named pipe, not a regular file" });
    engine.audioFiles.set("/music/nans.wav", { unusable: "holds 100 samples that are not a finite number (NaN or infinity)" });
    const path = `${sessionsDir}/Refused/Refused.tvs`;
    const region = (id, clipId, start) => ({ id, trackId: "1301", clipId, start: { ticks: start, millis: start / 1.92 }, end: { ticks: start + 3840, millis: (start + 3840) / 1.92 } });
    engine.writeFile(path, JSON.stringify({
      ...documentWith([track(1301, "audio", "Refused")]),
      name: "Refused",
      clips: [{ id: "clip-pipe", path: "/music/pipe.wav" }, { id: "clip-nans", path: "/music/nans.wav" }, { id: "clip-gone", path: "/music/gone.wav" }],
      regions: [region("rp", "clip-pipe", 0), region("rn", "clip-nans", 3840), region("rg", "clip-gone", 7680)],
    }));
    engine.startupPath = path;
    // What the lanes draw, read as the canvas is given it.
    const initScript = () => {
      window.__drawnTexts = new Set();
      for (const proto of [CanvasRenderingContext2D.prototype, OffscreenCanvasRenderingContext2D.prototype]) {
        const fillText = proto.fillText;
        proto.fillText = function (text, ...rest) {
          window.__drawnTexts.add(String(text));
          return fillText.call(this, text, ...rest);
        };
      }
    };
    const opened = await openPage(browser, { engine, storedDocument: documentWith(defaultTracks), initScript });
    const { page } = opened;
    try {
      await waitForBoot(page, engine);
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 3);
      await frames(page);
      const expected = {
        rp: "File is a named pipe, not a regular file",
        rn: "File holds 100 samples that are not a finite number (NaN or infinity)",
        rg: "File missing",
      };
      const drawn = await page.evaluate(() => [...window.__drawnTexts]);
      for (const text of [expected.rp, expected.rn, "File missing: Locate…"]) assert.ok(drawn.includes(text), `the region shows "${text}" (drawn: ${drawn.join(" | ")})`);
      for (const [id, text] of Object.entries(expected)) {
        // Its tooltip under the pointer, and the inspector once it is selected.
        const box = await page.evaluate((i) => window.__tarnvelleRegions.waveBox(i), id);
        const lanes = await page.locator('[data-testid="lanes"]').boundingBox();
        await page.mouse.move(lanes.x + box.x + box.w / 2, lanes.y + box.y + box.h / 2);
        const tip = await page.getAttribute('[data-testid="lanes"]', "title");
        assert.equal(tip, id === "rg" ? "File missing: Locate… in its menu points it at the file" : text, id);
        await page.evaluate((i) => window.__tarnvelleRegions.select([i]), id);
        await page.waitForFunction((t) => document.querySelector('[data-testid="inspector-kind"]')?.textContent === t, text);
      }
      // Every region that cannot play can still be pointed at another file.
      const box = await page.evaluate(() => window.__tarnvelleRegions.waveBox("rp"));
      const lanes = await page.locator('[data-testid="lanes"]').boundingBox();
      await page.mouse.click(lanes.x + box.x + 20, lanes.y + box.y + box.h / 2, { button: "right" });
      await page.waitForSelector('[data-testid="menu-locate"]');
    } finally {
      await opened.context.close();
    }
  });

  it("saves, starts anew and opens the recent session with the same regions and markers", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      const saved = snapshotOf(engine);
      await fileMenu(page, "save-session");
      await page.fill('[data-testid="field-name"]', "My Song");
      await page.click('[data-testid="dialog-ok"]');
      const path = `${sessionsDir}/My Song/My Song.tvs`;
      await until(() => engine.files.has(path));
      const write = engine.calls.find((c) => c.method === "fs.writeFileAtomic" && c.params.path === path);
      assert.equal(write.params.sha256, createHash("sha256").update(write.params.contents, "utf8").digest("hex"));
      assert.equal(JSON.parse(write.params.contents).name, "My Song", "the document carries the name it was saved as");
      assert.ok(engine.calls.some((c) => c.method === "session.setProjectPath" && c.params.path === path));
      await until(() => engine.files.has("/home/user/.config/Tarnvelle Pro/sessions-index.json") && engine.files.has("/home/user/Documents/Tarnvelle Pro/sessions-index.json"));

      await page.click('[data-testid="new-session"]');
      await page.click('[data-testid="new-confirm"]');
      await until(() => engine.regions.length === 0 && engine.markers.length === 0);
      await page.waitForFunction(() => window.__tarnvelleRegions.regions().length === 0 && document.querySelector('[data-testid="hydration"]').hidden);

      await fileMenu(page, "open-recent");
      await page.click('[data-testid="recent-item"]');
      await until(() => snapshotOf(engine) === saved, 20000).catch(() => assert.deepEqual(JSON.parse(snapshotOf(engine)), JSON.parse(saved)));
      await page.waitForFunction((p) => window.__tarnvelleRegions.sessionPath() === p, path);
    });
  });

  it("saves as into a typed folder or one picked with the folder chooser, and refuses a folder it cannot use beside the field", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      engine.files.set("/home/user/notes", { contents: "a file, not a folder" });
      await fileMenu(page, "save-session-as");
      assert.equal(await page.inputValue('[data-testid="field-folder"]'), sessionsDir, "offered in the sessions folder");
      await page.fill('[data-testid="field-name"]', "Elsewhere");
      // [typed folder, the refusal beside it]
      const refused = [
        ["Music/Songs", "Write the folder as a full path, starting with /."],
        ["/home/user/../etc", 'The folder path may not contain "." or ".." steps.'],
        ["", "Write the folder to save in, or choose one."],
        ["/home/user/notes", '"/home/user/notes" is a file, not a folder.'],
      ];
      for (const [folder, sentence] of refused) {
        await page.fill('[data-testid="field-folder"]', folder);
        await page.click('[data-testid="dialog-ok"]');
        await eventually(async () => (await page.textContent('[data-testid="save-as-error"]')) === sentence);
        assert.equal(await page.inputValue('[data-testid="field-folder"]'), folder, "what was typed stays");
      }
      assert.equal(callsOf(engine, "fs.writeFileAtomic").filter((c) => c.params.path.endsWith(".tvs")).length, 0, "nothing was saved");

      engine.chosenFolder = "/home/user/Music/Projects";
      await page.click('[data-testid="save-as-choose-folder"]');
      await eventually(async () => (await page.inputValue('[data-testid="field-folder"]')) === "/home/user/Music/Projects");
      assert.equal(await page.isVisible('[data-testid="save-as-error"]'), false);
      await page.click('[data-testid="dialog-ok"]');
      const path = "/home/user/Music/Projects/Elsewhere/Elsewhere.tvs";
      await until(() => engine.files.has(path));
      assert.equal(engine.projectPath, path);
      assert.ok(callsOf(engine, "fs.ensureDir").some((c) => c.params.path === "/home/user/Music/Projects/Elsewhere"));
      await page.waitForFunction((p) => window.__tarnvelleRegions.savedPath() === p, path);
      // A folder picked for the session adds no favourite to the file browser.
      assert.ok(!(await page.evaluate(() => localStorage.getItem("tarnvelle.browser.favourites") ?? "")).includes("Projects"));

      // The next Save as offers where the session is now; a typed folder works as well.
      await page.keyboard.press("Control+Shift+S");
      assert.equal(await page.inputValue('[data-testid="field-folder"]'), "/home/user/Music/Projects");
      await page.fill('[data-testid="field-name"]', "Copy");
      await page.fill('[data-testid="field-folder"]', "/home/user/Backup/");
      await page.click('[data-testid="dialog-ok"]');
      await until(() => engine.files.has("/home/user/Backup/Copy/Copy.tvs"));
    });
  });

  it("saves with media: files outside the session's folder are copied into it, two of one name apart, and later saves name the copies", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      engine.audioFiles.set("/other/a.wav", squareFile(2));
      engine.clips.set("clip-c", { path: "/other/a.wav", durationSec: 2, sampleRate: 48000, channels: 1 });
      await fileMenu(page, "save-session-media");
      await page.fill('[data-testid="field-name"]', "Moved");
      await page.click('[data-testid="dialog-ok"]');
      const folder = `${sessionsDir}/Moved`;
      const path = `${folder}/Moved.tvs`;
      await until(() => engine.files.has(path));
      const copies = engine.calls.filter((c) => c.method === "fs.copyFileIfDifferent").map((c) => [c.params.sourcePath, c.params.destPath]);
      assert.deepEqual(copies, [
        ["/music/a.wav", `${folder}/audio-files/a.wav`],
        ["/music/b.wav", `${folder}/audio-files/b.wav`],
        ["/other/a.wav", `${folder}/audio-files/a (2).wav`],
      ]);
      const clips = (text) => JSON.parse(text).clips.map((c) => [c.id, c.relativePath]);
      const expected = [["clip-a", "audio-files/a.wav"], ["clip-b", "audio-files/b.wav"], ["clip-c", "audio-files/a (2).wav"]];
      assert.deepEqual(clips(engine.files.get(path).contents), expected);

      // A plain save afterwards names the same copies without copying again.
      const mark = engine.calls.length;
      await page.evaluate(() => window.__tarnvelleRegions.select([]));
      await fileMenu(page, "save-session");
      await until(() => engine.calls.slice(mark).some((c) => c.method === "fs.writeFileAtomic" && c.params.path === path));
      assert.deepEqual(clips(engine.calls.slice(mark).find((c) => c.method === "fs.writeFileAtomic" && c.params.path === path).params.contents), expected);
      assert.equal(engine.calls.slice(mark).filter((c) => c.method === "fs.copyFileIfDifferent").length, 0);
    });
  });

  it("opens a session given at start-up once, in place of the kept one, and not again after a reload", async () => {
    const engine = new RegionsFakeEngine();
    const path = `${sessionsDir}/Given/Given.tvs`;
    engine.writeFile(path, JSON.stringify({ ...documentWith([track(1201, "audio", "Given track")]), name: "Given" }));
    engine.startupPath = path;
    const hydrated = () => engine.calls.filter((c) => c.method === "session.hydrate");
    await withRegions(
      async ({ page }) => {
        await page.waitForFunction((p) => window.__tarnvelleRegions.sessionPath() === p, path);
        assert.equal(hydrated().length, 1, "one opening at start-up");
        assert.deepEqual(engine.tracks.filter((t) => t.type !== "master").map((t) => t.name), ["Given track"]);
        const recovery = await page.evaluate(() => JSON.parse(localStorage.getItem("tarnvelle.session.v1.recovery") || "null"));
        assert.deepEqual(recovery?.tracks.map((t) => t.id), ["1001", "999"], "the kept copy stays as a recovery copy");

        const mark = engine.calls.length;
        await page.reload();
        await waitForBoot(page, engine, mark);
        // The reloaded page reopens its own copy, which still belongs to the file (takes go into its folder).
        assert.deepEqual(engine.calls.slice(mark).filter((c) => c.method === "session.setProjectPath").map((c) => c.params.path), [path]);
        assert.equal(engine.calls.slice(mark).filter((c) => c.method === "session.hydrate").length, 1);
      },
      { tracks: [track(1001)], engine },
    );
  });

  it("keeps a moved view once it rests or the page is left, never while it moves, and an edit at once", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("tarnvelle.session.v1") || "null"));
      await eventually(async () => (await stored())?.regions?.length === 3);
      await page.evaluate(() => {
        window.__writes = [];
        const setItem = Storage.prototype.setItem;
        Storage.prototype.setItem = function (key, value) {
          if (key === "tarnvelle.session.v1") window.__writes.push(JSON.parse(value));
          return setItem.call(this, key, value);
        };
      });
      const writes = () => page.evaluate(() => window.__writes.map((d) => ({ zoom: d.view.pixelsPerBeat, markers: d.markers.length })));
      // The view moves every frame for 2.2 s while the engine pushes an unchanged
      // track list every 500 ms (each push wakes the page's keeping, which
      // looks at the document once the page has been quiet for 400 ms).
      const moving = page.evaluate(async () => {
        const tl = window.__tarnvelleTimeline;
        const start = performance.now();
        for (let i = 0; performance.now() - start < 2200; i++) {
          tl.pixelsPerBeat = 40 + (i % 50);
          tl.requestDraw();
          await new Promise((r) => requestAnimationFrame(r));
        }
        tl.pixelsPerBeat = 77;
        tl.requestDraw();
      });
      for (let i = 0; i < 4; i++) {
        await engine.pushTrackList();
        await new Promise((r) => setTimeout(r, 500));
      }
      await moving;
      assert.deepEqual(await writes(), [], "nothing written while only the view moved");
      await eventually(async () => (await writes()).length === 1, 20000);
      assert.deepEqual(await writes(), [{ zoom: 77, markers: 1 }], "the view kept once it rested");

      // A view moved and then the page left: kept on leaving, without waiting.
      await page.evaluate(() => {
        window.__tarnvelleTimeline.pixelsPerBeat = 55;
        window.__tarnvelleTimeline.requestDraw();
      });
      await engine.pushTrackList();
      await new Promise((r) => setTimeout(r, 600));
      assert.equal((await writes()).length, 1, "a view just moved waits");
      await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
      assert.deepEqual((await writes()).at(-1), { zoom: 55, markers: 1 });

      // A change beside a moved view is kept as soon as the page is quiet for it.
      await page.evaluate(() => {
        window.__tarnvelleTimeline.pixelsPerBeat = 60;
        window.__tarnvelleTimeline.requestDraw();
      });
      engine.markers.push({ id: "m2", name: "Chorus", ticks: 30720 });
      await engine.pushMarkers();
      await engine.pushTrackList();
      await eventually(async () => (await writes()).length === 3, 20000);
      assert.deepEqual((await writes()).at(-1), { zoom: 60, markers: 2 });
    });
  });

  it("keeps a marker added on its own, with nothing else changing", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      const kept = () => page.evaluate(() => JSON.parse(localStorage.getItem("tarnvelle.session.v1") || "null")?.markers?.map((m) => m.name) ?? []);
      await eventually(async () => (await kept()).length === 1);
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("m");
      await until(() => engine.markers.length === 2);
      await eventually(async () => (await kept()).length === 2, 20000);
    });
  });

  it("keeps the open session when a file is not a session, and says why a save failed", async () => {
    await withRegions(async ({ page, engine }) => {
      await seed(engine, page);
      engine.writeFile("/x/broken.tvs", "{ not json");
      const before = snapshotOf(engine);
      engine.chosenProject = "/x/broken.tvs";
      await fileMenu(page, "open-session");
      await page.waitForFunction(() => /"broken\.tvs" could not be opened: it is not valid JSON\. The open session stays\./.test(document.body.textContent));
      assert.equal(snapshotOf(engine), before);
      assert.equal(engine.calls.filter((c) => c.method === "session.hydrate").length, 1);

      engine.failing.set("fs.writeFileAtomic", { success: false, error: "Atomic write target is outside Tarnvelle data directories" });
      await page.keyboard.press("Control+s");
      await page.fill('[data-testid="field-name"]', "Nope");
      await page.click('[data-testid="dialog-ok"]');
      await page.waitForFunction(() => /The session was not saved: Atomic write target is outside Tarnvelle data directories\./.test(document.body.textContent));
      assert.equal(await page.evaluate(() => window.__tarnvelleRegions.sessionPath()), "");
    });
  });
});
