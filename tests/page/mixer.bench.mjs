// Benchmark (make bench, never make test): page work per frame while one
// fader of a 200-strip mixer (4 sends on every strip) is dragged, with the
// fake engine answering and pushing the track list after every change as the
// engine does. Page work per frame is the CPU time of the renderer's main
// thread in that frame, from a trace: the input handler, the animation-frame
// callbacks, style, layout, paint and commit, and the pushes and replies
// handled between frames. The goal is a 95th percentile of at most 4 ms. The
// same as wall time, and the page's animation-frame callbacks alone, are
// printed beside it. The fake engine's messages reach the page as the
// application's web view passes them, a binding and one evaluated script a
// message, without the test harness's own layer on top (its argument
// serialisation would count as page work); TARNVELLE_BENCH_BRIDGE=harness
// measures with that layer.
import { FakeEngine } from "./fakeEngine.mjs";
import { traceFrameWork } from "./frameTrace.mjs";
import { launchBrowser, openPage, until, waitForBoot } from "./harness.mjs";
import { installFrameClock } from "./frameClock.mjs";
import { loadAverage, quantiles } from "./benchStats.mjs";

const strips = 200;
const sendsPerStrip = 4;
const moves = 240;
const goalMs = 4;
const bridge = process.env.TARNVELLE_BENCH_BRIDGE === "harness" ? "harness" : "bare";

const browser = await launchBrowser();
const engine = new FakeEngine();
try {
  const { page, context } = await openPage(browser, { engine, bridge });
  await waitForBoot(page, engine);
  const buses = Array.from({ length: sendsPerStrip }, (_, i) => ({ id: 5000 + i, name: `Bus ${i + 1}`, type: "bus", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: 2 }));
  engine.tracks = [
    ...Array.from({ length: strips }, (_, i) => ({ id: 3000 + i, name: `Track ${i + 1}`, type: "audio", muted: false, soloed: false, color: null, gainDb: -6, pan: 0, channelCount: i % 2 ? 2 : 1 })),
    ...buses,
  ];
  engine.sends = engine.tracks.slice(0, strips).flatMap((t) => buses.map((b, slot) => ({ id: `s${t.id}-${slot}`, sourceTrackId: t.id, destinationTrackId: b.id, slotIndex: slot, levelDb: -12, pan: 0, channelPans: [], bypassed: false, preFader: false, followMainPan: false })));
  await engine.pushTrackList();
  await engine.pushSends();
  await page.getByTestId("view-mix").click();
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="send"]').length === n, strips * sendsPerStrip, { timeout: 60000 });
  // The output selectors fill their lists while the page is idle after the
  // mixer opens; the drag is measured once that background work is done.
  await page.waitForFunction(() => [...document.querySelectorAll('.strips [data-testid="output-select"]')].every((s) => s.options.length > 2), null, { timeout: 120000, polling: 250 });

  let result;
  const work = await traceFrameWork(context, page, "drag-frame-", async (mark) => {
  await page.evaluate(installFrameClock);
  result = await page.evaluate(async ({ moves, mark }) => {
    const perFrame = window.__frameClock.perFrame;
    const strip = document.querySelectorAll('.strips [data-testid="strip"]')[100];
    const fader = strip.querySelector('[data-testid="fader"]');
    const r = fader.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const at = (i) => r.top + 10 + ((i % 80) / 80) * (r.height - 20);
    const event = (type, i) => new PointerEvent(type, { clientX: x, clientY: at(i), button: 0, pointerId: 1, bubbles: true });
    const measured = [];
    fader.dispatchEvent(event("pointerdown", 0));
    for (let i = 1; i <= moves; i++)
      await new Promise((resolve) =>
        window.requestAnimationFrame((ts) => {
          performance.mark(mark + i);
          fader.dispatchEvent(event("pointermove", i));
          void document.body.offsetHeight; // the style and layout of this frame's changes
          measured.push(ts);
          resolve();
        }),
      );
    fader.dispatchEvent(event("pointerup", moves));
    for (let i = 0; i < 10; i++) await new Promise((resolve) => window.requestAnimationFrame(resolve));
    window.__frameClock.stop();
    // The first frames fill caches; the steady drag is what the user feels.
    return measured.slice(10).map((ts) => perFrame.get(ts) ?? 0);
  }, { moves, mark });
  });

  // The first frames fill caches, as above.
  const all = quantiles(work.cpu.slice(10));
  const wall = quantiles(work.wall.slice(10));
  const callbacks = quantiles(result);
  const gains = engine.calls.filter((c) => c.method === "tracks.setGain").length;
  const f = (x) => x.toFixed(2);
  const load = loadAverage();
  console.log(`mixer fader drag, ${strips} strips x ${sendsPerStrip} sends, ${all.count} frames, ${gains} gain calls answered, ${bridge} bridge (load average ${load})`);
  console.log(`page work per frame (main thread CPU, traced): p50 ${f(all.p50)} ms, p95 ${f(all.p95)} ms, max ${f(all.max)} ms (goal: p95 <= ${goalMs} ms: ${all.p95 <= goalMs ? "met" : "NOT met"})`);
  console.log(`  the same as wall time inside tasks (waits for a core included): p50 ${f(wall.p50)} ms, p95 ${f(wall.p95)} ms, max ${f(wall.max)} ms`);
  console.log(`  animation-frame callbacks and forced layout alone (wall): p50 ${f(callbacks.p50)} ms, p95 ${f(callbacks.p95)} ms, max ${f(callbacks.max)} ms`);
  if (work.breakdown.length) {
    console.log("  where a frame's CPU went (own time per frame, ms; TARNVELLE_BENCH_BREAKDOWN=1):");
    for (const b of work.breakdown.slice(0, 16)) console.log(`    ${b.cpuMs.toFixed(3).padStart(7)}  ${b.name} (${b.perFrame.toFixed(2)} a frame)`);
  }
  await context.close();
} finally {
  await browser.close();
}
