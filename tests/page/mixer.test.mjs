// The page's mixer routing and the stage-one calls around it, against the
// fake engine: buses, sends, output routes, the pan law, meters, moves of
// several strips, the shell's calls, large session writes and a cancelled open.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { FakeEngine } from "./fakeEngine.mjs";
import { beyondContract, boxOf, callsSince, eventually, launchBrowser, openPage, scaled, screenshot, storedSession, until, waitForBoot } from "./harness.mjs";

const webSource = fileURLToPath(new URL("../../web/src", import.meta.url));

// The methods of the page's first stage, as the bridge vocabulary lists them.
const stageOneMethods = {
  app: ["toggleFullscreen", "beginWindowDrag", "beginWindowResize", "minimizeWindow", "maximizeWindow", "enterDaw", "frontendReady", "setSplashStatus", "enterPicker", "requestWindowChromeState", "getResourceProviderRoot", "getPlatformInfo", "closeWindow", "confirmQuit", "cancelQuit", "shutdownUiReady", "log", "setNativeBackground", "setMenuModel", "setDocumentEdited"],
  buses: ["getAll", "create", "delete", "rename"],
  devices: ["recoveryUiReady", "getReadiness", "prepareSessionAudio"],
  engine: ["beginBulkEdit", "endBulkEdit", "getEditGeneration"],
  fs: ["getAppSupportDir", "ensureDir", "writeFileAtomic", "beginAtomicWrite", "appendAtomicWriteChunk", "commitAtomicWrite", "abortAtomicWrite"],
  metering: ["getLevels", "setPreFader"],
  mix: ["setPanDepth"],
  sends: ["getAll", "create", "delete", "setLevel", "setBypass", "setPan", "setChannelPans", "setPreFader", "setFollowMainPan", "move", "transfer"],
  session: ["hydrate", "cancelHydrate", "hydrateProgressPainted", "hydrateFinalize", "reset", "prepareReplacement"],
  tracks: ["getAll", "create", "delete", "setName", "setMute", "setSolo", "setSoloSafe", "setPanLink", "setGain", "setPan", "setColor", "setRealTimeProperties", "reorder", "reorderBatch", "getById", "setOutputRouting"],
  transport: ["getState", "play", "pause", "stop", "seek", "setTempo", "setTimeSignature", "setLoop", "setSelectionRange", "setLoopEnabled", "clearLoop", "setMetronome"],
  "": ["getCapabilities"],
};

function sourcesOf(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourcesOf(path);
    return /\.ts$/.test(name) ? [readFileSync(path, "utf8")] : [];
  });
}

describe("the page's first-stage methods", () => {
  it("are each called somewhere in the page's source", () => {
    const names = Object.entries(stageOneMethods).flatMap(([domain, verbs]) => verbs.map((v) => (domain ? `${domain}.${v}` : v)));
    assert.equal(names.length, 86, "the vocabulary's table");
    const text = sourcesOf(webSource).join("\n");
    const missing = names.filter((m) => !text.includes(`"${m}"`));
    assert.deepEqual(missing, [], "methods the page never calls");
  });
});

// A module of the page's source, bundled for node (no browser needed).
async function pageModule(path) {
  const esbuild = createRequire(join(webSource, "..", "package.json"))("esbuild");
  const built = await esbuild.build({ entryPoints: [join(webSource, path)], bundle: true, write: false, format: "esm", platform: "neutral", logLevel: "silent" });
  return import("data:text/javascript;base64," + Buffer.from(built.outputFiles[0].text).toString("base64"));
}

describe("the session document during a drag", () => {
  it("keeps the entries of unchanged tracks and equals the document made afresh after every change", async () => {
    const { withTracks, newSessionDocument } = await pageModule("session/document.ts");
    const track = (id, more = {}) => ({ id, name: `Track ${id}`, type: "audio", isMuted: false, isSoloed: false, isArmed: false, color: null, faderGain: -6, pan: 0, channelCount: 2, isBus: false, isSoloSafe: false, panLink: false, panInverse: false, channelPans: [], outputRouting: null, outputDestinationTrackId: null, realTimeProperties: null, automationMode: "read", automationTrim: false, automationLanes: [], inputMonitor: false, inputRouting: null, inputUsing: "", recordEnableRefusal: "", ...more });
    const master = track("999", { type: "master", name: "Master" });
    // Each step changes some tracks as the store does: new objects for those, the same objects for the rest.
    const change = (list, id, more) => list.map((t) => (t.id === id ? { ...t, ...more } : t));
    let list = [track("1"), track("2"), track("3"), track("b1", { type: "bus", isBus: true, name: "Bus" }), master];
    const steps = [
      (l) => change(l, "2", { faderGain: -3.5 }),
      (l) => change(l, "2", { faderGain: -3.4 }),
      (l) => change(l, "1", { name: "Lead", color: "ff0000" }),
      (l) => change(l, "3", { isSoloSafe: true, outputRouting: { type: "bus", targetId: "b1" }, realTimeProperties: { narrow: true } }),
      (l) => change(l, "3", { isSoloSafe: false, panLink: true }),
      (l) => change(l, "3", { panLink: false, panInverse: false, outputRouting: null, realTimeProperties: null }),
      (l) => [l[2], l[0], l[1], ...l.slice(3)], // reordered, objects kept
      (l) => [...l.slice(0, 3), track("4"), ...l.slice(3)],
      (l) => l.filter((t) => t.id !== "1"),
      (l) => change(l, "b1", { faderGain: 2 }),
      (l) => l.map((t) => ({ ...t })), // a whole new list read from a push, every value equal
      (l) => change(l, "4", { faderGain: -100, isMuted: true }),
    ];
    let kept = newSessionDocument();
    let fresh = newSessionDocument();
    for (const [i, step] of steps.entries()) {
      const before = list;
      list = step(list);
      // The page's own keys on an entry (lanes, view) replace the entry, as page parts do.
      if (i === 4) {
        const tag = (doc) => ({ ...doc, tracks: doc.tracks.map((e) => (e.id === "2" ? { ...e, automationLanes: [{ target: "volume" }] } : e)) });
        kept = tag(kept);
        fresh = tag(fresh);
      }
      const previous = kept;
      kept = withTracks(kept, list);
      // The full path: every entry made again, as from a document read from a file.
      fresh = withTracks(JSON.parse(JSON.stringify(fresh)), list);
      assert.equal(JSON.stringify(kept), JSON.stringify(fresh), `after step ${i}`);
      for (const e of kept.tracks) {
        const t = list.find((x) => x.id === e.id);
        const retagged = i === 4 && e.id === "2";
        if (i > 0 && before.includes(t) && !retagged) assert.ok(previous.tracks.includes(e), `step ${i}: the entry of unchanged track ${e.id} was made again`);
      }
    }
  });
});

