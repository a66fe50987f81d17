// Benchmark (make bench, never make test), against the fake engine:
// 1. the loudness graphs of 64 tracks x 36,000 intervals (an hour at 100 ms)
//    while the timeline scrolls and zooms and the graph rows scroll: page work
//    per frame, every animation-frame callback of the frame (the timeline's
//    own drawing included); goal p95 <= 8 ms;
// 2. a 10-minute 48 kHz stereo render read through
//    "tarnvelle/localaudio/" and reduced to peaks in the page, beside the time
//    to fetch its bytes in the same run; goal: reducing takes at most twice
//    as long as fetching.
import { AnalysisFakeEngine } from "./fakeAnalysis.mjs";
import { launchBrowser, openPage, waitForBoot } from "./harness.mjs";
import { installFrameClock } from "./frameClock.mjs";
import { quantiles } from "./benchStats.mjs";

const tracks = 64;
const intervals = 36000;
const frames = 240;
const frameGoalMs = 8;
const renderSeconds = 600;
const fetchedSeconds = Number(process.env.BENCH_FETCHED_SECONDS || 60);
const renderBits = 24;

// A stereo sine as WAV bytes, 16 or 24 bits.
function wav(seconds, bits, rate = 48000) {
  const frames = seconds * rate;
  const width = bits / 8;
  const data = Buffer.alloc(frames * 2 * width);
  const full = 2 ** (bits - 1) - 1;
  for (let i = 0; i < frames; i++) {
    const v = Math.round(0.25 * Math.sin((2 * Math.PI * 220 * i) / rate) * full);
    for (let c = 0; c < 2; c++) data.writeIntLE(v, (i * 2 + c) * width, width);
  }
  const h = Buffer.alloc(44);
  h.write("RIFF", 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write("WAVEfmt ", 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(2, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2 * width, 28);
  h.writeUInt16LE(2 * width, 32);
  h.writeUInt16LE(bits, 34);
  h.write("data", 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}


const browser = await launchBrowser();
const engine = new AnalysisFakeEngine();
try {
  const { page, context } = await openPage(browser, { engine, viewport: { width: 1600, height: 900 } });
  await waitForBoot(page, engine);
  await page.click('[data-testid="analysis-open"]');

  await page.evaluate(async ({ tracks, intervals }) => {
    const panel = window.__tarnvelleAnalysis.loudness;
    const rms = Array.from({ length: intervals }, (_, i) => -30 + 10 * Math.sin(i / 50));
    const peak = rms.map((v) => v + 6);
    panel.take({ success: true, intervalMs: 100, startSeconds: 0, endSeconds: intervals / 10, tracks: Array.from({ length: tracks }, (_, t) => ({ trackId: String(t + 1), intervalMs: 100, rmsDb: rms, peakDb: peak, integratedRmsDb: -30, maxPeakDb: -24, clippedSampleCount: 0 })) });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  }, { tracks, intervals });
  await page.evaluate(installFrameClock);
  const perFrame = await page.evaluate(async ({ tracks, intervals, frames }) => {
    const panel = window.__tarnvelleAnalysis.loudness;
    const tl = window.__tarnvelleTimeline;
    for (let i = 0; i < frames; i++)
      await new Promise((resolve) => window.requestAnimationFrame(() => {
        // Scroll, zoom and scroll the graph rows.
        const phase = i % 80;
        // Zoomed out as far as the timeline goes (4 px per beat) and back in.
        tl.pixelsPerBeat = phase < 40 ? Math.max(4, 36 / 1.06 ** phase) : Math.min(36, 4 * 1.06 ** (phase - 40));
        tl.scrollTicks = (i * 9600) % (intervals * 192);
        panel.firstRow = i % (tracks - 2);
        tl.requestDraw();
        resolve();
      }));
    for (let i = 0; i < 5; i++) await new Promise((r) => window.requestAnimationFrame(r));
    return window.__frameClock.stop();
  }, { tracks, intervals, frames });
  // Every frame of the run: the one that changes the view and the ones that draw it.
  const work = quantiles(perFrame.slice(10));
  console.log(`loudness graphs, ${tracks} tracks x ${intervals} intervals, ${work.count} frames scrolled and zoomed`);
  console.log(`page work per frame: p50 ${work.p50.toFixed(2)} ms, p95 ${work.p95.toFixed(2)} ms, max ${work.max.toFixed(2)} ms (goal: p95 <= ${frameGoalMs} ms: ${work.p95 <= frameGoalMs ? "met" : "NOT met"})`);

  // Answers fulfilled by the test browser's interception travel base64-encoded
  // over its debugging pipe: far slower than the application's resource
  // provider, and a 10-minute 24-bit render (173 MB) is more than the pipe
  // carries. The fetch and reduce run on a shorter render; the reduction
  // of the full 10 minutes is timed on the same bytes built in the page.
  const path = "/tmp/Tarnvelle Pro/Renders/tarnvelle_bounce_mix_bench.wav";
  engine.wavs.set(path, wav(fetchedSeconds, renderBits));
  const times = await page.evaluate(async (path) => {
    const url = new URL("tarnvelle/localaudio/" + encodeURIComponent(path), document.baseURI).toString();
    const t0 = performance.now();
    const bytes = await (await fetch(url)).arrayBuffer();
    const t1 = performance.now();
    const peaks = window.__tarnvelleAnalysis.wavPeaks(bytes, 1200);
    const t2 = performance.now();
    return { fetchMs: t1 - t0, reduceMs: t2 - t1, bytes: bytes.byteLength, max: peaks ? Math.max(...peaks.maxes) : -1 };
  }, path);
  const ratio = times.reduceMs / times.fetchMs;
  console.log(`render peaks, ${fetchedSeconds} s 48 kHz stereo ${renderBits}-bit (${(times.bytes / 1e6).toFixed(1)} MB): fetch ${times.fetchMs.toFixed(0)} ms, reduce to 1200 columns ${times.reduceMs.toFixed(0)} ms, ratio ${ratio.toFixed(2)} (goal: <= 2: ${ratio <= 2 ? "met" : "NOT met"}; peak ${times.max.toFixed(3)})`);
  const fullMs = await page.evaluate(({ seconds }) => {
    const frames = seconds * 48000;
    const buffer = new ArrayBuffer(44 + frames * 6);
    const v = new DataView(buffer);
    const text = (at, s) => [...s].forEach((ch, i) => v.setUint8(at + i, ch.charCodeAt(0)));
    text(0, "RIFF");
    v.setUint32(4, 36 + frames * 6, true);
    text(8, "WAVEfmt ");
    v.setUint32(16, 16, true);
    v.setUint16(20, 1, true);
    v.setUint16(22, 2, true);
    v.setUint32(24, 48000, true);
    v.setUint32(28, 48000 * 6, true);
    v.setUint16(32, 6, true);
    v.setUint16(34, 24, true);
    text(36, "data");
    v.setUint32(40, frames * 6, true);
    const bytes = new Uint8Array(buffer);
    for (let i = 44; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
    const t0 = performance.now();
    window.__tarnvelleAnalysis.wavPeaks(buffer, 1200);
    return performance.now() - t0;
  }, { seconds: renderSeconds });
  console.log(`render peaks, ${renderSeconds} s 48 kHz stereo 24-bit (${((renderSeconds * 288000) / 1e6).toFixed(1)} MB) built in the page: reduce to 1200 columns ${fullMs.toFixed(0)} ms`);
  await context.close();
} finally {
  await browser.close();
}
