// Opens the built page in headless Chromium with the fake engine behind the
// bridge: the page's files and the engine's snapshot texts are served by
// request interception, so no server and no network are involved.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { readFile, mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { FakeEngine } from "./fakeEngine.mjs";
import { ContractChecker } from "./contractCheck.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const repo = resolve(here, "../..");
const require = createRequire(join(repo, "web", "package.json"));
const { chromium } = require("playwright-core");

export const pageDir = process.env.TARNVELLE_PAGE_DIR || join(repo, "web", "dist");
export const artefactDir = process.env.TARNVELLE_PAGE_ARTEFACTS || join(repo, "web", "test-artefacts");
export const origin = "http://localhost:4173";

// Waits are for events; a ceiling only ends a run that would hang. One factor
// from the environment (TARNVELLE_TEST_TIME_SCALE, as for the native tests)
// stretches every ceiling on a slow or busy machine.
const timeScaleSetting = Number(process.env.TARNVELLE_TEST_TIME_SCALE);
export const timeScale = Number.isFinite(timeScaleSetting) && timeScaleSetting >= 1 ? timeScaleSetting : 1;
export const scaled = (ms) => Math.ceil(ms * timeScale);

const mime = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".png": "image/png", ".svg": "image/svg+xml" };

// Flags that let Debian's chromium start on a machine without network.
const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

export async function launchBrowser() {
  const executablePath = process.env.TARNVELLE_CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(executablePath)) throw new Error(`Chromium not found at ${executablePath}`);
  return chromium.launch({ executablePath, headless: true, args: chromiumArgs });
}

// The bridge of the web view: window.__JUCE__.backend as the native layer defines it.
const backendScript = () => {
  const listeners = new Map();
  window.__JUCE__ = {
    initialisationData: { __juce__platform: ["linux"], __juce__functions: ["tarnvelleBridge"] },
    backend: {
      addEventListener(id, fn) {
        if (!listeners.has(id)) listeners.set(id, []);
        listeners.get(id).push(fn);
        return [id, fn];
      },
      removeEventListener() {},
      emitEvent(id, payload) {
        if (id !== "__juce__invoke" || payload.name !== "tarnvelleBridge") return;
        window.__tvInvoke(payload.params[0]).then((result) => {
          for (const fn of listeners.get("__juce__complete") || []) fn({ promiseId: payload.resultId, result });
        });
      },
    },
  };
};

// A session document as the page keeps it: the given tracks, then the master.
export function sessionDocument(name, tracks = [], more = {}) {
  const master = { id: "999", type: "master", name: "Master", color: "ef4444", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 };
  return { version: 1, name, tempo: 120, timeSignature: { numerator: 4, denominator: 4 }, metronomeEnabled: false, countInEnabled: false, loopEnabled: false, playheadTicks: 0, tracks: [...tracks, master], buses: [], sends: [], ...more };
}

// The session document the page last kept in its storage.
export async function storedSession(page) {
  return JSON.parse(await page.evaluate(() => localStorage.getItem("tarnvelle.session.v1")));
}

const seedPage = "__seed-storage.html";

// Every reply and push the fake engines send to a page is compared with what
// the real engine sends; in the page suites a test fails on the differences
// its fakes made (the ones made after its end count for the next, and for the
// file at its end).
export const contract = new ContractChecker();
function failOnFictions() {
  const found = contract.take();
  if (found.length) throw new Error(`The fake engine sent what the engine never sends:\n  ${found.join("\n  ")}`);
}
if (process.env.NODE_TEST_CONTEXT) {
  const { afterEach, after } = await import("node:test");
  afterEach(failOnFictions);
  after(failOnFictions);
}

// Runs `fn` with the fake's replies and pushes left unchecked: for a test that
// sends the page what the engine never sends (junk it must survive). Names in
// `engine.offContract` stay unchecked for the whole test.
export async function beyondContract(engine, fn) {
  engine.beyondContract = (engine.beyondContract ?? 0) + 1;
  try {
    return await fn();
  } finally {
    engine.beyondContract--;
  }
}

const checked = (engine, name) => !engine.beyondContract && !engine.offContract?.has(name);

// The text of a page resource the fake serves: its own routes, then its
// snapshots. Read through the fake's class, not the instance: a test may
// wrap the instance's readers to count what the page reads.
function servedText(engine, path) {
  const own = Object.getPrototypeOf(engine);
  const reader = (name) => (typeof own?.[name] === "function" ? own[name] : engine[name]);
  const served = reader("resource")?.call(engine, path);
  if (served) return served.status === undefined || served.status === 200 ? String(served.body) : undefined;
  return reader("snapshotText")?.call(engine, path);
}