describe("a pushed list taken into the store", () => {
  it("keeps exactly the held elements that a full comparison of every pair by id keeps", async () => {
    const { reuseEqual, sameValue } = await pageModule("state/store.ts");
    // The full path: every pushed element looked up by id and compared whole.
    const reference = (held, next) => {
      const byId = new Map(held.map((t) => [t.id, t]));
      let same = held.length === next.length;
      const out = next.map((t, i) => {
        const old = byId.get(t.id);
        const kept = old && sameValue(old, t) ? old : t;
        if (kept !== held[i]) same = false;
        return kept;
      });
      return same ? held : out;
    };
    const track = (id, more = {}) => ({ id, name: `Track ${id}`, faderGain: -6, channelPans: [], outputRouting: null, realTimeProperties: null, automationLanes: [], ...more });
    const held = [track("1"), track("2", { outputRouting: { type: "bus", targetId: "b" } }), track("3", { automationLanes: [{ target: "volume", points: [[0, 1]] }] }), track("999", { type: "master" })];
    const copy = (l) => JSON.parse(JSON.stringify(l));
    const edit = (l, id, more) => copy(l).map((t) => (t.id === id ? { ...t, ...more } : t));
    const cases = {
      "every value equal": copy(held),
      "one gain": edit(held, "2", { faderGain: -5.9 }),
      "a nested route": edit(held, "2", { outputRouting: { type: "bus", targetId: "c" } }),
      "a route set where there was none": edit(held, "1", { outputRouting: { type: "bus", targetId: "b" } }),
      "a lane's point": edit(held, "3", { automationLanes: [{ target: "volume", points: [[0, 0.5]] }] }),
      "a list value longer": edit(held, "1", { channelPans: [0] }),
      "a field more": edit(held, "1", { isArmed: false }),
      "a field fewer": copy(held).map(({ realTimeProperties, ...t }) => (t.id === "3" ? t : { ...t, realTimeProperties })),
      "a field renamed": copy(held).map(({ faderGain, ...t }) => (t.id === "1" ? { ...t, gain: faderGain } : { ...t, faderGain })),
      "reordered": [held[2], held[0], held[1], held[3]].map((t) => ({ ...t })),
      "one inserted": copy([held[0], track("4"), ...held.slice(1)]),
      "one removed": copy([held[0], ...held.slice(2)]),
      "the same objects": held,
      "empty": [],
    };
    for (const [name, next] of Object.entries(cases)) {
      const got = reuseEqual(held, next);
      const want = reference(held, next);
      assert.equal(got === held, want === held, `${name}: the held list kept`);
      assert.deepEqual(got, want, name);
      got.forEach((t, i) => assert.equal(t, want[i], `${name}: element ${i} is the same object`));
    }
  });
});

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withPage(fn, options = {}) {
  const opened = await openPage(browser, options);
  try {
    await waitForBoot(opened.page, opened.engine);
    await fn(opened);
    const expected = options.expectedConsole ?? [];
    assert.deepEqual(opened.consoleErrors.filter((t) => !expected.some((re) => re.test(t))), [], "the page logged errors");
  } finally {
    await opened.context.close();
  }
}

const methods = (calls) => calls.map((c) => c.method);
const strip = (page, trackId) => page.locator(`[data-testid="strip"][data-track-id="${trackId}"]`);
const gainCallsOf = (engine) => engine.calls.filter((c) => c.method === "tracks.setGain").length;

// The snapshots among `paths` that the page reads, in the order it reads them.
function snapshotsRead(engine, paths) {
  const read = [];
  const snapshotText = engine.snapshotText.bind(engine);
  engine.snapshotText = (path) => {
    if (paths.has(path)) read.push(path);
    return snapshotText(path);
  };
  return read;
}
// The largest difference of any colour channel between two screenshots of the same size.
const largestDifference = (page, a, b) =>
  page.evaluate(
    async ([a, b]) => {
      const pixels = async (src) => {
        const img = new Image();
        img.src = "data:image/png;base64," + src;
        await img.decode();
        const c = document.createElement("canvas");
        c.width = img.width;
        c.height = img.height;
        const ctx = c.getContext("2d");
        ctx.drawImage(img, 0, 0);
        return ctx.getImageData(0, 0, c.width, c.height).data;
      };
      const [x, y] = [await pixels(a), await pixels(b)];
      if (x.length !== y.length) return 255;
      let most = 0;
      for (let i = 0; i < x.length; i++) most = Math.max(most, Math.abs(x[i] - y[i]));
      return most;
    },
    [a.toString("base64"), b.toString("base64")],
  );
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
// A screenshot of a view once two in a row are alike: on a busy machine a
// decoded picture or a late answer may still change it a frame later.
async function settledShot(page, locator) {
  let shot = await locator.screenshot();
  for (let i = 0; i < 20; i++) {
    await frames(page);
    const next = await locator.screenshot();
    if (next.equals(shot)) return next;
    shot = next;
  }
  return shot;
}

// One at a time, each shown before the next is added: the page asks for a
// new track at the end of the tracks it knows, so a click before it knows the
// last one would put the new track before it (and the names out of order).
async function addTracks(page, engine, count) {
  for (let i = 1; i <= count; i++) {
    await page.getByTestId("add-audio-track").click();
    await until(() => engine.tracks.length === i);
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="track-row"]').length === n, i);
  }
  return engine.tracks.map((t) => String(t.id));
}

async function addBus(page, engine, name) {
  await page.getByTestId("bus-name").fill(name);
  await page.getByTestId("add-bus").click();
  await until(() => engine.tracks.some((t) => t.type === "bus" && t.name === name));
  const id = String(engine.tracks.find((t) => t.name === name).id);
  await page.waitForSelector(`[data-testid="strip"][data-track-id="${id}"]`);
  return id;
}

async function addSend(page, engine, trackId, busId) {
  const before = engine.sends.length;
  await strip(page, trackId).getByTestId("add-send").selectOption(busId);
  await until(() => engine.sends.length === before + 1);
  const send = engine.sends[engine.sends.length - 1];
  await page.waitForSelector(`[data-testid="send"][data-send-id="${send.id}"]`);
  return send.id;
}

async function typeLevel(page, sendId, text) {
  const input = page.locator(`[data-send-id="${sendId}"] [data-testid="send-level"]`);
  await input.fill(text);
  await input.press("Enter");
}

