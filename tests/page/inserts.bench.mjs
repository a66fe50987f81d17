// Benchmark (make bench, never make test), against the fake engine:
// - the plug-in browser with a 5,000-row catalog: the list filtered and
//   redrawn for each keystroke of a search, style and layout included, beside
//   a JSON.parse of the catalog's text (goal: p95 <= 16 ms);
// - the parameter page of an external plug-in with 2,000 parameters scrolled
//   top to bottom: the work of each scroll frame (goal: p95 <= 8 ms);
// - gain-reduction meters: 64 telemetry frames every 33 ms into a compressor
//   window, the load of 64 meters on one page (goal: frame work p95 <= 8 ms).
import { InsertsFakeEngine, externalParameters } from "./fakeInserts.mjs";
import { launchBrowser, openPage, until, waitForBoot } from "./harness.mjs";
import { installFrameClock } from "./frameClock.mjs";
import { quantiles } from "./benchStats.mjs";

const report = (what, values, goal) => {
  const q = quantiles(values);
  console.log(`${what}: ${q.count} samples, p50 ${q.p50.toFixed(2)} ms, p95 ${q.p95.toFixed(2)} ms, max ${q.max.toFixed(2)} ms (goal: p95 <= ${goal} ms: ${q.p95 <= goal ? "met" : "NOT met"})`);
};

const browser = await launchBrowser();
try {
  // ------------------------------------------------------------ catalog search
  {
    const engine = new InsertsFakeEngine();
    const makers = ["Acme Audio", "Blue Cat", "Crystal", "Delta Labs", "Echo Works", "Fjord", "Granite", "Harbor"];
    const kinds = ["Reverb", "Delay", "Compressor", "EQ", "Synth", "Chorus", "Limiter", "Saturation"];
    engine.externalCatalog = Array.from({ length: 5000 - 28 }, (_, i) => ({ type: `VST3-${i}`, pluginId: `VST3-${i}`, name: `${kinds[i % 8]} ${i} ${makers[(i >> 3) % 8].split(" ")[0]}`, manufacturer: makers[(i >> 3) % 8], category: kinds[i % 8], format: "VST3", isExternal: true, isBuiltIn: false, isInstrument: i % 8 === 4, uniqueId: String(i), pluginUniqueId: i.toString(16), filePath: `/usr/lib/vst3/P${i}.vst3` }));
    const { page, context } = await openPage(browser, { engine });
    await waitForBoot(page, engine);
    await page.getByTestId("open-plugin-browser").click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="plugin-row"]').length > 0, null, { timeout: 60000 });
    const text = JSON.stringify(engine.catalogRows());
    const result = await page.evaluate((catalogText) => {
      const b = window.__tarnvellePluginBrowser;
      const parse = [];
      for (let i = 0; i < 20; i++) {
        const t0 = performance.now();
        JSON.parse(catalogText);
        parse.push(performance.now() - t0);
      }
      const keys = [];
      const words = ["reverb acme", "comp 12", "delta", "synth 4", "echo works chorus"];
      for (let round = 0; round < 4; round++)
        for (const word of words)
          for (let n = 1; n <= word.length; n++) {
            b.search.value = word.slice(0, n);
            const t0 = performance.now();
            b.redraw();
            void document.body.offsetHeight;
            keys.push(performance.now() - t0);
          }
      return { parse, keys };
    }, text);
    report(`catalog of ${engine.catalogRows().length} rows (${(text.length / 1024).toFixed(0)} KiB): JSON.parse`, result.parse, Infinity);
    report("catalog search, filter and redraw per keystroke", result.keys, 16);
    await context.close();
  }

  // ------------------------------------------------------------ parameter page scroll
  {
    const engine = new InsertsFakeEngine();
    engine.tracks.push({ id: 1001, name: "Vox", type: "audio", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
    const insert = engine.addInsert({ trackId: "1001", pluginType: "VST3-Big", pluginName: "Big", isExternal: true, parameters: {} });
    engine.schemaParameters.set(insert.id, externalParameters(2000));
    const link = engine.windowFor(insert.id);
    const { page, context } = await openPage(browser, { engine: link, path: `plugin-window.html?tarnvelleSurface=external-plugin-chrome&insertId=${insert.id}`, viewport: { width: 900, height: 800 } });
    await page.waitForFunction(() => document.body.dataset.ready === "true");
    await page.getByTestId("chrome-parameters").click();
    await page.locator('[data-testid="schema-row"]').first().waitFor();
    // The pages are fetched once; the measured pass scrolls over pages already here.
    const list = page.getByTestId("schema-list");
    for (let y = 0; y < 62000; y += 2000) {
      await list.evaluate((el, top) => (el.scrollTop = top), y);
      await page.waitForTimeout(20);
    }
    await until(() => link.calls.filter((c) => c.method === "inserts.getParameterSchema").length >= 20, 20000);
    await list.evaluate((el) => (el.scrollTop = 0));
    await page.evaluate(installFrameClock);
    const frames = await list.evaluate(async (el) => {
      const measured = [];
      for (let y = 0; y < el.scrollHeight - el.clientHeight; y += 240)
        await new Promise((resolve) =>
          requestAnimationFrame((ts) => {
            const t0 = performance.now();
            el.scrollTop = y;
            el.dispatchEvent(new Event("scroll"));
            void document.body.offsetHeight;
            measured.push([ts, performance.now() - t0]);
            resolve();
          }),
        );
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // Each scroll's own handler plus the redraw it schedules for the next frame.
      return measured.map(([ts, own], i) => own + (measured[i + 1] ? window.__frameClock.perFrame.get(measured[i + 1][0]) ?? 0 : 0));
    });
    report("2,000-parameter page scrolled, frame work", frames.slice(5), 8);
    await context.close();
  }

  // ------------------------------------------------------------ gain-reduction meters
  {
    const engine = new InsertsFakeEngine();
    engine.tracks.push({ id: 1001, name: "Vox", type: "audio", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
    const insert = engine.addInsert({ trackId: "1001", pluginType: "COMPRESSOR" });
    const link = engine.windowFor(insert.id);
    const { page, context } = await openPage(browser, { engine: link, path: `plugin-window.html?tarnvelleSurface=builtin-plugin&insertId=${insert.id}` });
    await page.waitForFunction(() => document.body.dataset.ready === "true");
    await until(() => engine.telemetry?.insertId === insert.id);
    const sub = engine.telemetry.subscriptionId;
    const work = await page.evaluate(async ({ sub, insertId }) => {
      const push = window.__tarnvelle_push__;
      const measured = [];
      for (let tick = 0; tick < 90; tick++) {
        await new Promise((r) => setTimeout(r, 33));
        const t0 = performance.now();
        for (let m = 0; m < 64; m++) push({ event: "insertTelemetry", data: { subscriptionId: sub, insertId, timestamp: tick, gainReductionDb100: -((tick * 37 + m * 11) % 1800), levels: { inputDb100: -600 - m, outputDb100: -1200 - m } } });
        // The meters change as each frame arrives; style and layout follow once.
        void document.body.offsetHeight;
        measured.push(performance.now() - t0);
      }
      return measured;
    }, { sub, insertId: insert.id });
    report("64 gain-reduction frames every 33 ms into one window, frame work", work.slice(5), 8);
    await context.close();
  }
} finally {
  await browser.close();
}
