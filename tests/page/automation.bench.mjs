// Benchmark (make bench, never make test): automation lanes on the page
// against the fake engine.
// 1. A lane of 100,000 points shown under the timeline while the view is
//    scrolled and zoomed: page work per frame (every animation-frame callback
//    of the frame plus the style and layout it forces); goal p95 <= 8 ms.
// 2. Thinning 10,000 written points to the 0.1 dB resolution; goal <= 5 ms.
// 3. 400 lanes evaluated at the play head for one frame of following;
//    goal <= 1 ms.
import { FakeEngine } from "./fakeEngine.mjs";
import { launchBrowser, openPage, waitForBoot } from "./harness.mjs";
import { installFrameClock } from "./frameClock.mjs";
import { quantiles } from "./benchStats.mjs";

const frames = 240;
const goals = { frameMs: 8, thinMs: 5, evaluateMs: 1 };

const browser = await launchBrowser();
const engine = new FakeEngine();
try {
  const { page, context } = await openPage(browser, { engine });
  await waitForBoot(page, engine);
  await page.waitForFunction(() => document.body.dataset.ready === "true");
  engine.tracks = Array.from({ length: 100 }, (_, i) => ({ id: 3000 + i, name: `Track ${i + 1}`, type: "audio", muted: false, soloed: false, color: null, gainDb: -6, pan: 0, channelCount: 1 }));
  engine.sends = [];
  await engine.pushTrackList();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 100, null, { timeout: 60000 });

  // ------------------------------------------------------------ 1. scroll and zoom
  await page.evaluate(installFrameClock);
  const scroll = await page.evaluate(async ({ frames }) => {
    const auto = window.__tarnvelleAutomation;
    const timeline = window.__tarnvelleTimeline;
    const target = { type: "TRACK", parameterId: "volume" };
    const lane = auto.lanes.createLane("3000", target);
    // 100,000 points over 1,000 beats, a level moving like a written pass.
    lane.points = Array.from({ length: 100000 }, (_, i) => ({ position: { ticks: Math.round(i * 9.6), millis: i * 5 }, value: Math.round((-20 + 12 * Math.sin(i / 700) + 3 * Math.sin(i / 13)) * 10) / 10 }));
    auto.lanes.load([lane]);
    auto.view.toggleAll();
    await new Promise((r) => setTimeout(r, 200));
    const perFrame = window.__frameClock.perFrame;
    const measured = [];
    for (let i = 0; i < frames; i++)
      await new Promise((resolve) =>
        window.requestAnimationFrame((ts) => {
          // Scroll for a while, then zoom out to the whole lane and back in.
          if (i % 80 < 40) timeline.scrollTicks = (i % 80) * 960 * 6;
          else timeline.pixelsPerBeat = Math.max(1, Math.min(400, 36 * Math.pow(0.88, (i % 80) - 40)));
          timeline.requestDraw();
          void document.body.offsetHeight;
          measured.push(ts);
          resolve();
        }),
      );
    for (let i = 0; i < 5; i++) await new Promise((resolve) => window.requestAnimationFrame(resolve));
    window.__frameClock.stop();
    const rows = document.querySelectorAll('[data-testid="lane-canvas"]').length;
    return { rows, times: measured.slice(10).map((ts) => perFrame.get(ts) ?? 0) };
  }, { frames });

  // ------------------------------------------------------------ 2. thinning
  const thin = await page.evaluate(() => {
    const { thinPoints } = window.__tarnvelleAutomation;
    // A fader written for 10,000 frames: slow moves with hand jitter.
    let v = -12;
    const pts = Array.from({ length: 10000 }, (_, i) => {
      v += Math.sin(i / 90) * 0.08 + (Math.sin(i * 12.9898) * 43758.5453 % 1) * 0.02;
      return { position: { ticks: i * 16, millis: i * 8.33 }, value: Math.round(v * 100) / 100 };
    });
    const times = [];
    let kept = 0;
    for (let r = 0; r < 30; r++) {
      const start = performance.now();
      kept = thinPoints(pts, 0.1, { decibels: true }).length;
      times.push(performance.now() - start);
    }
    return { times: times.slice(5), kept };
  });

  // ------------------------------------------------------------ 3. following 400 lanes
  const follow = await page.evaluate(() => {
    const auto = window.__tarnvelleAutomation;
    const lanes = [];
    for (let t = 0; t < 100; t++)
      for (const [target, lo, hi] of [
        [{ type: "TRACK", parameterId: "volume" }, -30, 0],
        [{ type: "TRACK", parameterId: "pan" }, -1, 1],
        [{ type: "TRACK", parameterId: "mute", valueKind: "boolean" }, 0, 1],
        [{ type: "INSERT", insertId: `i${t}`, parameterId: "gain" }, -12, 12],
      ]) {
        const lane = auto.lanes.createLane(String(3000 + t), target);
        lane.points = Array.from({ length: 1000 }, (_, i) => ({ position: { ticks: i * 480, millis: i * 250 }, value: target.valueKind ? i % 2 : lo + ((hi - lo) * ((i * 7919) % 1000)) / 1000 }));
        lanes.push(lane);
      }
    auto.lanes.load(lanes);
    const times = [];
    for (let f = 0; f < 300; f++) {
      const start = performance.now();
      auto.follower.evaluate(1000 + f * 1600.5, true);
      times.push(performance.now() - start);
    }
    return { lanes: lanes.length, times: times.slice(20) };
  });

  const verdict = (value, goal) => `${value <= goal ? "met" : "NOT met"}`;
  const a = quantiles(scroll.times);
  console.log(`lane of 100,000 points scrolled and zoomed, ${scroll.rows} lane shown, ${scroll.times.length} frames`);
  console.log(`page work per frame: p50 ${a.p50.toFixed(2)} ms, p95 ${a.p95.toFixed(2)} ms, max ${a.max.toFixed(2)} ms (goal: p95 <= ${goals.frameMs} ms: ${verdict(a.p95, goals.frameMs)})`);
  const b = quantiles(thin.times);
  console.log(`thinning 10,000 written points to 0.1 dB: ${thin.kept} kept; p50 ${b.p50.toFixed(2)} ms, max ${b.max.toFixed(2)} ms (goal: <= ${goals.thinMs} ms: ${verdict(b.p50, goals.thinMs)})`);
  const c = quantiles(follow.times);
  console.log(`${follow.lanes} lanes evaluated at the play head: p50 ${c.p50.toFixed(3)} ms, p95 ${c.p95.toFixed(3)} ms, max ${c.max.toFixed(3)} ms (goal: <= ${goals.evaluateMs} ms: ${verdict(c.p95, goals.evaluateMs)})`);
  await context.close();
} finally {
  await browser.close();
}