describe("a mix with a bus, sends and routes", () => {
  it("is built from the mixer, survives a reload in the same calls, and a refused route changes nothing", async () => {
    const engine = new FakeEngine();
    await withPage(async ({ page }) => {
      const [t1, t2, t3] = await addTracks(page, engine, 3);
      await page.getByTestId("view-mix").click();
      let mark = engine.calls.length;
      const reverb = await addBus(page, engine, "Reverb");
      const send1 = await addSend(page, engine, t1, reverb);
      await typeLevel(page, send1, "-12");
      const send2 = await addSend(page, engine, t2, reverb);
      await typeLevel(page, send2, "-12 dB");
      await until(() => engine.sends.every((s) => s.levelDb === -12));
      const pan = await boxOf(page.locator(`[data-send-id="${send1}"] [data-testid="send-pan"]`));
      await page.mouse.click(pan.x + 1, pan.y + pan.height / 2);
      await until(() => engine.sends[0].pan < -0.9);
      await strip(page, t3).getByTestId("output-select").selectOption(`bus:${reverb}`);
      await until(() => engine.find(t3).outputRouting);
      await page.getByTestId("pan-law").selectOption("-4.5");
      await until(() => engine.panDepth === -4.5);
      const built = callsSince(engine, mark);
      assert.deepEqual(methods(built), ["buses.create", "sends.create", "sends.setLevel", "sends.create", "sends.setLevel", "sends.setPan", "tracks.setOutputRouting", "mix.setPanDepth"]);
      assert.deepEqual(built[0].params, { name: "Reverb" });
      assert.deepEqual(built[1].params, { sourceTrackId: t1, destinationTrackId: reverb, slotIndex: 0, levelDb: 0, preFader: false });
      assert.deepEqual(built[2].params, { sendId: send1, levelDb: -12 });
      assert.deepEqual(built[6].params, { trackId: t3, routing: { type: "bus", targetId: reverb } });
      assert.deepEqual(built[7].params, { depthDb: -4.5 });
      await page.waitForFunction(() => document.querySelector('[data-testid="pan-law"]').value === "-4.5");
      await screenshot(page, "mixer-routing.png");

      // A route that would feed back (the bus into the track that feeds it) is refused beside the selector.
      await page.waitForFunction(() => JSON.parse(localStorage.getItem("tarnvelle.session.v1") || "{}").panDepthDb === -4.5);
      const keptBefore = await storedSession(page);
      mark = engine.calls.length;
      await strip(page, reverb).getByTestId("output-select").selectOption(`track:${t3}`);
      const error = strip(page, reverb).locator('[data-testid="output"] [data-testid="control-error"], .output [data-testid="control-error"]');
      await error.waitFor();
      assert.equal(await error.textContent(), "Reverb's output can't go to Track 3: Track 3 already feeds Reverb, so the audio would feed back on itself. Remove that route, or choose another output.");
      await eventually(async () => (await strip(page, reverb).getByTestId("output-select").inputValue()) === "master"); // the engine's route again
      assert.deepEqual(methods(callsSince(engine, mark)), ["tracks.setOutputRouting", "tracks.getById"]);
      assert.equal(engine.find(reverb).outputRouting ?? null, null);
      await page.waitForTimeout(500);
      assert.deepEqual(await storedSession(page), keptBefore, "the refusal left the document as it was");

      // Reload: the page reopens the kept document; the same mix comes back through the same calls.
      mark = engine.calls.length;
      await page.reload();
      await waitForBoot(page, engine, mark);
      const reopened = callsSince(engine, mark);
      const flow = methods(reopened).filter((m) => /^(session\.hydrate|sends\.|mix\.|tracks\.setOutputRouting)/.test(m));
      assert.deepEqual(flow, ["session.hydrate", "sends.create", "sends.create", "mix.setPanDepth", "session.hydrateFinalize", "session.hydrateFinalize"]);
      const doc = reopened.find((c) => c.method === "session.hydrate").params;
      assert.deepEqual(doc.buses.map((b) => [b.id, b.name]), [[reverb, "Reverb"]]);
      assert.deepEqual(doc.tracks.find((t) => t.id === t3).outputRouting, { type: "bus", targetId: reverb });
      const restored = reopened.filter((c) => c.method === "sends.create").map((c) => c.params);
      assert.deepEqual(restored.map((p) => [p.sendId, p.sourceTrackId, p.destinationTrackId, p.levelDb, p.preFader]), [[send1, t1, reverb, -12, false], [send2, t2, reverb, -12, false]]);
      assert.ok(restored[0].pan < -0.9 && restored[1].pan === 0);
      await page.getByTestId("view-mix").click();
      await page.waitForSelector(`[data-send-id="${send1}"]`);
      assert.equal(await page.locator(`[data-send-id="${send1}"] [data-testid="send-level"]`).inputValue(), "-12.0");
      assert.equal(await page.locator(`[data-send-id="${send2}"] [data-testid="send-prefader"]`).getAttribute("aria-pressed"), "false");
      assert.equal(await strip(page, t3).getByTestId("output-select").inputValue(), `bus:${reverb}`);
      assert.equal(await page.getByTestId("pan-law").inputValue(), "-4.5");
    }, { engine, expectedConsole: [] });
  });

  it("asks before deleting a bus that tracks feed and names the routes that change", async () => {
    await withPage(async ({ page, engine }) => {
      const [t1, t2, t3] = await addTracks(page, engine, 3);
      await page.getByTestId("view-mix").click();
      const bus = await addBus(page, engine, "Drums");
      await addSend(page, engine, t1, bus);
      await addSend(page, engine, t2, bus);
      await strip(page, t3).getByTestId("output-select").selectOption(`bus:${bus}`);
      await until(() => engine.find(t3).outputRouting);
      const mark = engine.calls.length;
      // The page takes the engine's answers (the route, the second send's place in the list)
      // a moment after the engine holds them; until then the dialog names what the page has
      // so far. Cancelling sends nothing. Each try opens and closes the dialog, which
      // can take seconds under a full parallel run; the last one read is told if none matches.
      const expected = ["Track 3's output goes back to the Master.", "The sends from Track 1, Track 2 to Drums are removed."];
      let routes = [];
      await eventually(async () => {
        await strip(page, bus).getByTestId("delete-bus").click();
        await page.waitForSelector('[data-testid="bus-delete-dialog"]');
        routes = await page.locator('[data-testid="bus-delete-routes"] li').allTextContents();
        if (JSON.stringify(routes) === JSON.stringify(expected)) return true;
        await page.getByTestId("bus-delete-cancel").click();
        return false;
      }, 45000).catch(() => {});
      assert.deepEqual(routes, expected);
      await page.getByTestId("bus-delete-cancel").click();
      assert.deepEqual(callsSince(engine, mark), [], "cancelled: nothing sent");
      await strip(page, bus).getByTestId("delete-bus").click();
      await page.getByTestId("bus-delete-confirm").click();
      await page.waitForSelector(`[data-testid="strip"][data-track-id="${bus}"]`, { state: "detached" });
      assert.deepEqual(callsSince(engine, mark), [{ method: "buses.delete", params: { trackId: bus } }]);
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="send"]').length === 0);
      // The track list with the route gone may come after the send list.
      await eventually(async () => (await strip(page, t3).getByTestId("output-select").inputValue()) === "master");
    });
  });
});

