// Timeline drawing with a large session against the fake engine: 200 tracks
// of 25 regions each, every track's file a 3-minute stereo peaks file. Prints
// the work per frame while scrolling and zooming for 10 s (the main thread's
// CPU time per frame from a trace: drawing, style, layout, paint, the canvas's
// raster and the commit, and peaks arriving between frames), the first paint
// of the full list beside JSON.parse of its text (both as the thread's CPU
// time, firstPaint.mjs), one region's delta drawn, and the peaks cache's
// size. TARNVELLE_BENCH_MOTION=scroll or zoom moves the view only one way
// (both by default), to tell the two kinds of frame apart; none leaves the
// frames out, for the first paint and the delta alone. The fake engine's
// messages pass as the application's web view passes them (a binding and
// one evaluated script each); TARNVELLE_BENCH_BRIDGE=harness passes them
// through the test harness's own layer instead, which counts as page work.
import { RegionsFakeEngine, makePeaks, sidecarName, supportDir } from "./fakeRegions.mjs";
import { launchBrowser, openPage, sessionDocument, waitForBoot } from "./harness.mjs";
import { traceFrameWork } from "./frameTrace.mjs";
import { measureFirstPaint } from "./firstPaint.mjs";
import { loadAverage, quantiles } from "./benchStats.mjs";

const motion = process.env.TARNVELLE_BENCH_MOTION || "both";
if (!["both", "scroll", "zoom", "none"].includes(motion)) throw new Error(`TARNVELLE_BENCH_MOTION is both, scroll, zoom or none, not ${motion}`);
const bridge = process.env.TARNVELLE_BENCH_BRIDGE === "harness" ? "harness" : "bare";
const trackCount = 200;
const regionsPerTrack = 25;
const tracks = Array.from({ length: trackCount }, (_, i) => ({ id: String(2000 + i), type: "audio", name: `Track ${i + 1}`, color: "", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 }));
const doc = sessionDocument("Bench", tracks);