function methodOf(text) {
  try {
    return JSON.parse(text).method;
  } catch {
    return undefined;
  }
}

// "bridge.dispatchResource" answers as the method its request file carries
// does: the files written through "bridge.writeRequestResource" are noted in
// `carried` (file -> method), and a dispatch answers for that method.
function carriedMethod(text, reply, carried) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    return undefined;
  }
  const params = request?.params ?? {};
  if (request?.method === "bridge.writeRequestResource") {
    try {
      const inner = JSON.parse(params.contents)?.method;
      const result = JSON.parse(reply)?.result;
      const file = result?.resourceFile ?? result?.path;
      if (typeof inner === "string" && typeof file === "string") carried.set(file, inner);
    } catch {
      // Not a request the page would dispatch.
    }
    return undefined;
  }
  return request?.method === "bridge.dispatchResource" ? carried.get(params.resourceFile) : undefined;
}

// An origin that is not "localhost" is not a secure context: the page then
// does without the browser's digest and UUID functions.
// With a `source`, the page is a secondary window of that bridge source key:
// its calls reach `engine.handle(text, source)` and its pushes come through
// `engine.windowPushes.get(source)`.
// `bridge: "bare"` passes the messages without the test harness's layer (for benchmarks).
export async function openPage(browser, { engine = new FakeEngine(), viewport = { width: 1400, height: 820 }, path = "index.html", origin: pageOrigin = origin, storedDocument, source, bridge = "harness", initScript } = {}) {
  // A document the page kept from an earlier run is in the context's storage
  // before the first request: an init script writing it can lose the race
  // with the page's own first read under load.
  const storageState = storedDocument === undefined ? undefined : { cookies: [], origins: [{ origin: pageOrigin, localStorage: [{ name: "tarnvelle.session.v1", value: JSON.stringify(storedDocument) }] }] };
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, storageState });
  // Playwright's own waits (locators, waitForFunction) get the same stretch.
  context.setDefaultTimeout(scaled(30000));
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  // With its stack: an uncaught error met once under load must be traceable from the log.
  page.on("pageerror", (e) => consoleErrors.push(e.stack || String(e)));

  const read = (path) => servedText(engine, path);
  const carried = new Map();
  const handle = async (text) => {
    const reply = await (source === undefined ? engine.handle(text) : engine.handle(text, source));
    const method = (bridge !== "bare" && carriedMethod(text, reply, carried)) || methodOf(text);
    if (bridge !== "bare" && checked(engine, methodOf(text)) && checked(engine, method)) {
      try {
        contract.reply(method, reply, read);
      } catch (e) {
        contract.violations.push(`${method}: the checker failed: ${e.message}`);
      }
    }
    return reply;
  };
  let push;
  if (bridge === "bare") {
    // A DevTools binding and one evaluated script a message, as the
    // application's web view passes messages: the harness's own layer
    // (argument serialisation, its utility world) would otherwise be counted
    // as the page's work in the benchmarks.
    const cdp = await context.newCDPSession(page);
    cdp.on("Runtime.bindingCalled", async ({ name, payload }) => {
      if (name !== "__tvBinding") return;
      const cut = payload.indexOf("\n");
      const result = await handle(payload.slice(cut + 1));
      await cdp.send("Runtime.evaluate", { expression: `window.__tvReply(${payload.slice(0, cut)}, ${JSON.stringify(result)})` }).catch(() => {});
    });
    await cdp.send("Runtime.enable");
    await cdp.send("Runtime.addBinding", { name: "__tvBinding" });
    await page.addInitScript(() => {
      const waiting = new Map();
      let next = 0;
      window.__tvReply = (n, result) => {
        const resolve = waiting.get(n);
        waiting.delete(n);
        resolve?.(result);
      };
      window.__tvInvoke = (text) =>
        new Promise((resolve) => {
          waiting.set(++next, resolve);
          window.__tvBinding(`${next}\n${text}`);
        });
    });
    push = async (event, data) => {
      if (page.isClosed()) return;
      await cdp.send("Runtime.evaluate", { expression: `window.__tarnvelle_push__ && window.__tarnvelle_push__(${JSON.stringify({ event, data })})` }).catch(() => {});
    };
  } else {
    await page.exposeFunction("__tvInvoke", handle);
    push = async (event, data) => {
      if (page.isClosed()) return;
      if (checked(engine, event)) {
        try {
          contract.push(event, data, read);
        } catch (e) {
          contract.violations.push(`push ${event}: the checker failed: ${e.message}`);
        }
      }
      await page.evaluate(([e, d]) => window.__tarnvelle_push__ && window.__tarnvelle_push__({ event: e, data: d }), [event, data]).catch(() => {});
    };
  }
  if (source === undefined) engine.push = push;
  else (engine.windowPushes ??= new Map()).set(source, push);
  await page.addInitScript(backendScript);
  // A test's own watch on the page from its first moment.
  if (initScript) await page.addInitScript(initScript);

  await page.route(`${pageOrigin}/**`, async (route) => {
    const url = new URL(route.request().url());
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    if (rel === seedPage) return route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title></title>" });
    const served = engine.resource?.(rel);
    if (served) return route.fulfill(served);
    if (rel.startsWith("tarnvelle/bridge-snapshots/")) {
      const text = engine.snapshotText(rel);
      return text === undefined ? route.fulfill({ status: 404, body: "" }) : route.fulfill({ status: 200, contentType: "application/json", body: text });
    }
    const file = normalize(join(pageDir, rel));
    if (!file.startsWith(pageDir) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: mime[extname(file)] || "application/octet-stream", body: await readFile(file) });
  });

  if (storedDocument !== undefined) {
    // The context's storage reaches a new renderer asynchronously, and a large
    // document can still be in flight when the page reads it. A blank page of
    // the same origin waits for it (and writes it itself if it never comes), so
    // the page's first read in this tab finds it.
    const text = JSON.stringify(storedDocument);
    await page.goto(`${pageOrigin}/${seedPage}`);
    const arrived = await page
      .waitForFunction((length) => (localStorage.getItem("tarnvelle.session.v1") ?? "").length === length, text.length, { timeout: scaled(10000) })
      .then(() => true, () => false);
    if (!arrived) await page.evaluate((t) => localStorage.setItem("tarnvelle.session.v1", t), text);
  }
  await page.goto(`${pageOrigin}/${path}`);
  return { page, context, engine, consoleErrors };
}