describe("send sections", () => {
  it("follow the send list, switch pre/post, bypass and pan following, reorder and move sends, and restore a refused value", async () => {
    await withPage(async ({ page, engine }) => {
      const [t1, t2] = await addTracks(page, engine, 2);
      await page.getByTestId("view-mix").click();
      const a = await addBus(page, engine, "A");
      const b = await addBus(page, engine, "B");
      const sa = await addSend(page, engine, t1, a);
      const sb = await addSend(page, engine, t1, b);
      let mark = engine.calls.length;
      const row = (id) => page.locator(`[data-send-id="${id}"]`);
      await row(sa).getByTestId("send-prefader").click();
      await row(sa).getByTestId("send-bypass").click();
      await row(sa).getByTestId("send-follow").click();
      await until(() => engine.calls.length >= mark + 3);
      assert.deepEqual(callsSince(engine, mark), [
        { method: "sends.setPreFader", params: { sendId: sa, preFader: true } },
        { method: "sends.setBypass", params: { sendId: sa, bypassed: true } },
        { method: "sends.setFollowMainPan", params: { sendId: sa, followMainPan: true } },
      ]);
      await page.waitForFunction((id) => document.querySelector(`[data-send-id="${id}"] [data-testid="send-follow"]`).getAttribute("aria-pressed") === "true", sa);

      // Drag the second send above the first: a move within the strip.
      mark = engine.calls.length;
      const drag = async (from, to) => {
        const f = await boxOf(from);
        const t = await boxOf(to);
        await page.mouse.move(f.x + f.width / 2, f.y + f.height / 2);
        await page.mouse.down();
        await page.mouse.move(t.x + t.width / 2, t.y + t.height / 2, { steps: 6 });
        await page.mouse.up();
      };
      await drag(row(sb).getByTestId("send-grip"), row(sa).getByTestId("send-destination"));
      await until(() => engine.calls.length > mark);
      assert.deepEqual(callsSince(engine, mark), [{ method: "sends.move", params: { sendId: sb, newSlotIndex: 0 } }]);
      await page.waitForFunction((ids) => [...document.querySelectorAll('[data-testid="strip"]')][0].querySelector('[data-testid="send"]').dataset.sendId === ids, sb);

      // Drag it onto the second track's strip: a transfer.
      mark = engine.calls.length;
      await drag(row(sb).getByTestId("send-grip"), strip(page, t2).getByTestId("fader"));
      await until(() => engine.calls.length > mark);
      assert.deepEqual(callsSince(engine, mark), [{ method: "sends.transfer", params: { sendId: sb, newSourceTrackId: t2, newSlotIndex: 0 } }]);
      await page.waitForFunction((id) => document.querySelector(`[data-testid="strip"]:nth-child(2) [data-send-id="${id}"]`) !== null, sb);

      // A refused level: the sentence beside the send, the value as before.
      engine.failing.set("sends.setLevel", { error: { code: "NOT_FOUND", message: "Send not found" } });
      await typeLevel(page, sa, "-20");
      await row(sa).getByTestId("control-error").waitFor();
      assert.equal(await row(sa).getByTestId("control-error").textContent(), "Send not found.");
      await eventually(async () => (await row(sa).getByTestId("send-level").inputValue()) === "0.0"); // the value as before
      // An unreadable value is refused by the page itself.
      mark = engine.calls.length;
      await typeLevel(page, sb, "loud");
      await row(sb).getByTestId("control-error").waitFor();
      assert.deepEqual(callsSince(engine, mark), []);

      // Pushes of unexpected shape leave the sections as they are; a good push replaces them.
      for (const data of [{ not: "a list" }, [{ id: 5 }], [null], "sends"]) await beyondContract(engine, () => engine.push("sendList", data));
      await frames(page);
      assert.equal(await page.locator('[data-testid="send"]').count(), 2);
      engine.sends = engine.sends.filter((s) => s.id !== sa);
      await engine.pushSends();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="send"]').length === 1);

      mark = engine.calls.length;
      await row(sb).getByTestId("send-delete").click();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="send"]').length === 0);
      assert.deepEqual(callsSince(engine, mark), [{ method: "sends.delete", params: { sendId: sb } }]);
    });
  });
});

describe("several strips", () => {
  it("move their faders together inside one bulk edit and move to a new place together", async () => {
    await withPage(async ({ page, engine }) => {
      const [t1, t2, t3] = await addTracks(page, engine, 3);
      await page.getByTestId("view-mix").click();
      await strip(page, t1).getByTestId("strip-name").click();
      await strip(page, t2).getByTestId("strip-name").click({ modifiers: ["Control"] });
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="strip"].selected').length === 2);
      let mark = engine.calls.length;
      const fader = await boxOf(strip(page, t1).getByTestId("fader"));
      const at = (db) => fader.y + fader.height * Math.sqrt((6 - db) / 66);
      await page.mouse.move(fader.x + fader.width / 2, at(0));
      await page.mouse.down();
      await page.mouse.move(fader.x + fader.width / 2, at(-6), { steps: 3 });
      await page.mouse.up();
      await until(() => callsSince(engine, mark).some((c) => c.method === "engine.endBulkEdit"));
      await until(() => engine.find(t1).gainDb === engine.find(t2).gainDb && engine.find(t1).gainDb < -5);
      const calls = callsSince(engine, mark);
      assert.equal(calls[0].method, "engine.beginBulkEdit");
      assert.equal(calls.at(-1).method, "engine.endBulkEdit");
      assert.deepEqual([...new Set(calls.filter((c) => c.method === "tracks.setGain").map((c) => c.params.trackId))].sort(), [t1, t2].sort());
      assert.equal(engine.find(t3).gainDb, 0, "an unselected strip stays");

      // Drag the two selected strips behind the third.
      mark = engine.calls.length;
      const name = await boxOf(strip(page, t2).getByTestId("strip-name"));
      const target = await boxOf(strip(page, t3).getByTestId("fader"));
      await page.mouse.move(name.x + name.width / 2, name.y + name.height / 2);
      await page.mouse.down();
      await page.mouse.move(target.x + target.width / 2, target.y + 20, { steps: 6 });
      await page.mouse.up();
      await until(() => engine.calls.length > mark);
      assert.deepEqual(callsSince(engine, mark), [{ method: "tracks.reorderBatch", params: { trackIds: [t3, t1, t2] } }]);
      await page.waitForFunction((ids) => [...document.querySelectorAll(".strips [data-testid=strip]")].map((e) => e.dataset.trackId).join() === ids, [t3, t1, t2].join());
    });
  });
});

