// Benchmark (make bench, never make test), against the fake engine:
// 0. the help opened with F1, from the key to the frame showing its topic
//    (goal: under 300 ms), first and again;
// 1. help search per keystroke: the input handler of the help's search field
//    with the style and layout it forces, typing queries letter by letter over
//    every topic (goal: p95 <= 16 ms);
// 2. a 10-minute generated-audio stream (12,000 buckets of 0.05 s arriving in
//    "liveStream" pushes of 100 ms) drawn while it grows: the page's work per
//    frame, every animation-frame callback of the frame (goal: p95 <= 8 ms).
import { ServicesFakeEngine } from "./fakeServices.mjs";
import { launchBrowser, openPage, waitForBoot } from "./harness.mjs";
import { installFrameClock } from "./frameClock.mjs";
import { quantiles } from "./benchStats.mjs";

const searchGoalMs = 16;
const helpOpenGoalMs = 300;
const frameGoalMs = 8;
const buckets = 12000;
const bucketsPerPush = 2;
// Pushes delivered per frame: 100 ms of stream per push, so 10 per frame plays the stream in at 60x.
const pushesPerFrame = 10;


const browser = await launchBrowser();
const engine = new ServicesFakeEngine();
try {
  const { page, context } = await openPage(browser, { engine });
  await waitForBoot(page, engine);
  await page.waitForFunction(() => document.body.dataset.ready === "true");

  // Help opening: F1 on a page that has not read the help yet, then again after closing it.
  const opening = [];
  for (let i = 0; i < 2; i++) {
    await page.keyboard.press("F1");
    await page.waitForFunction(() => Number.isFinite(window.__tarnvelleServices.help.openedInMs));
    opening.push(await page.evaluate(() => window.__tarnvelleServices.help.openedInMs));
    await page.evaluate(() => {
      window.__tarnvelleServices.help.close();
      window.__tarnvelleServices.help.openedInMs = NaN;
    });
  }
  console.log(`help opened with F1: first ${opening[0].toFixed(1)} ms, again ${opening[1].toFixed(1)} ms (goal: under ${helpOpenGoalMs} ms: ${opening[0] < helpOpenGoalMs ? "met" : "NOT met"})`);

  const search = await page.evaluate(async () => {
    const help = window.__tarnvelleServices.help;
    await help.open();
    const box = document.querySelector('[data-testid="help-search"]');
    const queries = ["bounce", "record audio", "mixer send level", "keyboard shortcut", "import midi file", "undo", "sign in account", "no sound output"];
    const times = [];
    for (let round = 0; round < 5; round++)
      for (const q of queries)
        for (let i = 1; i <= q.length; i++) {
          const start = performance.now();
          box.value = q.slice(0, i);
          box.dispatchEvent(new Event("input", { bubbles: true }));
          void document.body.offsetHeight;
          times.push(performance.now() - start);
        }
    help.close();
    return { times, topics: help.find("a").length };
  });
  const s = quantiles(search.times);
  console.log(`help search, ${search.topics} topics, ${s.count} keystrokes: p50 ${s.p50.toFixed(2)} ms, p95 ${s.p95.toFixed(2)} ms, max ${s.max.toFixed(2)} ms (goal: p95 <= ${searchGoalMs} ms: ${s.p95 <= searchGoalMs ? "met" : "NOT met"})`);

  engine.streams = 0;
  await page.evaluate(async () => {
    const player = window.__tarnvelleServices.stream;
    player.show();
    await player.openStream({ kind: "morwen", params: { kind: "morwen", url: "https://gen.example/stream", body: "", headers: {} } });
  });
  await page.evaluate(installFrameClock);
  const frames = await page.evaluate(async ({ buckets, bucketsPerPush, pushesPerFrame }) => {
    const perFrame = window.__frameClock.perFrame;
    const streamId = window.__tarnvelleServices.stream.id;
    const values = (from, n, scale) => Array.from({ length: n }, (_, k) => Math.round(scale * Math.sin((from + k) / 37) * 1000) / 1000);
    const measured = [];
    let from = 0;
    while (from < buckets) {
      await new Promise((resolve) =>
        window.requestAnimationFrame((ts) => {
          const start = performance.now();
          for (let p = 0; p < pushesPerFrame && from < buckets; p++, from += bucketsPerPush) {
            const hi = values(from, bucketsPerPush, 0.9).map(Math.abs);
            window.__tarnvelle_push__({ event: "liveStream", data: { streamId, receivedSec: (from + bucketsPerPush) * 0.05, peaksFrom: from, bucketSec: 0.05, leftMin: hi.map((v) => -v), leftMax: hi, rightMin: hi.map((v) => -v / 2), rightMax: hi.map((v) => v / 2) } });
          }
          perFrame.set(ts, (perFrame.get(ts) ?? 0) + performance.now() - start);
          measured.push(ts);
          resolve();
        }),
      );
    }
    for (let i = 0; i < 5; i++) await new Promise((resolve) => window.requestAnimationFrame(resolve));
    window.__frameClock.stop();
    return { frames: measured.slice(5).map((ts) => perFrame.get(ts) ?? 0), drawn: window.__tarnvelleServices.stream.peaks.buckets };
  }, { buckets, bucketsPerPush, pushesPerFrame });
  const f = quantiles(frames.frames);
  console.log(`stream waveform, ${frames.drawn} buckets in ${buckets / bucketsPerPush} pushes, ${f.count} frames: p50 ${f.p50.toFixed(2)} ms, p95 ${f.p95.toFixed(2)} ms, max ${f.max.toFixed(2)} ms (goal: p95 <= ${frameGoalMs} ms: ${f.p95 <= frameGoalMs ? "met" : "NOT met"})`);
  await context.close();
} finally {
  await browser.close();
}