const engine = new RegionsFakeEngine();
const browser = await launchBrowser();
const { page, context } = await openPage(browser, { engine, storedDocument: doc, viewport: { width: 1600, height: 900 }, bridge });
try {
  await waitForBoot(page, engine);
  await page.waitForFunction(() => document.body.dataset.ready === "true");
  for (let i = 0; i < trackCount; i++) {
    const id = `clip-${i}`;
    const peaks = makePeaks({ durationMs: 180000, channels: 2, shape: (t, c) => [-0.5 * Math.abs(Math.sin(t * (c + 1))), 0.5 * Math.abs(Math.sin(t * (c + 2)))] });
    engine.clips.set(id, { path: `/music/${id}.wav`, durationSec: 180, sampleRate: 48000, channels: 2 });
    const path = `${supportDir}/peaks-cache/${sidecarName(id)}`;
    engine.writeFile(path, JSON.stringify(peaks));
    engine.peakFiles.set(id, path);
    for (let k = 0; k < regionsPerTrack; k++)
      engine.regions.push({ id: `r-${i}-${k}`, trackId: tracks[i].id, clipId: id, start: k * 7680, end: k * 7680 + 7200, offset: k * 960, clipGain: 0, fadeIn: 100, fadeOut: 200 });
  }
  // The full list, as its text and as a push.
  engine.base = null;
  const full = { seq: engine.pushSeq + 1, full: engine.listTexts().map(([, t]) => JSON.parse(t)) };
  const text = JSON.stringify(full);
  const first = await measureFirstPaint(context, page, text);
  engine.pushSeq = full.seq;
  await page.waitForFunction((n) => window.__tarnvelleRegions.regions().length === n, trackCount * regionsPerTrack);

  // Let the peaks of the first screen arrive, then scroll and zoom for 10 s.
  await page.waitForTimeout(3000);
  let frames = { count: 0 };
  const work = motion === "none" ? { cpu: [], wall: [], breakdown: [], dearest: [] } : await traceFrameWork(context, page, "scroll-frame-", async (mark) => {
    frames = await page.evaluate(async ([mark, motion]) => {
      const tl = window.__tarnvelleTimeline;
      const times = [];
      const draw = tl.draw;
      tl.draw = function () {
        const t = performance.now();
        draw.call(this);
        times.push(performance.now() - t);
      };
      const list = document.querySelector(".track-list");
      const start = performance.now();
      for (let i = 0; performance.now() - start < 10000; i++) {
        const s = (performance.now() - start) / 10000;
        if (motion !== "zoom") {
          tl.scrollTicks = Math.abs(Math.sin(s * 6)) * 100000;
          if (list) list.scrollTop = Math.abs(Math.sin(s * 3)) * 8000;
        }
        if (motion !== "scroll") tl.pixelsPerBeat = 8 + 120 * Math.abs(Math.cos(s * 5));
        tl.requestDraw();
        await new Promise((r) =>
          requestAnimationFrame(() => {
            performance.mark(mark + i);
            r();
          }),
        );
      }
      tl.draw = draw;
      const sorted = times.slice().sort((a, b) => a - b);
      const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
      return { count: times.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1], peaksBytes: window.__tarnvelleRegions.peaksBytes() };
    }, [mark, motion]);
  });
  const cpu = quantiles(work.cpu);
  const wall = quantiles(work.wall);

  // One region's gain changed by a delta, several times: a single draw timed
  // by the wall clock is at the mercy of the machine's other work, the median
  // of several is the delta's cost.
  const one = engine.regions.find((r) => r.id === "r-0-1");
  const deltaRuns = [];
  for (let k = 0, seq = engine.pushSeq; k < 7; k++, seq++) {
    one.clipGain = -6 - k;
    const delta = { seq: seq + 1, base: seq, upserts: [engine.regionJson(one)], removed: [] };
    deltaRuns.push(await page.evaluate(async (d) => {
      const tl = window.__tarnvelleTimeline;
      tl.scrollTicks = 0;
      tl.requestDraw();
      // The view comes to rest first: after a zoom the timeline redraws the
      // screen's regions at the new zoom over the next frames, and that
      // catching up is not the delta's work. At rest, no frame draws.
      let draws = 0;
      const counting = tl.draw;
      tl.draw = function () {
        draws++;
        counting.call(this);
      };
      for (let quiet = 0, frames = 0; quiet < 5 && frames < 600; frames++) {
        const before = draws;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        quiet = draws === before ? quiet + 1 : 0;
      }
      tl.draw = counting;
      let drawMs = 0;
      const draw = tl.draw;
      tl.draw = function () {
        const t = performance.now();
        draw.call(this);
        drawMs += performance.now() - t;
      };
      const t0 = performance.now();
      window.__tarnvelle_push__({ event: "regionListV2", data: d });
      const applyMs = performance.now() - t0;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      tl.draw = draw;
      return { applyMs, drawMs };
    }, delta));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const deltaMs = { applyMs: median(deltaRuns.map((r) => r.applyMs)), drawMs: median(deltaRuns.map((r) => r.drawMs)) };

  const f = (x) => x.toFixed(2);
  console.log(`regions: ${trackCount} tracks x ${regionsPerTrack} regions, 3-minute stereo peaks`);
  console.log(`load average ${loadAverage()}, ${bridge} bridge`);
  if (motion !== "both") console.log(`motion: ${motion} only (TARNVELLE_BENCH_MOTION)`);
  if (motion !== "none") console.log(`work per frame over 10 s of scrolling and zooming (${cpu.count} frames), main thread CPU, traced: p50 ${f(cpu.p50)} ms, p95 ${f(cpu.p95)} ms, max ${f(cpu.max)} ms (goal p95 <= 8 ms: ${cpu.p95 <= 8 ? "met" : "NOT met"})`);
  if (motion !== "none") console.log(`  the same as wall time inside tasks (waits for a core included): p50 ${f(wall.p50)} ms, p95 ${f(wall.p95)} ms, max ${f(wall.max)} ms`);
  if (motion !== "none") console.log(`  the timeline's drawing calls alone (wall, ${frames.count} draws): p50 ${f(frames.p50)} ms, p95 ${f(frames.p95)} ms, max ${f(frames.max)} ms`);
  if (work.breakdown.length) {
    console.log("  where a frame's CPU went (own time per frame, ms; TARNVELLE_BENCH_BREAKDOWN=1):");
    for (const b of work.breakdown.slice(0, 16)) console.log(`    ${b.cpuMs.toFixed(3).padStart(7)}  ${b.name} (${b.perFrame.toFixed(2)} a frame)`);
    console.log("  the same over the dearest twentieth of the frames (own time per such frame, ms):");
    for (const b of work.dearest.slice(0, 10)) console.log(`    ${b.cpuMs.toFixed(3).padStart(7)}  ${b.name}`);
  }
  console.log(`first paint after the full list, main thread CPU from the push to the end of the frame that draws it: ${f(first.paintCpuMs)} ms (the push ${f(first.pushCpuMs)}, tasks between ${f(first.paintCpuMs - first.pushCpuMs - first.frameCpuMs)}, the frame ${f(first.frameCpuMs)}); JSON.parse of its ${(text.length / 1e6).toFixed(1)} MB text in the same run: ${f(first.parseCpuMs)} ms (median of ${first.parseCpuEach.map(f).join(", ")}); ratio ${(first.paintCpuMs / first.parseCpuMs).toFixed(2)} (goal <= 3: ${first.paintCpuMs <= 3 * first.parseCpuMs ? "met" : "NOT met"})`);
  console.log(`  the same as wall time (the wait for the next frame and for a core included): ${f(first.paintWallMs)} ms against ${f(first.parseWallMs)} ms`);
  console.log(`one-region delta (median of ${deltaRuns.length}): applied in ${f(deltaMs.applyMs)} ms, drawn in ${f(deltaMs.drawMs)} ms (goal <= 2 ms: ${deltaMs.drawMs <= 2 ? "met" : "NOT met"}; each drawn in ${deltaRuns.map((r) => f(r.drawMs)).join(", ")})`);
  const peaksBytes = frames.peaksBytes ?? (await page.evaluate(() => window.__tarnvelleRegions.peaksBytes()));
  console.log(`peaks cache: ${(peaksBytes / 1048576).toFixed(1)} MB (goal <= 256 MB)`);
} finally {
  await context.close();
  await browser.close();
}