describe("strip, meter and mix settings", () => {
  it("reach the engine: solo-safe, pan link, meter tap, levels before the first frame; a refused pan law keeps the old one", async () => {
    await withPage(async ({ page, engine }) => {
      engine.tracks.push({ id: 51, name: "Pad", type: "audio", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: 2 });
      await engine.pushTrackList();
      engine.levels = [{ trackId: 51, peakL: 0.9, peakR: 0.9, rmsL: 0.5, rmsR: 0.5, audible: true }];
      await page.getByTestId("view-mix").click();
      await until(() => engine.background.some((c) => c.method === "metering.getLevels"));
      await page.waitForFunction(() => {
        const c = document.querySelector('[data-track-id="51"] .strip-meter');
        return c && c.getContext("2d").getImageData(2, 40, 1, 1).data[1] > 120;
      });
      let mark = engine.calls.length;
      await strip(page, "51").getByTestId("solo-safe").click();
      await strip(page, "51").getByTestId("pan-link").click();
      await page.getByTestId("meter-prefader").click();
      await until(() => engine.calls.length >= mark + 3);
      assert.deepEqual(callsSince(engine, mark), [
        { method: "tracks.setSoloSafe", params: { trackId: "51", soloSafe: true } },
        { method: "tracks.setPanLink", params: { trackId: "51", link: true, inverse: false } },
        { method: "metering.setPreFader", params: { enabled: true } },
      ]);
      await page.waitForFunction(() => document.querySelector('[data-testid="meter-prefader"]').getAttribute("aria-pressed") === "true");
      await page.waitForFunction(() => document.querySelector('[data-track-id="51"] [data-testid="solo-safe"]').getAttribute("aria-pressed") === "true");
      // The linked pans move opposite ways once inverted; the link stays.
      await page.waitForFunction(() => document.querySelector('[data-track-id="51"] [data-testid="pan-link"]').getAttribute("aria-pressed") === "true");
      mark = engine.calls.length;
      await strip(page, "51").getByTestId("pan-inverse").click();
      await page.waitForFunction(() => document.querySelector('[data-track-id="51"] [data-testid="pan-inverse"]').getAttribute("aria-pressed") === "true");
      assert.deepEqual(callsSince(engine, mark), [{ method: "tracks.setPanLink", params: { trackId: "51", link: true, inverse: true } }]);

      // The strip's width is a view setting the engine keeps with the track.
      mark = engine.calls.length;
      await strip(page, "51").getByTestId("strip-width").dblclick();
      await page.waitForFunction(() => document.querySelector('[data-testid="strip"][data-track-id="51"]').classList.contains("narrow"));
      assert.deepEqual(callsSince(engine, mark), [{ method: "tracks.setRealTimeProperties", params: { trackId: "51", realTimeProperties: { narrow: true } } }]);

      engine.failing.set("mix.setPanDepth", { error: { code: "VALIDATION", message: "Unknown pan depth: -6 dB" } });
      await page.getByTestId("pan-law").selectOption("-6");
      await page.locator(".session-settings [data-testid=control-error]").waitFor();
      assert.equal(await page.locator(".session-settings [data-testid=control-error]").textContent(), "Unknown pan depth: -6 dB.");
      await eventually(async () => (await page.getByTestId("pan-law").inputValue()) === "-3"); // the engine's depth again
    });
  });
});

describe("a fader held in a drag", () => {
  it("looks the same while held as once let go at the same place, focused or not, and reaches the engine's level", async () => {
    await withPage(async ({ page, engine }) => {
      engine.tracks.push({ id: 71, name: "Held", type: "audio", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: 2 });
      await engine.pushTrackList();
      await page.getByTestId("view-mix").click();
      const fader = await boxOf(strip(page, "71").getByTestId("fader"));
      const x = fader.x + fader.width / 2;
      const faderOf71 = '[data-track-id="71"] [data-testid="fader"]';
      // The held thumb is blended from its canvas's own layer: edges may round
      // a level apart, the focus ring's rounded corners a few more; a thumb,
      // ring or readout missing or out of place differs by far more.
      const dragAndCompare = async (from, to, what, tolerance) => {
        await page.mouse.move(x, fader.y + fader.height * from);
        await page.mouse.down();
        await page.mouse.move(x, fader.y + fader.height * to, { steps: 4 });
        // Held, the thumb is drawn on its canvas (once the picture is decoded).
        await page.waitForFunction((f) => document.querySelector(f).classList.contains("held"), faderOf71);
        const held = await settledShot(page, strip(page, "71"));
        await page.mouse.up();
        await page.waitForFunction((f) => !document.querySelector(f).matches(".dragging, .held"), faderOf71);
        const difference = await largestDifference(page, held, await settledShot(page, strip(page, "71")));
        assert.ok(difference <= tolerance, `${what}: the held strip differs from the strip at rest by ${difference}`);
      };
      await dragAndCompare(0.2, 0.45, "unfocused", 2);
      await until(() => engine.tracks.find((t) => t.id === 71).gainDb < -3);
      // A key on the fader shows its focus ring, which the held thumb shows too.
      await page.keyboard.press("ArrowUp");
      assert.equal(await page.evaluate((f) => document.querySelector(f).matches(":focus-visible"), faderOf71), true);
      await dragAndCompare(0.45, 0.1, "focused", 8);
      await until(() => engine.tracks.find((t) => t.id === 71).gainDb > -1);
    });
  });
});

describe("track lists pushed during a drag", () => {
  it("wait while a fader is held: the newest is read when it is let go, when the pushes pause or a second after they began, and the strips end as the engine holds them", async () => {
    await withPage(async ({ page, engine }) => {
      const track = (id, name) => ({ id, name, type: "audio", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: 2 });
      engine.tracks.push(track(91, "Dragged"), track(92, "Other"));
      await engine.pushTrackList();
      await page.getByTestId("view-mix").click();
      // Which pushed track lists the page reads.
      const pushed = new Set();
      const read = snapshotsRead(engine, pushed);
      let lastPushed = null;
      const push = engine.push;
      engine.push = async (event, data) => {
        if (event === "trackList") pushed.add((lastPushed = data.resourcePath));
        return push(event, data);
      };
      const gainCalls = () => gainCallsOf(engine);
      const fader = await boxOf(strip(page, "91").getByTestId("fader"));
      const x = fader.x + fader.width / 2;
      // When the page takes each pushed list, on its own clock.
      await page.evaluate(() => {
        window.__listPushes = [];
        const deliver = window.__tarnvelle_push__;
        window.__tarnvelle_push__ = (m) => {
          if (m && m.event === "trackList") window.__listPushes.push(performance.now());
          return deliver(m);
        };
      });
      await page.mouse.move(x, fader.y + 20);
      await page.mouse.down();
      const pushedBefore = pushed.size;
      for (let i = 1; i <= 8; i++) {
        const calls = gainCalls();
        await page.mouse.move(x, fader.y + 20 + i * 10);
        await until(() => gainCalls() > calls);
      }
      await until(() => pushed.size >= pushedBefore + 8);
      // The engine's own change to another track still shows while the fader is held.
      engine.find(92).name = "Renamed meanwhile";
      await engine.pushTrackList();
      await page.waitForFunction(() => document.querySelector('[data-track-id="92"] [data-testid="strip-name"]').textContent === "Renamed meanwhile", null, { timeout: scaled(20000) });
      // Of the nine or more pushed, at most the newest waiting was read at
      // each pause of the pushes (the last one included) and each second.
      const { pauses, span } = await page.evaluate(() => {
        const at = window.__listPushes;
        let pauses = 0;
        for (let i = 1; i < at.length; i++) if (at[i] - at[i - 1] >= 150) pauses++;
        return { pauses, span: performance.now() - at[0] };
      });
      assert.ok(read.length >= 1 && read.length <= 1 + pauses + Math.floor(span / 1000), `${read.length} of ${pushed.size - pushedBefore} pushed lists read during the hold (${pauses} pauses in ${Math.round(span)} ms)`);
      await page.mouse.move(x, fader.y + 150);
      await page.mouse.up();
      // Let go: the lists pushed since are read, and the strip shows the engine's last level.
      await eventually(async () => read.length >= 2);
      await until(() => engine.find(91).gainDb < -10);
      const want = String(engine.find(91).gainDb);
      await page.waitForFunction((want) => document.querySelector('[data-track-id="91"] [data-testid="fader"]').getAttribute("aria-valuenow") === want, want);
      // After the drag every push is read again at once (a list the drag's
      // last call set off may still be read meanwhile: only this one counts).
      engine.find(92).name = "Renamed after";
      const pushing = engine.pushTrackList();
      const finalList = lastPushed; // set as the push starts, before any other can come
      await pushing;
      await page.waitForFunction(() => document.querySelector('[data-track-id="92"] [data-testid="strip-name"]').textContent === "Renamed after");
      assert.equal(read.filter((p) => p === finalList).length, 1);
    });
  });
});

