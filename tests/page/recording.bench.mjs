// Benchmark (make bench, never make test), against the fake engine:
// 1. the MIDI editor page scrolled and zoomed over a 20,000-note region,
// 2. the main page while 16 tracks record with live pushes every 64 ms,
// both as page work per animation frame (every frame callback of a frame,
// plus the style and layout it forces; goal p95 <= 8 ms), and
// 3. a 1,000-note quantize from the event-operations page, sent through
// request files, until the editor window's region list shows it.
import { RecordingFakeEngine } from "./fakeRecording.mjs";
import { launchBrowser, openPage, sessionDocument, until, waitForBoot } from "./harness.mjs";
import { installFrameClock } from "./frameClock.mjs";
import { quantiles } from "./benchStats.mjs";

const goalMs = 8;
const documentWith = (tracks) => sessionDocument("Bench", tracks);

function report(label, times) {
  const { p50 = 0, p95 = 0, max = 0, count } = quantiles(times);
  console.log(`${label}: ${count} frames, page work per frame p50 ${p50.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${max.toFixed(2)} ms (goal: p95 <= ${goalMs} ms: ${p95 <= goalMs ? "met" : "NOT met"})`);
}

const notes = (count, spacing) => Array.from({ length: count }, (_, i) => ({ id: `n${i}`, pitch: 36 + ((i * 7) % 60), startTicks: i * spacing + (i % 3) * 17, durationTicks: spacing, velocity: 40 + (i % 80), channel: 0 }));

const browser = await launchBrowser();
try {
  // ---------------------------------------------------------------- 1. editor
  {
    const engine = new RecordingFakeEngine();
    const main = await openPage(browser, { engine, storedDocument: documentWith([{ id: "1002", type: "midi", name: "Keys", channelCount: 2 }]) });
    await waitForBoot(main.page, engine);
    engine.regions.push({ id: "big", trackId: "1002", start: 0, end: 20000 * 120, offset: 0, midiNotes: notes(20000, 120), midiControllers: [] });
    await engine.pushRegions();
    await main.page.waitForFunction(() => window.__tarnvelleRegions.regions().some((r) => r.id === "big"), null, { timeout: 60000 });
    await main.page.evaluate(() => window.__tarnvelleRecording.midiEditor.open("1002", "big"));
    await until(() => engine.context?.regionId === "big", 20000);
    const editor = await openPage(browser, { engine, source: "#midi-editor-window", path: "plugin-window.html?tarnvelleSurface=midi-editor&trackId=1002" });
    await editor.page.waitForFunction(() => window.__tarnvelleMidiEditor?.notes().length === 20000, null, { timeout: 60000 });
    await editor.page.evaluate(installFrameClock);
    await editor.page.evaluate(async () => {
      const roll = document.querySelector('[data-testid="piano-roll"]');
      const r = roll.getBoundingClientRect();
      for (let i = 0; i < 240; i++)
        await new Promise((resolve) =>
          requestAnimationFrame(() => {
            const zoom = i % 40 >= 30;
            roll.dispatchEvent(new WheelEvent("wheel", { clientX: r.left + 200, clientY: r.top + 100, deltaY: zoom ? (i % 2 ? -40 : 40) : 60, shiftKey: !zoom && i % 3 !== 0, ctrlKey: zoom, bubbles: true, cancelable: true }));
            void document.body.offsetHeight;
            resolve();
          }),
        );
      for (let i = 0; i < 5; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    report("MIDI editor, 20,000-note region scrolled and zoomed", (await editor.page.evaluate(() => window.__frameClock.stop())).slice(10));
    await editor.context.close();

    // ------------------------------------------------------------ 3. quantize through request files
    engine.regions = engine.regions.filter((r) => r.id !== "big");
    engine.regions.push({ id: "q", trackId: "1002", start: 0, end: 1000 * 240, offset: 0, midiNotes: notes(1000, 240), midiControllers: [] });
    await engine.pushRegions();
    await main.page.evaluate(() => window.__tarnvelleRecording.midiEditor.open("1002", "q"));
    await until(() => engine.context?.regionId === "q", 20000);
    const editor2 = await openPage(browser, { engine, source: "#midi-editor-window", path: "plugin-window.html?tarnvelleSurface=midi-editor&trackId=1002" });
    await editor2.page.waitForFunction(() => window.__tarnvelleMidiEditor?.notes().length === 1000, null, { timeout: 60000 });
    engine.openTools.set("eventOperations", {});
    const tool = await openPage(browser, { engine, source: "#midi-tool-window:eventOperations", path: "plugin-window.html?tarnvelleSurface=midi-tool&tool=eventOperations&trackId=1002" });
    await tool.page.waitForFunction(() => document.body.dataset.ready === "true");
    await tool.page.selectOption('[data-testid="op-grid"]', "960");
    const files = engine.calls.length;
    const started = Date.now();
    await tool.page.click('[data-testid="op-apply"]');
    await editor2.page.waitForFunction(() => window.__tarnvelleMidiEditor.notes().every((n) => n.startTicks % 960 === 0), null, { timeout: 60000, polling: 5 });
    const ms = Date.now() - started;
    const viaFile = engine.calls.slice(files).filter((c) => c.viaResource).map((c) => c.method);
    console.log(`1,000-note quantize from the tool page to the editor's region list: ${ms} ms (request files: ${viaFile.join(", ") || "none"})`);
    await tool.context.close();
    await editor2.context.close();
    await main.context.close();
  }

  // ---------------------------------------------------------------- 2. 16 tracks recording
  {
    const engine = new RecordingFakeEngine();
    const tracks = Array.from({ length: 16 }, (_, i) => ({ id: String(2000 + i), type: "audio", name: `In ${i + 1}`, channelCount: 1 }));
    const main = await openPage(browser, { engine, storedDocument: documentWith(tracks) });
    await waitForBoot(main.page, engine);
    for (const t of engine.tracks) {
      t.inputRouting = { type: "device", deviceId: "in:hw:0" };
      t.armed = true;
    }
    await engine.pushTrackList();
    await main.page.click('[data-testid="record"]');
    await until(() => engine.rec.recording, 20000);
    await main.page.evaluate(installFrameClock);
    for (let i = 0; i < 120; i++) {
      const next = Date.now() + 64;
      await engine.advance(64, 0.2 + (i % 10) / 20);
      const wait = next - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    }
    report("16 tracks recording, live pushes every 64 ms", (await main.page.evaluate(() => window.__frameClock.stop())).slice(5));
    await main.context.close();
  }
} finally {
  await browser.close();
}