// The page finished opening its session: the fake engine saw the last start-up call.
export async function waitForBoot(page, engine, mark = 0) {
  await page.waitForFunction(() => document.getElementById("status")?.textContent === "Connected.");
  // Opening a large kept document can take many seconds on a loaded machine;
  // the bound only ends a run that never boots.
  await until(() => engine.calls.slice(mark).some((c) => c.method === "app.requestWindowChromeState"), 60000);
}

export async function until(predicate, timeoutMs = 20000) {
  const start = Date.now();
  timeoutMs = scaled(timeoutMs);
  for (;;) {
    const met = predicate();
    // A promise is always truthy: such a condition would wait for nothing.
    if (typeof met?.then === "function") throw new Error("until takes a plain condition; use eventually for one that awaits");
    if (met) return;
    if (Date.now() - start > timeoutMs) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A box read again while a redraw has the element replaced or not yet laid out
// (a page opened a moment ago on a busy machine takes its time).
export async function boxOf(locator, timeoutMs = 20000) {
  const start = Date.now();
  timeoutMs = scaled(timeoutMs);
  for (;;) {
    const b = await locator.boundingBox().catch(() => null);
    if (b) return b;
    if (Date.now() - start > timeoutMs) throw new Error("no box for " + locator);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function screenshot(page, name) {
  await mkdir(artefactDir, { recursive: true });
  const file = join(artefactDir, name);
  await page.screenshot({ path: file });
  return file;
}

// The calls made since a mark, without the ones the page makes on its own schedule.
export function callsSince(engine, mark) {
  return engine.calls.slice(mark).map((c) => ({ method: c.method, params: c.params }));
}

// Waits for an asynchronous condition; a condition that throws counts as not met.
export async function eventually(predicate, timeoutMs = 20000) {
  const start = Date.now();
  timeoutMs = scaled(timeoutMs);
  for (;;) {
    if (await Promise.resolve().then(predicate).catch(() => false)) return;
    if (Date.now() - start > timeoutMs) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 30));
  }
}

// Opens the page, waits until it has started, runs the test body with what
// `prepare` adds, and fails on console errors the test did not expect.
export async function withOpenedPage(browser, openOptions, fn, { expectedConsole = [], prepare } = {}) {
  const opened = await openPage(browser, openOptions);
  try {
    await waitForBoot(opened.page, opened.engine);
    await opened.page.waitForFunction(() => document.body.dataset.ready === "true");
    const extra = prepare ? await prepare(opened) : {};
    await fn({ ...opened, ...extra });
    const unexpected = opened.consoleErrors.filter((text) => !expectedConsole.some((re) => re.test(text)));
    assert.deepEqual(unexpected, [], "the page logged errors");
  } finally {
    await opened.context.close();
  }
}