describe("answers to a held fader's calls", () => {
  it("are left unread while it is held; the last is read when it is let go, and its refusal told once", async () => {
    await withPage(async ({ page, engine }) => {
      engine.tracks.push({ id: 93, name: "Held", type: "audio", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: 2 });
      await engine.pushTrackList();
      await page.getByTestId("view-mix").click();
      // The snapshots that answer the gain calls, and which of them the page reads.
      const answers = new Set();
      const read = snapshotsRead(engine, answers);
      let refuse = false;
      const dispatch = engine.dispatch.bind(engine);
      engine.dispatch = async (method, p) => {
        if (method === "tracks.setGain" && refuse) {
          const ref = engine.snapshot({ error: { code: "VALIDATION", message: "Gain refused for the test" } });
          answers.add(ref.resourcePath);
          return ref;
        }
        const result = await dispatch(method, p);
        if (method === "tracks.setGain") answers.add(result.resourcePath);
        return result;
      };
      const gainCalls = () => gainCallsOf(engine);
      const fader = await boxOf(strip(page, "93").getByTestId("fader"));
      const x = fader.x + fader.width / 2;
      const moveTo = async (y) => {
        const calls = gainCalls();
        await page.mouse.move(x, y);
        await until(() => gainCalls() > calls);
      };
      await page.mouse.move(x, fader.y + 20);
      await page.mouse.down();
      for (let i = 1; i <= 6; i++) await moveTo(fader.y + 20 + i * 10);
      await until(() => answers.size >= 6);
      const accepted = engine.find(93).gainDb;
      // The pushes pause, so the held list is read during the hold, before the refused step.
      await page.waitForTimeout(400);
      refuse = true;
      await moveTo(fader.y + 150);
      await until(() => answers.size >= 7);
      assert.deepEqual(read, [], "no answer is read while the fader is held");
      await page.mouse.up();
      const notices = page.locator('[data-testid="notice"].error', { hasText: "Gain refused for the test" });
      await notices.first().waitFor();
      assert.equal(read.length, 1);
      assert.equal(await notices.count(), 1);
      // The strip ends at the level the engine kept.
      await page.waitForFunction((want) => document.querySelector('[data-track-id="93"] [data-testid="fader"]').getAttribute("aria-valuenow") === want, String(accepted));
    });
  });
});

describe("the track list behind the mixer", () => {
  it("shows every change made while the mixer was open once the arrangement is shown again", async () => {
    await withPage(async ({ page, engine }) => {
      const track = (id, name, more = {}) => ({ id, name, type: "audio", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: 2, ...more });
      engine.tracks.push(track(101, "Kept"), track(102, "Removed"));
      await engine.pushTrackList();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 2);
      await page.getByTestId("view-mix").click();
      // While the mixer shows: a fader moved in the mixer, a rename, a removal, a new track, an arm and a mute from the engine.
      const fader = await boxOf(strip(page, "101").getByTestId("fader"));
      await page.mouse.click(fader.x + fader.width / 2, fader.y + fader.height * 0.6);
      await until(() => engine.find(101).gainDb < -10);
      Object.assign(engine.find(101), { name: "Renamed", armed: true, muted: true });
      engine.tracks = engine.tracks.filter((t) => t.id !== 102);
      engine.tracks.push(track(103, "Added"));
      await engine.pushTrackList();
      await page.waitForFunction(() => document.querySelector('[data-track-id="103"][data-testid="strip"]') !== null);
      await page.getByTestId("view-arrange").click();
      const rows = await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll('[data-testid="track-row"]')];
        return rows.length === 2 && rows.map((r) => r.querySelector('[data-testid="track-name"]').textContent).join() === "Renamed,Added" && rows;
      });
      await rows.dispose();
      const first = page.locator('[data-testid="track-row"]').first();
      assert.equal(await first.getByTestId("mute").getAttribute("aria-pressed"), "true");
      assert.equal(await first.getByTestId("arm").getAttribute("aria-pressed"), "true");
      assert.equal(await first.locator(".gain-label").textContent(), engine.find(101).gainDb.toFixed(1));
      // The new track's row has its input controls too.
      assert.equal(await page.locator('[data-testid="track-row"]').nth(1).getByTestId("input-select").count(), 1);
    });
  });
});

describe("a strip's gain readout typed into", () => {
  it("sets the level typed in dB on Enter, keeps it on Escape, refuses what it cannot read and takes -inf", async () => {
    await withPage(async ({ page, engine }) => {
      engine.tracks.push({ id: 91, name: "Typed", type: "audio", muted: false, soloed: false, color: null, gainDb: -6, pan: 0, channelCount: 2 });
      await engine.pushTrackList();
      await page.getByTestId("view-mix").click();
      const readout = strip(page, "91").getByTestId("fader-readout");
      const input = strip(page, "91").getByTestId("fader-readout-input");
      const gain = () => engine.tracks.find((t) => t.id === 91).gainDb;
      const typed = async (text, key) => {
        await readout.click();
        await input.waitFor();
        await input.fill(text);
        await input.press(key);
        await input.waitFor({ state: "detached" });
      };
      await readout.click();
      assert.equal(await input.inputValue(), "-6.0", "the field opens on the level shown");
      await screenshot(page, "mixer-readout-typed.png");
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "fader-readout-input");
      await input.press("Escape");
      await input.waitFor({ state: "detached" });

      let mark = engine.calls.length;
      await typed("-12.5", "Enter");
      await until(() => gain() === -12.5);
      assert.deepEqual(callsSince(engine, mark).filter((c) => c.method === "tracks.setGain"), [{ method: "tracks.setGain", params: { trackId: "91", gainDb: -12.5 } }]);
      await eventually(async () => (await strip(page, "91").getByTestId("fader").getAttribute("aria-valuetext")) === "-12.5 dB");

      mark = engine.calls.length;
      await typed("0", "Escape");
      await typed("loud", "Enter");
      const refusal = strip(page, "91").locator(':scope > [data-testid="control-error"]');
      await refusal.waitFor();
      assert.match(await refusal.textContent(), /^Write the level in dB/);
      assert.equal(gainCallsOf({ calls: callsSince(engine, mark) }), 0, "Escape and unreadable text set nothing");
      assert.equal(gain(), -12.5);
      assert.equal(await strip(page, "91").getByTestId("fader").getAttribute("aria-valuetext"), "-12.5 dB", "the level shown stays");

      await typed("-inf", "Enter");
      await until(() => gain() === -100);
      await eventually(async () => (await strip(page, "91").getByTestId("fader").getAttribute("aria-valuetext")) === "-∞ dB");
      await typed("+3 dB", "Enter");
      await until(() => gain() === 3);
    });
  });
});

describe("a strip's gain readout", () => {
  it("shows exactly the pixels of its text set in place, for values new to the page and values shown before", async () => {
    await withPage(async ({ page, engine }) => {
      const track = (id, gainDb) => ({ id, name: `Readout ${id}`, type: "audio", muted: false, soloed: false, color: null, gainDb, pan: 0, channelCount: 2 });
      engine.tracks.push(track(81, 0), track(82, -6));
      await engine.pushTrackList();
      await page.getByTestId("view-mix").click();
      // The text drawn straight onto a canvas of the readout's size, beside the
      // pixels of the picture the readout shows at rest.
      const compare = (trackId, text) =>
        page.evaluate(
          async ([trackId, text]) => {
            const picture = document.querySelector(`[data-track-id="${trackId}"] [data-testid="fader-readout"] .fader-readout-picture`);
            await picture.decode();
            const shown = document.createElement("canvas");
            shown.width = picture.naturalWidth;
            shown.height = picture.naturalHeight;
            shown.getContext("2d").drawImage(picture, 0, 0);
            const direct = document.createElement("canvas");
            direct.width = shown.width;
            direct.height = shown.height;
            const ctx = direct.getContext("2d");
            const ratio = window.devicePixelRatio || 1;
            ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
            ctx.font = `11px ${getComputedStyle(document.body).fontFamily}`;
            ctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue("--text-dim").trim() || "#8c93a0";
            ctx.textAlign = "center";
            ctx.textBaseline = "middle";
            ctx.fillText(text, 26, 9);
            const want = ctx.getImageData(0, 0, direct.width, direct.height).data;
            const got = shown.getContext("2d").getImageData(0, 0, shown.width, shown.height).data;
            let lit = 0;
            for (let i = 3; i < want.length; i += 4) if (want[i]) lit++;
            const shownBox = picture.getBoundingClientRect();
            const differing = got.length === want.length ? got.filter((v, i) => v !== want[i]).length : -1;
            return { lit, equal: differing === 0 && shownBox.width === 26 * 2 && shownBox.height === 17, why: `${differing} bytes differ, shown ${shownBox.width}×${shownBox.height}, ${picture.naturalWidth}×${picture.naturalHeight} picture` };
          },
          [trackId, text],
        );
      const steps = [[81, 0, "0.0"], [82, -6, "-6.0"], [81, -6, "-6.0"], [81, 3.5, "+3.5"], [81, -100, "-∞"], [82, 3.5, "+3.5"], [81, 0, "0.0"]];
      for (const [id, gain, text] of steps) {
        engine.find(id).gainDb = gain;
        await engine.pushTrackList();
        await page.waitForFunction(([id, gain]) => document.querySelector(`[data-track-id="${id}"] [data-testid="fader"]`).getAttribute("aria-valuenow") === String(gain), [id, gain]);
        const { lit, equal, why } = await compare(id, text);
        assert.ok(lit > 10, `"${text}" draws some pixels`);
        assert.ok(equal, `track ${id} at ${gain} dB: the readout differs from "${text}" drawn in place (${why})`);
      }
    });
  });
});

describe("a silent strip's meter", () => {
  it("rests on a box that looks exactly like its drawn canvas, shows the canvas while a level, hold line or clip light is up, and rests again", async () => {
    await withPage(async ({ page, engine }) => {
      engine.tracks.push({ id: 61, name: "Quiet", type: "audio", muted: false, soloed: false, color: null, gainDb: 0, pan: 0, channelCount: 2 });
      await engine.pushTrackList();
      await page.getByTestId("view-mix").click();
      const box = strip(page, "61").locator(".strip-meter-box");
      await box.waitFor();
      const canvasShown = () => page.evaluate(() => getComputedStyle(document.querySelector('[data-track-id="61"] .strip-meter')).display !== "none");
      await eventually(async () => !(await canvasShown()));
      // The same pixels whether the box or the canvas's own resting picture is shown.
      const resting = await box.screenshot();
      await page.evaluate(() => document.querySelector('[data-track-id="61"] .strip-meter').classList.remove("resting"));
      await frames(page);
      assert.equal(await canvasShown(), true);
      assert.ok(resting.equals(await box.screenshot()), "the resting box differs from the canvas's resting picture");
      await page.evaluate(() => document.querySelector('[data-track-id="61"] .strip-meter').classList.add("resting"));

      const level = (peak, seq) => engine.push("meterFrame", { tracks: [{ trackId: 61, peakL: peak, peakR: peak, rmsL: peak / 2, rmsR: peak / 2, audible: peak > 0 }], preFader: false, seq });
      await level(0.5, 1);
      await page.waitForFunction(() => {
        const c = document.querySelector('[data-track-id="61"] .strip-meter');
        return getComputedStyle(c).display !== "none" && c.getContext("2d").getImageData(2, 200, 1, 1).data[1] > 120;
      });
      // Once the level has fallen and the hold line has gone, the box takes over again.
      await level(0, 2);
      await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-track-id="61"] .strip-meter')).display === "none", null, { timeout: scaled(20000) });
      // A clip light stays up, canvas and all, until a click resets it.
      await level(1.2, 3);
      await level(0, 4);
      await page.waitForTimeout(2000);
      assert.equal(await canvasShown(), true, "the clip light is latched");
      await box.click();
      await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-track-id="61"] .strip-meter')).display === "none");
    });
  });
});

describe("the shell and the transport's ranges", () => {
  it("full screen, page errors, the unsaved marker, the session picker, the selection range and clearing the loop", async () => {
    await withPage(async ({ page, engine }) => {
      let mark = engine.calls.length;
      await page.keyboard.press("F11");
      await until(() => engine.calls.length > mark);
      assert.deepEqual(callsSince(engine, mark), [{ method: "app.toggleFullscreen", params: {} }]);

      await page.evaluate(() => setTimeout(() => { throw new Error("broken view"); }, 0));
      await until(() => engine.background.some((c) => c.method === "app.log"));
      assert.match(engine.background.find((c) => c.method === "app.log").params.message, /broken view/);

      const edited = () => engine.background.filter((c) => c.method === "app.setDocumentEdited").map((c) => c.params.edited);
      const before = edited().length;
      await page.getByTestId("add-audio-track").click();
      await until(() => edited().length >= before + 2);
      assert.deepEqual(edited().slice(before), [true, false], "marked while changed, cleared once kept");

      // Shift and drag on the ruler marks a range; the ruler's context menu clears the loop.
      await page.getByTestId("loop").click();
      await until(() => engine.transport.loop);
      mark = engine.calls.length;
      const ruler = await boxOf(page.getByTestId("ruler"));
      await page.keyboard.down("Shift");
      await page.mouse.move(ruler.x + 2 * 36 + 2, ruler.y + 20);
      await page.mouse.down();
      await page.mouse.move(ruler.x + 6 * 36 - 2, ruler.y + 20, { steps: 4 });
      await page.mouse.up();
      await page.keyboard.up("Shift");
      await page.mouse.click(ruler.x + 40, ruler.y + 20, { button: "right" });
      await until(() => engine.calls.length >= mark + 2);
      assert.deepEqual(callsSince(engine, mark), [
        { method: "transport.setSelectionRange", params: { hasRange: true, startTicks: 2 * 960, endTicks: 6 * 960 } },
        { method: "transport.clearLoop", params: {} },
      ]);
      await page.waitForFunction(() => document.querySelector('[data-testid="loop"]').getAttribute("aria-pressed") === "false");
      assert.equal(await page.getByTestId("selection-range").getAttribute("data-start-ticks"), String(2 * 960));

      // Back to the session picker, then the session reopens. Its changes are
      // not saved: closing asks first, and the reopened session still says so.
      mark = engine.calls.length;
      await page.waitForSelector('[data-testid="unsaved-marker"]:not([hidden])');
      await page.getByTestId("close-session").click();
      await page.waitForSelector('[data-testid="choice-dialog"]');
      assert.deepEqual(callsSince(engine, mark), [], "asked before anything closes");
      await page.getByTestId("choice-discard").click();
      await page.waitForSelector('[data-testid="picker"]:not([hidden])');
      await page.getByTestId("picker-reopen").click();
      await until(() => callsSince(engine, mark).some((c) => c.method === "transport.getState"));
      const flow = methods(callsSince(engine, mark));
      assert.deepEqual(flow.slice(0, 3), ["app.enterPicker", "session.prepareReplacement", "session.hydrate"]);
      assert.ok(flow.includes("app.enterDaw"));
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="track-row"]').length === 1, null, { timeout: scaled(20000) }).catch(async (e) => {
        console.log("DBG", await page.evaluate(() => [document.querySelectorAll('[data-testid="track-row"]').length, document.querySelector('[data-testid="picker"]').hidden, document.querySelector('[data-testid="hydration"]').hidden, [...document.querySelectorAll(".notice-text")].map((n) => n.textContent)]), engine.tracks.length, JSON.stringify(methods(callsSince(engine, mark))));
        throw e;
      });
      await page.waitForSelector('[data-testid="unsaved-marker"]:not([hidden])');
    }, { expectedConsole: [/broken view/] });
  });
});

describe("opening large and slow sessions", () => {
  const bigDocument = (tracks) => ({
    version: 1, name: "Huge", tempo: 120, timeSignature: { numerator: 4, denominator: 4 }, metronomeEnabled: false, countInEnabled: false, loopEnabled: false, playheadTicks: 0,
    tracks: [...Array.from({ length: tracks }, (_, i) => ({ id: String(2000 + i), type: "audio", name: `Track ${i + 1}`, color: "", channelCount: 1, muted: false, solo: false, gainDb: 0, pan: 0, notes: "x".repeat(3000) })), { id: "999", type: "master", name: "Master", color: "ef4444", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 }],
    buses: [], sends: [],
  });

  it("write a document above a megabyte in verified chunks, and abort a write that fails", async () => {
    const engine = new FakeEngine();
    const opened = await openPage(browser, { engine, storedDocument: bigDocument(400) });
    try {
      await until(() => engine.calls.some((c) => c.method === "app.requestWindowChromeState"), 60000);
      const calls = callsSince(engine, 0);
      const appends = calls.filter((c) => c.method === "fs.appendAtomicWriteChunk");
      assert.ok(appends.length > 128, `chunks: ${appends.length}`);
      assert.ok(appends.every((c, i) => c.params.offset === i * 8192));
      const begin = calls.find((c) => c.method === "fs.beginAtomicWrite");
      const hydrate = calls.find((c) => c.method === "session.hydrate");
      assert.deepEqual(hydrate.params, { resourceFile: begin.params.path });
      assert.equal(JSON.parse(engine.files.get(begin.params.path).contents).tracks.length, 401);
      assert.ok(calls.some((c) => c.method === "fs.commitAtomicWrite"));
    } finally {
      await opened.context.close();
    }

    const failing = new FakeEngine();
    failing.failing.set("fs.appendAtomicWriteChunk", { success: false, error: "Atomic write chunk offset or size mismatch" });
    const second = await openPage(browser, { engine: failing, storedDocument: bigDocument(400) });
    try {
      await until(() => failing.calls.some((c) => c.method === "app.requestWindowChromeState"), 60000);
      const calls = methods(callsSince(failing, 0));
      assert.deepEqual(calls.slice(calls.indexOf("fs.beginAtomicWrite"), calls.indexOf("fs.beginAtomicWrite") + 3), ["fs.beginAtomicWrite", "fs.appendAtomicWriteChunk", "fs.abortAtomicWrite"]);
      await second.page.waitForFunction(() => [...document.querySelectorAll('[data-testid="notice"]')].some((n) => n.textContent.includes("Atomic write chunk offset or size mismatch")));
      const kept = await second.page.evaluate(() => JSON.parse(localStorage.getItem("tarnvelle.session.v1.previous") || "null"));
      assert.equal(kept?.tracks.length, 401, "the document that could not be opened is kept");
    } finally {
      await second.context.close();
    }
  });

  it("stop when the user cancels the opening", async () => {
    const engine = new FakeEngine();
    engine.hydrateDelayMs = 400;
    const opened = await openPage(browser, { engine, storedDocument: { ...bigDocument(2), name: "Slow" } });
    try {
      await opened.page.getByTestId("hydration-cancel").click();
      // The notice goes after 5 s: looked for from now, not once the page has
      // booted, which can take longer than that under a full parallel run.
      const noticed = opened.page.waitForFunction(() => [...document.querySelectorAll('[data-testid="notice"]')].some((n) => n.textContent.includes("cancelled")));
      await waitForBoot(opened.page, engine);
      const calls = callsSince(engine, 0);
      const cancel = calls.find((c) => c.method === "session.cancelHydrate");
      assert.ok(cancel, "the engine was asked to stop");
      assert.ok(methods(calls).indexOf("session.cancelHydrate") > methods(calls).indexOf("session.hydrate"));
      await noticed;
      assert.equal(await opened.page.getByTestId("hydration").isHidden(), true);
    } finally {
      await opened.context.close();
    }
  });
});
