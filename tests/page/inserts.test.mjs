// Inserts on the page against the fake engine: the rack in the mixer strips,
// the plug-in browser and manager, the plug-in window surfaces (built-in
// editors, the strip over native editors), parameter pages and the overlays
// reported for floating windows.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { InsertsFakeEngine, externalParameters } from "./fakeInserts.mjs";
import { findGlyphIconsInPage } from "./iconGlyphs.mjs";
import { beyondContract, boxOf, callsSince, screenshot, eventually, launchBrowser, openPage, origin, until, waitForBoot, withOpenedPage, sessionDocument } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const track = (id, name = `T${id}`) => ({ id: String(id), type: "audio", name, color: "", channelCount: 2, muted: false, solo: false, gainDb: 0, pan: 0 });
const documentWith = (tracks) => sessionDocument("Inserts", tracks);

const insertMethods = (engine, mark) => callsSince(engine, mark).filter((c) => /^(inserts|plugins)\./.test(c.method) && !["inserts.getAll", "inserts.getById", "inserts.getAvailablePluginsPage", "plugins.getScanStatus"].includes(c.method));

function withMixer(fn, { engine = new InsertsFakeEngine(), expectedConsole = [] } = {}) {
  return withOpenedPage(browser, { engine, storedDocument: documentWith([track(1001, "Vox"), track(1002, "Gtr")]) }, fn, {
    expectedConsole,
    prepare: async ({ page }) => {
      await page.keyboard.press("x");
      await page.waitForSelector('[data-testid="mixer"]:not([hidden]) [data-testid="insert-empty"]');
      return {};
    },
  });
}

const rack = (page, trackId) => page.locator(`[data-testid="insert-rack"][data-track-id="${trackId}"]`);

// Deletes an insert from its rack, confirmed, and waits until the engine has let it go.
async function deleteInsert(page, engine, trackId, insertId) {
  await rack(page, trackId).locator(`[data-insert-id="${insertId}"] [data-testid="insert-delete"]`).click();
  await page.getByTestId("insert-delete-confirm").click();
  await eventually(() => !engine.insertById(insertId));
}

// Ctrl+Z with the keyboard on the page itself, not in a control that keeps its own undo.
async function undo(page) {
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Control+z");
}

async function drag(page, from, to) {
  const a = await boxOf(from);
  const b = await boxOf(to);
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 12, a.y + a.height / 2 + 12, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 6 });
  await page.mouse.up();
}


describe("insert rack and plug-in browser", () => {
  it("draws the strip's icons as pictures, none as a font glyph, and lines the faders up", async () => {
    await withMixer(async ({ page, engine }) => {
      await page.locator('[data-testid="strip"][data-track-id="1001"] [data-testid="strip-name"]').click();
      await page.getByTestId("mixer-plugin-browser").click();
      await page.getByTestId("plugin-search").fill("comp");
      await page.locator('[data-plugin-type="COMPRESSOR"]').dblclick();
      await rack(page, "1001").getByTestId("insert-slot").waitFor();
      await eventually(() => engine.inserts.length === 1);
      const bypass = rack(page, "1001").getByTestId("insert-bypass");
      assert.equal(await bypass.locator("svg").count(), 1);
      assert.equal((await bypass.textContent()).trim(), "");
      assert.deepEqual(await page.evaluate(findGlyphIconsInPage), []);
      // The strip with an insert is no taller above its fader than the one without.
      const faderTop = async (id) => (await boxOf(page.locator(`[data-testid="strip"][data-track-id="${id}"] .strip-fader-area`))).y;
      await eventually(async () => (await faderTop("1001")) === (await faderTop("1002")));
      await screenshot(page, "mixer-insert-icons.png");
    });
  });

  it("finds the compressor by a search, drags it to a slot and edits the rack with exactly the engine's calls", async () => {
    await withMixer(async ({ page, engine }) => {
      engine.holdCreations = true;
      await page.getByTestId("mixer-plugin-browser").click();
      await page.getByTestId("plugin-search").pressSequentially("comp");
      await eventually(async () => (await page.getByTestId("plugin-row").allTextContents()).length === 1);
      assert.match(await page.getByTestId("plugin-row").first().textContent(), /Compressor/);

      let mark = engine.calls.length;
      await drag(page, page.getByTestId("plugin-row").first(), rack(page, "1001").getByTestId("insert-empty"));
      await until(() => engine.pendingCreations.length === 1);
      assert.deepEqual(insertMethods(engine, mark), [{ method: "inserts.create", params: { trackId: "1001", pluginType: "COMPRESSOR", slotIndex: 0 } }]);
      // A spinner holds the slot until the engine reports the outcome.
      await rack(page, "1001").getByTestId("insert-loading").waitFor();
      await engine.releaseCreations();
      await rack(page, "1001").getByTestId("insert-slot").waitFor();
      assert.equal(await rack(page, "1001").getByTestId("insert-loading").count(), 0);
      const compressor = engine.inserts[0].id;

      // A second one by double-click on the selected track, appended.
      engine.holdCreations = false;
      await page.locator('[data-testid="strip"][data-track-id="1001"] [data-testid="strip-name"]').click();
      await page.getByTestId("plugin-search").fill("eq");
      await page.locator('[data-plugin-type="EQ"]').dblclick();
      await eventually(() => engine.inserts.length === 2);
      await eventually(async () => (await rack(page, "1001").getByTestId("insert-slot").count()) === 2);
      const eq = engine.inserts.find((i) => i.pluginType === "EQ").id;

      mark = engine.calls.length;
      await rack(page, "1001").locator(`[data-insert-id="${compressor}"] [data-testid="insert-bypass"]`).click();
      await rack(page, "1001").locator(`[data-insert-id="${compressor}"].bypassed`).waitFor();
      await drag(page, rack(page, "1001").locator(`[data-insert-id="${eq}"] .insert-name`), rack(page, "1001").locator(`[data-insert-id="${compressor}"]`));
      await eventually(() => engine.insertById(eq).slotIndex === 0);
      // The rack redraws in the new order once the engine answers; a drag started before would grab what moves away.
      await eventually(async () => (await rack(page, "1001").getByTestId("insert-slot").first().getAttribute("data-insert-id")) === String(eq));
      await drag(page, rack(page, "1001").locator(`[data-insert-id="${eq}"] .insert-name`), rack(page, "1002").getByTestId("insert-empty"));
      await eventually(() => engine.insertById(eq).trackId === "1002");
      await deleteInsert(page, engine, "1002", eq);
      await rack(page, "1001").locator(`[data-insert-id="${compressor}"] .insert-name`).dblclick();
      await eventually(() => insertMethods(engine, mark).length === 5);
      assert.deepEqual(insertMethods(engine, mark), [
        { method: "inserts.setBypass", params: { insertId: compressor, bypassed: true } },
        { method: "inserts.move", params: { insertId: eq, newSlotIndex: 0 } },
        { method: "inserts.transfer", params: { insertId: eq, newTrackId: "1002", newSlotIndex: 0 } },
        { method: "inserts.delete", params: { insertId: eq } },
        { method: "inserts.openEditor", params: { insertId: compressor } },
      ]);
      assert.equal(await rack(page, "1002").getByTestId("insert-slot").count(), 0);
    });
  });

  it("undoes and redoes adding, bypassing and moving inserts", async () => {
    await withMixer(async ({ page, engine }) => {
      await page.getByTestId("mixer-plugin-browser").click();
      await page.getByTestId("plugin-search").fill("delay");
      await drag(page, page.locator('[data-plugin-type="DELAY"]'), rack(page, "1001").getByTestId("insert-empty"));
      await eventually(() => engine.inserts.length === 1);
      const id = engine.inserts[0].id;
      // The browser stays open: it is a side panel, and undo works beside it.
      await rack(page, "1001").locator(`[data-insert-id="${id}"] [data-testid="insert-bypass"]`).click();
      await eventually(() => engine.insertById(id)?.bypassed === true);
      // Undo pressed before the engine has answered the move waits for it and
      // undoes the move, not the bypass before it.
      const mark = engine.calls.length;
      engine.slow.set("inserts.transfer", 1000);
      await drag(page, rack(page, "1001").locator(`[data-insert-id="${id}"] .insert-name`), rack(page, "1002").getByTestId("insert-empty"));
      await undo(page);
      engine.slow.delete("inserts.transfer");
      await eventually(() => insertMethods(engine, mark).length === 2 && engine.insertById(id)?.trackId === "1001", 20000);
      assert.equal(engine.insertById(id).bypassed, true);
      await page.keyboard.press("Control+z");
      await eventually(() => engine.insertById(id)?.bypassed === false);
      await page.keyboard.press("Control+z");
      await eventually(() => !engine.insertById(id));
      await page.keyboard.press("Control+y");
      await eventually(() => !!engine.insertById(id));
      assert.deepEqual(insertMethods(engine, mark), [
        { method: "inserts.transfer", params: { insertId: id, newTrackId: "1002", newSlotIndex: 0 } },
        { method: "inserts.transfer", params: { insertId: id, newTrackId: "1001", newSlotIndex: 0 } },
        { method: "inserts.setBypass", params: { insertId: id, bypassed: false } },
        { method: "inserts.delete", params: { insertId: id } },
        { method: "inserts.create", params: { trackId: "1001", pluginType: "DELAY", slotIndex: 0, insertId: id } },
      ]);
      await rack(page, "1001").locator(`[data-insert-id="${id}"]`).waitFor();
    });
  });

  it("says why an undone delete failed and keeps the step; without a project folder an external insert returns from its listed values", async () => {
    await withMixer(async ({ page, engine }) => {
      engine.noProjectPath = true;
      const gain = engine.addInsert({ trackId: "1001", pluginType: "VST3-Gain", pluginName: "TestGain", isExternal: true, parameters: { gain: 0.7 }, pluginPath: "/home/user/.vst3/TestGain.vst3" });
      engine.schemaParameters.set(gain.id, [{ ...externalParameters(1)[0], id: "gain", name: "Gain" }]);
      await engine.pushInserts();
      await deleteInsert(page, engine, "1001", gain.id);

      engine.createFailure = { message: "TestGain could not be loaded.", failureKind: "plugin" };
      await undo(page);
      await eventually(async () => (await page.locator('[data-testid="notice"].error').allTextContents()).some((t) => /TestGain could not be loaded/.test(t)));
      assert.equal(engine.insertById(gain.id), null);
      assert.equal(await rack(page, "1001").getByTestId("insert-loading").count(), 0);

      // Tried again, it comes back; with no state file its listed values are set one by one.
      const mark = engine.calls.length;
      await page.keyboard.press("Control+z");
      await eventually(() => engine.insertById(gain.id)?.parameters.gain === 0.7);
      const calls = insertMethods(engine, mark);
      assert.equal(calls[0].method, "inserts.create");
      assert.equal(calls[0].params.externalStateRef, undefined);
      assert.equal(calls[0].params.keepWhenUnavailable.isExternal, true);
      assert.deepEqual(calls.slice(1), [{ method: "inserts.setParameter", params: { insertId: gain.id, paramId: "gain", value: 0.7 } }]);
    });
  });

  it("brings a deleted effect designer back with its chain and its conversation", async () => {
    await withMixer(async ({ page, engine }) => {
      const fx = engine.addInsert({ trackId: "1001", pluginType: "TARNVELLE_FX_DESIGNER" });
      const chain = [{ id: "b1", name: "Warm", description: "", volumeDb: 0, pan: 0, modules: [{ type: "gain", name: "", description: "", params: { gainDb: -3, mix: 1 } }] }];
      const chat = [{ role: "user", text: "make it warm" }, { role: "assistant", text: "Done." }];
      engine.chains.set(fx.id, chain);
      engine.chats.set(fx.id, chat);
      fx.parameters.chainJson = JSON.stringify(chain);
      await engine.pushInserts();
      await deleteInsert(page, engine, "1001", fx.id);
      engine.chains.delete(fx.id);
      engine.chats.delete(fx.id);
      await undo(page);
      await eventually(() => engine.chats.has(fx.id));
      assert.deepEqual(engine.chains.get(fx.id), chain);
      assert.deepEqual(engine.chats.get(fx.id), chat);
      assert.equal(engine.calls.filter((c) => c.method === "inserts.setParameter" && c.params.paramId === "chainJson").length, 0, "the chain goes through its own check");
    });
  });

  it("starts an instrument track with the instrument chosen in the browser", async () => {
    await withMixer(async ({ page, engine }) => {
      await page.getByTestId("mixer-plugin-browser").click();
      await page.getByTestId("plugin-filter").selectOption("instruments");
      await eventually(async () => (await page.getByTestId("plugin-row").count()) === 4);
      assert.equal(await page.getByTestId("browser-add-instrument-track").isDisabled(), true);
      await page.locator('[data-plugin-type="SYNTH"]').click();
      const mark = engine.calls.length;
      await page.getByTestId("browser-add-instrument-track").click();
      await eventually(() => engine.inserts.length === 1);
      const track = engine.tracks.find((t) => t.name === "Synth");
      assert.deepEqual(callsSince(engine, mark).filter((c) => c.method === "tracks.create" || c.method === "inserts.create"), [
        { method: "tracks.create", params: { type: "instrument", index: 2, name: "Synth", color: "#eab308" } },
        { method: "inserts.create", params: { trackId: String(track.id), pluginType: "SYNTH", slotIndex: 0 } },
      ]);
    });
  });

  it("keys an insert from another track and clears the key again", async () => {
    await withMixer(async ({ page, engine }) => {
      const insert = engine.addInsert({ trackId: "1001", pluginType: "COMPRESSOR", supportsKeyInput: true });
      await engine.pushInserts();
      const key = rack(page, "1001").getByTestId("insert-key");
      await key.click();
      await page.getByTestId("insert-key-choice").filter({ hasText: "Gtr" }).click();
      await eventually(async () => (await key.getAttribute("aria-pressed")) === "true");
      assert.match(await key.getAttribute("title"), /Keyed from Gtr/);
      await key.click();
      await page.getByTestId("insert-key-choice").filter({ hasText: "None" }).click();
      await eventually(async () => (await key.getAttribute("aria-pressed")) === "false");
      assert.deepEqual(engine.calls.filter((c) => c.method === "inserts.setKeyInput").map((c) => c.params), [
        { insertId: insert.id, keyInput: { kind: "track", trackId: "1002" } },
        { insertId: insert.id, keyInput: null },
      ]);
    });
  });

  it("shows a failed creation's message and frees its slot; a cancelled one goes quietly", async () => {
    await withMixer(async ({ page, engine }) => {
      // The engine lists the loads it tried.
      engine.createFailure = { message: "TestCrash could not be loaded.", failureKind: "plugin", pluginName: "TestCrash", requestedPluginId: "VST3-TestCrash", attempts: ["VST3: TestCrash crashed while loading", "VST3: TestCrash crashed while loading"] };
      await page.getByTestId("mixer-plugin-browser").click();
      await page.getByTestId("plugin-search").fill("reverb");
      await drag(page, page.locator('[data-plugin-type="REVERB"]'), rack(page, "1001").getByTestId("insert-empty"));
      const error = rack(page, "1001").getByTestId("control-error");
      await error.waitFor();
      assert.match(await error.textContent(), /TestCrash could not be loaded\. \(2 attempts\)/);
      assert.equal(await rack(page, "1001").getByTestId("insert-loading").count(), 0);
      assert.equal(await rack(page, "1001").locator('[data-testid="insert-empty"][data-insert-slot="0"]').count(), 1);

      engine.createFailure = { message: "Insert creation was cancelled because the session changed.", cancelled: true, status: "cancelled" };
      await drag(page, page.locator('[data-plugin-type="REVERB"]'), rack(page, "1002").getByTestId("insert-empty"));
      await eventually(async () => (await rack(page, "1002").getByTestId("insert-loading").count()) === 0 && engine.calls.some((c) => c.method === "inserts.create" && c.params.trackId === "1002"));
      await page.waitForTimeout(100);
      assert.equal(await rack(page, "1002").getByTestId("control-error").isVisible(), false);
    });
  });

  it("skips entries that are not inserts, keeps markup in names as text and greys placeholders with their reason", async () => {
    await withMixer(async ({ page, engine }) => {
      engine.addInsert({ trackId: "1001", pluginType: "VST3-<b>Evil</b>", pluginName: "<img src=x onerror=alert(1)><b>Evil</b>", isExternal: true, parameters: {} });
      engine.addInsert({ trackId: "1001", pluginType: "VST3-Gone", pluginName: "Gone Synth", isExternal: true, parameters: {}, unavailable: { reason: "missing", detail: "" } });
      const list = [...engine.insertList(), { id: "", trackId: 1001, pluginType: "EQ", slotIndex: 4 }, "text", null, { id: "x", trackId: 1001, pluginType: "EQ", slotIndex: 99 }];
      // Entries the engine never sends, on purpose.
      await beyondContract(engine, () => engine.push("insertList", engine.snapshot(list)));
      await eventually(async () => (await rack(page, "1001").getByTestId("insert-slot").count()) === 2);
      const names = await rack(page, "1001").locator(".insert-name").allTextContents();
      assert.deepEqual(names, ["<img src=x onerror=alert(1)><b>Evil</b>", "Gone Synth"]);
      assert.equal(await page.locator(".insert-rack b, .insert-rack img").count(), 0);
      const gone = rack(page, "1001").locator(".insert-row.unavailable");
      assert.match(await gone.getAttribute("title"), /not installed/);

      // The catalog's names are text too.
      engine.externalCatalog = [{ type: "VST3-x", pluginId: "VST3-x", name: "<i>Markup</i> Verb", manufacturer: "<script>", category: "Reverb", format: "VST3", isExternal: true, isBuiltIn: false, isInstrument: false }];
      await page.getByTestId("mixer-plugin-browser").click();
      await page.getByTestId("plugin-search").fill("markup");
      await eventually(async () => (await page.getByTestId("plugin-row").count()) === 1);
      assert.match(await page.getByTestId("plugin-row").textContent(), /<i>Markup<\/i> Verb/);
      assert.equal(await page.locator(".plugin-list i, .plugin-list script").count(), 0);
    });
  });

  it("tries a failed catalog once more, then explains; a changed catalog is fetched again", async () => {
    await withMixer(async ({ page, engine }) => {
      engine.catalogFailures = 2;
      await page.getByTestId("mixer-plugin-browser").click();
      await eventually(async () => /could not be loaded/.test(await page.getByTestId("plugin-browser-status").textContent()));
      assert.equal(engine.calls.filter((c) => c.method === "inserts.getAvailablePluginsPage").length, 2);
      engine.catalogRevision = 2;
      await engine.push("pluginCatalogChanged", {});
      await eventually(async () => (await page.getByTestId("plugin-row").count()) > 0);
      assert.equal(await page.getByTestId("plugin-browser-status").isVisible(), false);
    }, { expectedConsole: [/status of 404/] });
  });
});

describe("sessions with inserts", () => {
  it("saves external states beside the session (retrying while it loads), only changed ones next time, and reopens a missing plug-in as a placeholder", async () => {
    await withMixer(async ({ page, engine }) => {
      engine.addInsert({ trackId: "1001", pluginType: "VST3-Gain", pluginName: "TestGain", isExternal: true, parameters: { gain: 0.7 }, pluginPath: "/home/user/.vst3/TestGain.vst3" });
      engine.addInsert({ trackId: "1001", pluginType: "EQ" });
      await engine.pushInserts();
      await eventually(async () => (await rack(page, "1001").getByTestId("insert-slot").count()) === 2);
      engine.hydratingSaves = 1;
      await page.getByTestId("file-menu").click();
      await page.getByTestId("save-session").click();
      await page.fill('[data-testid="field-name"]', "With Inserts");
      await page.click('[data-testid="dialog-ok"]');
      const path = "/home/user/Documents/Tarnvelle Pro/Sessions/With Inserts/With Inserts.tvs";
      await until(() => engine.files.has(path), 20000);
      const stateCalls = () => [...engine.calls, ...engine.background].filter((c) => c.method === "inserts.getAll" && c.params.includeExternalState === true).map((c) => c.params.externalStateScope);
      assert.deepEqual(stateCalls(), ["all", "all"], "a save while loading is tried again");
      const doc = JSON.parse(engine.files.get(path).contents);
      const [gain, eq] = doc.inserts;
      assert.equal(gain.pluginType, "VST3-Gain");
      assert.match(gain.externalStateRef.path, /^plugin-state\/sha256-[0-9a-f]{64}\.tvs-plugin-state$/);
      assert.equal(gain.keepWhenUnavailable.pluginName, "TestGain");
      assert.equal(gain.keepWhenUnavailable.isExternal, true, "the engine keeps a placeholder only for an external description");
      assert.deepEqual(gain.parameters, { gain: 0.7 });
      assert.equal(eq.pluginType, "EQ");
      assert.equal(eq.externalStateRef, undefined);
      assert.equal(eq.keepWhenUnavailable, undefined);
      assert.equal(gain.parametersAfterState, undefined, "saved with its state file");

      // A value moved in the plug-in after the save is newer than its state
      // file: the kept copy says so, for the next start to set it over the file.
      engine.inserts.find((i) => i.pluginType === "VST3-Gain").parameters.gain = 0.3;
      await engine.pushInserts();
      const keptGain = async () => (JSON.parse((await page.evaluate(() => localStorage.getItem("tarnvelle.session.v1"))) || "{}").inserts ?? []).find((i) => i.pluginType === "VST3-Gain");
      await eventually(async () => (await keptGain())?.parameters?.gain === 0.3);
      assert.equal((await keptGain()).parametersAfterState, true);

      // Bypassing changes the session; the next save asks only for changed states.
      await rack(page, "1001").locator(".insert-row", { hasText: "EQ" }).getByTestId("insert-bypass").click();
      await eventually(() => engine.inserts.find((i) => i.pluginType === "EQ").bypassed);
      await page.getByTestId("file-menu").click();
      await page.getByTestId("save-session").click();
      await eventually(() => stateCalls().length === 3);
      assert.equal(stateCalls()[2], "dirty");
      await eventually(() => JSON.parse(engine.files.get(path).contents).inserts[1].bypassed === true);
      assert.equal(JSON.parse(engine.files.get(path).contents).inserts[0].parametersAfterState, undefined, "saved again with its state file");

      // Reopened where the plug-in is missing: a greyed placeholder with the same state reference.
      engine.missingPlugins = new Set(["VST3-Gain"]);
      await page.click('[data-testid="new-session"]');
      await page.click('[data-testid="new-confirm"]');
      await eventually(async () => (await page.getByTestId("insert-slot").count()) === 0);
      await page.getByTestId("file-menu").click();
      await page.getByTestId("open-recent").click();
      await page.click('[data-testid="recent-item"]');
      await eventually(async () => (await page.locator(".insert-row.unavailable").count()) === 1, 20000);
      const hydrated = engine.hydratedDocuments.at(-1);
      assert.equal(hydrated.inserts[0].externalStateRef.path, gain.externalStateRef.path);
      assert.match(await page.locator(".insert-row.unavailable").getAttribute("title"), /not installed/);
      assert.equal(await page.locator(".insert-row.bypassed .insert-name").textContent(), "EQ");
    });
  });
});

describe("plug-in manager", () => {
  it("shows each progress push, cancels while cancellable and reloads the catalog when the scan ends", async () => {
    await withMixer(async ({ page, engine }) => {
      await page.getByTestId("mixer-plugin-manager").click();
      const mark = engine.calls.length;
      await page.getByTestId("scan").click();
      await until(() => engine.calls.some((c) => c.method === "plugins.scan"));
      for (const n of [1, 2, 3]) {
        await engine.scanProgress(n, 3, `Plug ${n}`);
        await eventually(async () => (await page.getByTestId("scan-label").textContent()) === `${n}/3 Plug ${n}`);
      }
      assert.equal(await page.getByTestId("scan-progress").getAttribute("value"), "3");
      await page.getByTestId("scan-cancel").click();
      await until(() => engine.calls.some((c) => c.method === "plugins.cancelScan"));
      // The start-up scan's form carries no flag: no Cancel then.
      await engine.push("pluginScanProgress", { pluginName: "Boot", current: 1, total: 9 });
      await eventually(async () => (await page.getByTestId("scan-label").textContent()) === "1/9 Boot");
      assert.equal(await page.getByTestId("scan-cancel").isVisible(), false);
      const catalogReads = engine.calls.filter((c) => c.method === "inserts.getAvailablePluginsPage").length;
      await engine.scanComplete(true);
      await eventually(() => engine.calls.filter((c) => c.method === "inserts.getAvailablePluginsPage").length > catalogReads);
      assert.equal(await page.locator(".scan-progress").isVisible(), false);
      assert.deepEqual(callsSince(engine, mark).filter((c) => c.method === "plugins.scan" || c.method === "plugins.cancelScan").map((c) => c.method), ["plugins.scan", "plugins.cancelScan"]);
    });
  });

  it("installs sample instruments from the catalog at the address set, with progress and offline shown", async () => {
    const catalog = [{ id: "grand-piano", name: "Grand Piano", definition: { zones: [{ url: "https://127.0.0.1/piano-c4.wav", note: 60 }] } }, { id: "bad" }, { id: "strings", name: "<b>Strings</b>", definition: { zones: [{ url: "https://127.0.0.1/s.wav", note: 48 }] } }];
    const server = createServer((req, res) => {
      res.writeHead(req.url === "/instruments.json" ? 200 : 404, { "content-type": "application/json", "access-control-allow-origin": "*" });
      res.end(req.url === "/instruments.json" ? JSON.stringify(catalog) : "");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const engine = new InsertsFakeEngine();
    engine.contentStates = new Map([["grand-piano", { id: "grand-piano", state: "missing", progress: 0 }]]);
    try {
      await withMixer(async ({ page, context }) => {
        // The page's origin is not a loopback one: reaching this server needs the browser's permission.
        await context.grantPermissions(["local-network-access"]);
        await page.getByTestId("mixer-plugin-manager").click();
        await page.getByTestId("instrument-catalog-address").fill(`http://127.0.0.1:${server.address().port}/instruments.json`);
        await page.getByTestId("instrument-catalog-load").click();
        await eventually(async () => (await page.getByTestId("instrument-row").count()) === 2);
        const piano = page.locator('[data-instrument-id="grand-piano"]');
        await eventually(async () => (await piano.getByTestId("instrument-state").textContent()) === "missing");
        assert.equal(await page.locator('[data-instrument-id="strings"] .manager-name').textContent(), "<b>Strings</b>");
        await piano.getByTestId("instrument-install").click();
        await until(() => engine.calls.some((c) => c.method === "instruments.installContent"));
        assert.deepEqual(engine.calls.find((c) => c.method === "instruments.installContent").params, { id: "grand-piano", definition: catalog[0].definition });
        await engine.push("sampleContentStatus", { id: "grand-piano", state: "downloading", progress: 0.5 });
        await eventually(async () => (await piano.getByTestId("instrument-state").textContent()) === "downloading 50%");
        // The download fails while the engine holds it as waiting for a connection (as a page marked it before a reload).
        await engine.push("sampleContentStatus", { id: "grand-piano", state: "failed", progress: 0.5, error: "The download stopped", needsConnection: true });
        await eventually(async () => (await piano.getByTestId("instrument-state").getAttribute("data-state")) === "offline");
        // Without a network the engine is told the download waits for one; the plug-in windows then show it offline.
        const marks = () => engine.calls.filter((c) => c.method === "instruments.setContentNeedsConnection").map((c) => c.params);
        await context.setOffline(true);
        await until(() => marks().length === 1);
        assert.deepEqual(marks(), [{ id: "grand-piano", needsConnection: true }]);
        await context.setOffline(false);
        await until(() => marks().length === 2);
        assert.deepEqual(marks()[1], { id: "grand-piano", needsConnection: false });
        await eventually(async () => (await piano.getByTestId("instrument-state").textContent()) === "failed: The download stopped");
      }, { engine });
    } finally {
      server.close();
    }
  });

  it("follows a scan already running to its end and says when a scan could not start", async () => {
    const engine = new InsertsFakeEngine();
    engine.scanRefusal = "running";
    await withMixer(async ({ page }) => {
      await page.getByTestId("mixer-plugin-manager").click();
      await page.getByTestId("scan").click();
      await eventually(async () => /already running/.test(await page.locator(".plugin-manager [data-testid=control-error]").textContent()));
      assert.equal(await page.locator(".scan-progress").isVisible(), true);
      assert.equal(await page.getByTestId("scan").isDisabled(), true);
      await engine.push("pluginScanProgress", { pluginName: "Boot", current: 4, total: 9 });
      await eventually(async () => (await page.getByTestId("scan-label").textContent()) === "4/9 Boot");
      await engine.push("pluginScanComplete", { cancelled: false, filesDone: 9, filesTotal: 9 });
      await eventually(async () => !(await page.locator(".scan-progress").isVisible()));

      engine.scanRefusal = "failed";
      await page.getByTestId("rescan-all").click();
      await eventually(async () => /could not start/.test(await page.locator(".plugin-manager [data-testid=control-error]").textContent()));
      assert.equal(await page.locator(".scan-progress").isVisible(), false);
    }, { engine });
  });

  it("shows a scan still running after a reload", async () => {
    const engine = new InsertsFakeEngine();
    engine.scan = { scanning: true, cancellable: false, current: 2, total: 5, pluginName: "Slow" };
    await withMixer(async ({ page }) => {
      await page.getByTestId("mixer-plugin-manager").click();
      await eventually(async () => (await page.getByTestId("scan-label").textContent()) === "2/5 Slow");
      assert.equal(await page.getByTestId("scan-cancel").isVisible(), false);
    }, { engine });
  });

  it("keeps the start-up notice of a plug-in that closed the program until it is closed, where other notices go by themselves", async () => {
    const engine = new InsertsFakeEngine();
    const message = "TestKeyNamesCrash (VST3) closed Tarnvelle Pro while it was being loaded. It's now blocked so your sessions open safely.";
    engine.startupNotices = [{ code: "plugin-crashed-while-loading", title: "A plug-in closed Tarnvelle Pro", message }];
    // The notices' own timers are held, to be run when the test says.
    const initScript = () => {
      const held = [];
      const plain = window.setTimeout.bind(window);
      window.setTimeout = (fn, ms, ...rest) => (ms === 5000 || ms === 8000 ? held.push(() => fn(...rest)) : plain(fn, ms, ...rest));
      window.__runNoticeTimers = () => held.splice(0).forEach((run) => run());
    };
    await withOpenedPage(browser, { engine, storedDocument: documentWith([track(1001, "Vox")]), initScript }, async ({ page }) => {
      const notices = () => page.getByTestId("notice").allTextContents();
      await eventually(async () => (await notices()).some((t) => t.includes(message)));
      await page.evaluate(() => window.__runNoticeTimers());
      assert.ok((await notices()).some((t) => t.includes(message)), "still shown once the other notices' time is up");
      await page.getByTestId("notice").filter({ hasText: "TestKeyNamesCrash" }).getByRole("button", { name: "Dismiss" }).click();
      await eventually(async () => !(await notices()).some((t) => t.includes(message)));
    });
  });
});

describe("overlays and the storage mirror", () => {
  it("reports an open menu's rectangle and an empty list once it closes; the storage is mirrored at start", async () => {
    await withMixer(async ({ page, engine }) => {
      await until(() => engine.mirror.length > 0);
      assert.ok(engine.mirror[0].replace && typeof engine.mirror[0].replace === "object");
      const before = engine.overlays.length;
      await page.getByTestId("file-menu").click();
      await eventually(() => engine.overlays.slice(before).some((o) => o.rects.length === 1));
      const open = engine.overlays.slice(before).find((o) => o.rects.length === 1);
      const box = await boxOf(page.getByTestId("file-menu-panel"));
      assert.deepEqual([open.rects[0].x, open.rects[0].y, open.rects[0].width, open.rects[0].height], [box.x, box.y, box.width, box.height].map(Math.round));
      assert.equal(open.modal, false);
      assert.ok(open.viewport.width > 0);
      await page.keyboard.press("Escape");
      await page.mouse.click(700, 500);
      await eventually(() => engine.overlays.at(-1).rects.length === 0);
      // A key written and then removed reaches the mirror as a value, then as null.
      await page.evaluate(() => localStorage.setItem("mirror-probe", "1"));
      await eventually(() => engine.mirror.some((m) => m.set?.["mirror-probe"] === "1"), 20000);
      await page.evaluate(() => localStorage.removeItem("mirror-probe"));
      await eventually(() => engine.mirror.some((m) => m.set && "mirror-probe" in m.set && m.set["mirror-probe"] === null), 20000);
    });
  });
});

describe("plug-in windows", () => {
  async function openWindow(engine, insertId, surface = "builtin-plugin") {
    const link = engine.windowFor(insertId);
    const opened = await openPage(browser, { engine: link, path: `plugin-window.html?tarnvelleSurface=${surface}&insertId=${insertId}`, viewport: { width: 900, height: 700 } });
    await opened.page.waitForFunction(() => document.body.dataset.ready === "true");
    return { ...opened, link };
  }

  it("draws a control for every parameter of each built-in type; a move sends its id and a value in range", async () => {
    const engine = new InsertsFakeEngine();
    engine.tracks.push({ id: 1001, name: "Vox", type: "audio", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
    // One page shows each type's window in turn.
    const { page, context, link, consoleErrors } = await openWindow(engine, "none");
    try {
      for (const type of Object.keys(engine.table)) {
        // One at a time: a track holds at most 20 inserts.
        engine.inserts = [];
        const insert = engine.addInsert({ trackId: "1001", pluginType: type });
        link.retarget(insert.id);
        await page.goto(`${origin}/plugin-window.html?tarnvelleSurface=builtin-plugin&insertId=${insert.id}`);
        await page.waitForFunction(() => document.body.dataset.ready === "true");
        const ids = await page.locator("[data-param-id]").evaluateAll((els) => els.map((e) => e.dataset.paramId));
        assert.deepEqual(ids.slice().sort(), Object.keys(insert.parameters).sort(), type);
        const ready = link.calls.find((c) => c.method === "pluginWindow.ready");
        assert.ok(ready.params.contentWidth > 0 && ready.params.contentHeight > 0, type);
        // Types with a graph face show their list on its own tab.
        if (await page.getByTestId("face-tab-list").count()) await page.getByTestId("face-tab-list").click();
        const slider = page.locator("[data-param-id] .param-slider").first();
        if (await slider.count()) {
          const id = await slider.evaluate((e) => e.closest("[data-param-id]").dataset.paramId);
          const def = engine.table[type].find((p) => p.id === id);
          await slider.focus();
          await page.keyboard.press("ArrowRight");
          await until(() => link.calls.some((c) => c.method === "inserts.setParameter"));
          const call = link.calls.find((c) => c.method === "inserts.setParameter");
          assert.equal(call.params.insertId, insert.id);
          assert.equal(call.params.paramId, id, type);
          assert.ok(call.params.value >= def.min && call.params.value <= def.max && call.params.value !== def.default, `${type} ${id} ${call.params.value}`);
        }
      }
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });

  it("plays a key clicked as long as it is held, and a key played from the keyboard as a note of the preview's length", async () => {
    const engine = new InsertsFakeEngine();
    engine.tracks.push({ id: 1003, name: "Keys", type: "midi", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
    const insert = engine.addInsert({ trackId: "1003", pluginType: "SYNTH" });
    const { page, context, link } = await openWindow(engine, insert.id);
    try {
      const previews = () => link.calls.filter((c) => c.method.startsWith("midi.preview")).map((c) => [c.method, c.params]);
      const key = page.locator('[data-testid="key"][data-note="60"]');
      await key.click();
      await until(() => previews().length === 2);
      assert.deepEqual(previews().map(([m]) => m), ["midi.previewNoteOn", "midi.previewNoteOff"]);
      await key.focus();
      await page.keyboard.press("Enter");
      await until(() => previews().length === 3);
      assert.deepEqual(previews()[2], ["midi.previewNote", { trackId: "1003", pitch: 60, velocity: 100, durationMs: 200 }]);
    } finally {
      await context.close();
    }
  });

  it("puts a refused value back with the engine's sentence, ignores other inserts' states and moves the meter with telemetry", async () => {
    const engine = new InsertsFakeEngine();
    engine.tracks.push({ id: 1001, name: "Vox", type: "audio", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
    const insert = engine.addInsert({ trackId: "1001", pluginType: "COMPRESSOR" });
    engine.refusedParameters.set("ratio", "Compressor is not available, so its parameters cannot be changed.");
    const { page, context, link } = await openWindow(engine, insert.id);
    try {
      await page.getByTestId("face-tab-list").click();
      const ratio = page.locator('[data-param-id="ratio"]');
      await ratio.getByTestId("param-entry").fill("8");
      await ratio.getByTestId("param-entry").press("Enter");
      await ratio.getByTestId("param-error").waitFor();
      assert.equal(await ratio.getByTestId("param-error").textContent(), "Compressor is not available, so its parameters cannot be changed.");
      assert.equal(await ratio.locator(".param-slider").inputValue(), "4");

      await until(() => engine.telemetry?.insertId === insert.id);
      assert.deepEqual(engine.telemetry.kinds, ["gainReduction", "levels"]);
      await engine.telemetryFrame({ gainReductionDb100: -650, levels: { inputDb100: -1200, outputDb100: -1850 } });
      await eventually(async () => (await page.getByTestId("gr-meter").getAttribute("data-db")) === "-6.5");
      // Another insert's frame and a spectrum of the wrong length change nothing.
      await link.push("insertTelemetry", { subscriptionId: engine.telemetry.subscriptionId, insertId: "other", timestamp: 1, gainReductionDb100: -2000 });
      await engine.telemetryFrame({ gainReductionDb100: -650, spectrumDb10: [1, 2, 3] });
      await page.waitForTimeout(80);
      assert.equal(await page.getByTestId("gr-meter").getAttribute("data-db"), "-6.5");

      await link.push("pluginWindowState", { insertId: "other", status: "editorCrashed" });
      await page.waitForTimeout(50);
      assert.equal(await page.getByTestId("editor-crashed").isVisible(), false);
    } finally {
      await context.close();
    }
  });

  it("offers Open Anyway after a crash; Space in the window plays through the main page; Ctrl+W closes", async () => {
    await withMixer(async ({ page: main, engine }) => {
      const insert = engine.addInsert({ trackId: "1001", pluginType: "DELAY" });
      const { page, context, link } = await openWindow(engine, insert.id);
      try {
        await link.push("pluginWindowState", { insertId: insert.id, status: "editorCrashed" });
        await page.getByTestId("editor-crashed").waitFor();
        assert.match(await page.getByTestId("crash-message").textContent(), /Delay/);
        await page.getByTestId("open-anyway").click();
        await until(() => link.calls.some((c) => c.method === "pluginWindow.openAnyway"));

        await page.locator("body").click({ position: { x: 5, y: 690 } });
        await page.keyboard.press("Space");
        await until(() => link.calls.some((c) => c.method === "pluginWindow.forwardKey"));
        assert.deepEqual(link.calls.find((c) => c.method === "pluginWindow.forwardKey").params.key.key, " ");
        await until(() => engine.calls.some((c) => c.method === "transport.play"));
        await page.keyboard.press("Control+w");
        await until(() => link.calls.some((c) => c.method === "pluginWindow.close"));
        // Space went down and up; Ctrl+W went nowhere.
        assert.deepEqual(link.calls.filter((c) => c.method === "pluginWindow.forwardKey").map((c) => [c.params.key.key, c.params.key.type ?? "keydown"]), [[" ", "keydown"], [" ", "keyup"]]);
      } finally {
        await context.close();
      }
      void main;
    });
  });

  it("undoes a parameter gesture as one step and brings deleted inserts back with their settings and state", async () => {
    await withMixer(async ({ page: main, engine }) => {
      const comp = engine.addInsert({ trackId: "1001", pluginType: "COMPRESSOR", supportsKeyInput: true });
      Object.assign(comp.parameters, { threshold: -30, makeupGain: 3 });
      comp.bypassed = true;
      comp.keyInput = { kind: "track", trackId: "1002" };
      comp.automationEnabledParams = ["ratio"];
      const gain = engine.addInsert({ trackId: "1001", pluginType: "VST3-Gain", pluginName: "TestGain", isExternal: true, parameters: { gain: 0.7 }, pluginPath: "/home/user/.vst3/TestGain.vst3" });
      await engine.pushInserts();
      await eventually(async () => (await rack(main, "1001").getByTestId("insert-slot").count()) === 2);

      const { page, context } = await openWindow(engine, comp.id);
      try {
        // A drag sends many values but is one gesture; a typed value is another.
        await page.getByTestId("face-tab-list").click();
        const slider = page.locator('[data-param-id="threshold"] .param-slider');
        const b = await boxOf(slider);
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await page.mouse.down();
        for (const dx of [10, 25, 40, 60]) {
          await page.mouse.move(b.x + b.width / 2 + dx, b.y + b.height / 2);
          await page.waitForTimeout(40);
        }
        await page.mouse.up();
        const ratio = page.locator('[data-param-id="ratio"]');
        await ratio.getByTestId("param-entry").fill("8");
        await ratio.getByTestId("param-entry").press("Enter");
        await eventually(() => engine.calls.filter((c) => c.method === "inserts.automationRequest" && c.params.kind === "gestureEnd").length === 2);
      } finally {
        await context.close();
      }
      const setCalls = engine.calls.filter((c) => c.method === "inserts.setParameter" && c.params.paramId === "threshold");
      assert.ok(setCalls.length >= 2, "the drag sent several values");
      const dragged = comp.parameters.threshold;
      assert.ok(dragged > -30);
      assert.equal(comp.parameters.ratio, 8);

      // The gesture pushes reach the main page after the window's calls; under load, later.
      await eventually(async () => /Ratio/.test(await main.evaluate(() => window.__tarnvelleRegions.nextUndoLabel())));
      let mark = engine.calls.length;
      await undo(main);
      await eventually(() => comp.parameters.ratio === 4);
      await main.keyboard.press("Control+z");
      await eventually(() => comp.parameters.threshold === -30);
      await main.keyboard.press("Control+y");
      await eventually(() => comp.parameters.threshold === dragged);
      assert.deepEqual(insertMethods(engine, mark), [
        { method: "inserts.setParameter", params: { insertId: comp.id, paramId: "ratio", value: 4 } },
        { method: "inserts.setParameter", params: { insertId: comp.id, paramId: "threshold", value: -30 } },
        { method: "inserts.setParameter", params: { insertId: comp.id, paramId: "threshold", value: dragged } },
      ]);

      // Deleted and undone: the same id in the same slot with every setting it had.
      // Whether it can be keyed belongs to the plug-in type, which the fake does not model.
      const settings = (id) => {
        const { supportsKeyInput, ...rest } = engine.insertJson(engine.insertById(id));
        return rest;
      };
      const before = settings(comp.id);
      await deleteInsert(main, engine, "1001", comp.id);
      await undo(main);
      await eventually(() => engine.insertById(comp.id)?.keyInput && engine.insertById(comp.id)?.automationEnabledParams);
      assert.deepEqual(settings(comp.id), before);
      await rack(main, "1001").locator(`[data-insert-id="${comp.id}"].bypassed`).waitFor();

      // An external plug-in comes back from the state file written just before its delete.
      mark = engine.calls.length;
      await deleteInsert(main, engine, "1001", gain.id);
      const written = engine.calls.find((c) => c.method === "inserts.getById" && c.params.includeExternalState === true);
      assert.equal(written?.params.insertId, gain.id);
      await undo(main);
      await eventually(() => !!engine.insertById(gain.id));
      const create = insertMethods(engine, mark).find((c) => c.method === "inserts.create");
      assert.match(create.params.externalStateRef.path, /^plugin-state\/sha256-[0-9a-f]{64}\.tvs-plugin-state$/);
      assert.deepEqual(create.params.resolveHints, { pluginPath: "/home/user/.vst3/TestGain.vst3", pluginUniqueId: "00000001" });
      assert.equal(create.params.slotIndex, 1);
      assert.equal(insertMethods(engine, mark).filter((c) => c.method === "inserts.setParameter").length, 0, "the state holds the values");
      await main.keyboard.press("Control+y");
      await eventually(() => !engine.insertById(gain.id));
    });
  });

  it("undoes a band handle's drag in the EQ's window as one step, named as the window names the band", async () => {
    await withMixer(async ({ page: main, engine }) => {
      const eq = engine.addInsert({ trackId: "1001", pluginType: "EQ" });
      await engine.pushInserts();
      await rack(main, "1001").getByTestId("insert-slot").waitFor();
      const { page, context, link } = await openWindow(engine, eq.id);
      try {
        await page.getByTestId("face-tab-curve").click();
        const b = await boxOf(page.locator('[data-testid="eq-handle"][data-band="4"]'));
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await page.mouse.down();
        await page.mouse.move(b.x + b.width / 2 + 80, b.y + b.height / 2 - 40, { steps: 6 });
        await page.mouse.up();
        await eventually(() => link.calls.filter((c) => c.method === "inserts.automationRequest" && c.params.kind === "gestureEnd").length === 2);
      } finally {
        await context.close();
      }
      const dragged = { band3Freq: eq.parameters.band3Freq, band3Gain: eq.parameters.band3Gain };
      assert.ok(dragged.band3Freq > 1000 && dragged.band3Gain > 0, JSON.stringify(dragged));

      await eventually(async () => (await main.evaluate(() => window.__tarnvelleRegions.nextUndoLabel())) === "Change Band 4 Frequency and Gain of EQ");
      let mark = engine.calls.length;
      await undo(main);
      await eventually(() => insertMethods(engine, mark).length === 2);
      assert.deepEqual(insertMethods(engine, mark), [
        { method: "inserts.setParameter", params: { insertId: eq.id, paramId: "band3Gain", value: 0 } },
        { method: "inserts.setParameter", params: { insertId: eq.id, paramId: "band3Freq", value: 1000 } },
      ]);
      assert.equal(await main.evaluate(() => window.__tarnvelleRegions.nextUndoLabel()), "", "one step held both");
      mark = engine.calls.length;
      await main.keyboard.press("Control+y");
      await eventually(() => insertMethods(engine, mark).length === 2);
      assert.deepEqual(insertMethods(engine, mark), [
        { method: "inserts.setParameter", params: { insertId: eq.id, paramId: "band3Freq", value: dragged.band3Freq } },
        { method: "inserts.setParameter", params: { insertId: eq.id, paramId: "band3Gain", value: dragged.band3Gain } },
      ]);
    });
  });

  it("ends a drag still held when its window closes: what it moved so far is one step, and what the control does next is a step of its own", async () => {
    await withMixer(async ({ page: main, engine }) => {
      engine.pushListOnSet = true;
      const comp = engine.addInsert({ trackId: "1001", pluginType: "COMPRESSOR" });
      await engine.pushInserts();
      await rack(main, "1001").getByTestId("insert-slot").waitFor();
      const label = () => main.evaluate(() => window.__tarnvelleRegions.nextUndoLabel());
      const { page, context, link } = await openWindow(engine, comp.id);
      const told = () => link.calls.filter((c) => c.method === "inserts.automationRequest" || c.method === "pluginWindow.close").map((c) => (c.method === "pluginWindow.close" ? ["close"] : [c.params.kind, c.params.value]));
      // Every value sent has had the engine's answer (the window tells each answer as a change).
      const settled = async () => {
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await eventually(() => told().at(-1)?.[1] === comp.parameters.threshold);
      };
      let cut;
      try {
        await page.getByTestId("face-tab-list").click();
        const b = await boxOf(page.locator('[data-param-id="threshold"] .param-slider'));
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await page.mouse.down();
        await page.mouse.move(b.x + b.width / 2 + 40, b.y + b.height / 2, { steps: 4 });
        await settled();
        cut = comp.parameters.threshold;
        assert.ok(cut > -24, `${cut}`);
        // Closed with the button still held: the gesture ends, with the engine's value, before the window asks to go.
        await page.keyboard.press("Control+w");
        await until(() => told().some(([kind]) => kind === "close"));
        const closedAt = told().findIndex(([kind]) => kind === "close");
        assert.deepEqual(told().slice(closedAt - 1, closedAt + 1), [["gestureEnd", cut], ["close"]]);
        await eventually(async () => (await label()) === "Change Threshold of Compressor");
        // The control, still held, moves on: a gesture of its own from where the first ended.
        await page.mouse.move(b.x + b.width / 2 + 90, b.y + b.height / 2, { steps: 4 });
        await settled();
        await page.mouse.up();
        await eventually(() => told().filter(([kind]) => kind === "gestureEnd").length === 2);
        const resumed = told().slice(told().findIndex(([kind]) => kind === "close") + 1);
        assert.deepEqual(resumed[0], ["gestureBegin", cut]);
        assert.deepEqual(resumed.at(-1), ["gestureEnd", comp.parameters.threshold]);
      } finally {
        await context.close();
      }
      const last = comp.parameters.threshold;
      assert.ok(last > cut, `${last} after ${cut}`);
      const mark = engine.calls.length;
      await undo(main);
      await eventually(() => comp.parameters.threshold === cut);
      await main.keyboard.press("Control+z");
      await eventually(() => comp.parameters.threshold === -24);
      assert.deepEqual(insertMethods(engine, mark), [
        { method: "inserts.setParameter", params: { insertId: comp.id, paramId: "threshold", value: cut } },
        { method: "inserts.setParameter", params: { insertId: comp.id, paramId: "threshold", value: -24 } },
      ]);
      assert.equal(await label(), "");
    });
  });

  // A gesture whose window went without a word: the engine relayed its begin
  // and the values, never its end. What the page does next ends it.
  const endedWithoutWord = [
    {
      what: "the rack opens the window again",
      then: async (main, engine, comp) => {
        await rack(main, "1001").locator(`[data-insert-id="${comp.id}"] .insert-name`).dblclick();
        await eventually(() => engine.calls.some((c) => c.method === "inserts.openEditor"));
      },
      steps: ["Change Threshold of Compressor"],
    },
    {
      what: "the insert is deleted from its rack",
      then: (main, engine, comp) => deleteInsert(main, engine, "1001", comp.id),
      // The drag's step comes before the delete's, so that the insert comes back with what the drag left.
      steps: ["Delete Compressor", "Change Threshold of Compressor"],
    },
    {
      what: "the insert goes with its track, which cannot come back",
      then: async (main, engine, comp) => {
        engine.inserts = engine.inserts.filter((i) => i.id !== comp.id);
        await engine.pushInserts();
        await rack(main, "1001").locator(`[data-insert-id="${comp.id}"]`).waitFor({ state: "detached" });
      },
      steps: [],
    },
  ];

  it("ends a gesture whose window went without its end when the window opens again or the insert goes", async () => {
    await withMixer(async ({ page: main, engine }) => {
      const label = () => main.evaluate(() => window.__tarnvelleRegions.nextUndoLabel());
      for (const { what, then, steps } of endedWithoutWord) {
        engine.inserts = [];
        const comp = engine.addInsert({ trackId: "1001", pluginType: "COMPRESSOR" });
        await engine.pushInserts();
        await rack(main, "1001").locator(`[data-insert-id="${comp.id}"]`).waitFor();
        assert.equal(await label(), "", what);
        await engine.push("insertAutomationRequest", { insertId: comp.id, kind: "gestureBegin", parameterId: "threshold", value: -24, previousValue: -24 });
        comp.parameters.threshold = -12;
        await engine.pushInserts();
        await engine.push("insertAutomationRequest", { insertId: comp.id, kind: "gestureChange", parameterId: "threshold", value: -12 });
        await then(main, engine, comp);
        for (const step of steps) {
          await eventually(async () => (await label()) === step);
          await undo(main);
          await eventually(async () => (await label()) !== step);
        }
        assert.equal(await label(), "", what);
        if (!steps.length) continue;
        await eventually(() => engine.insertById(comp.id)?.parameters.threshold === -24);
        // The window's next gesture is a step of its own.
        await main.keyboard.press("Control+y");
        await eventually(async () => (await label()) === steps.at(-1));
        await engine.push("insertAutomationRequest", { insertId: comp.id, kind: "gestureBegin", parameterId: "ratio", value: 4, previousValue: 4 });
        engine.insertById(comp.id).parameters.ratio = 6;
        await engine.push("insertAutomationRequest", { insertId: comp.id, kind: "gestureEnd", parameterId: "ratio", value: 6 });
        await eventually(async () => (await label()) === "Change Ratio of Compressor");
        await undo(main);
        await eventually(async () => (await label()) === steps.at(-1));
        // Back to a clean history for the next case.
        await undo(main);
        await eventually(async () => (await label()) === "");
      }
    });
  });

  // Gestures as the engine relays them to the main page: [kind, insert, parameter, value at the end].
  // "cut": the window went while the engine's answer to that value was still
  // on its way, so its forced end tells the value from before.
  const gestureCases = [
    {
      what: "a parameter left where it was is left out of the step",
      gestures: [["begin", "eq", "band3Freq"], ["begin", "eq", "band3Gain"], ["begin", "eq", "band3Q"], ["end", "eq", "band3Freq", 1500], ["end", "eq", "band3Q"], ["end", "eq", "band3Gain", 4]],
      steps: [["Change Band 4 Frequency and Gain of EQ", [["eq", "band3Gain", 0], ["eq", "band3Freq", 1000]]]],
    },
    {
      what: "a gesture begun while another of the insert is open joins its step",
      gestures: [["begin", "eq", "band3Freq"], ["begin", "eq", "band3Gain"], ["end", "eq", "band3Freq", 500], ["begin", "eq", "band3Q"], ["end", "eq", "band3Gain", -3], ["end", "eq", "band3Q", 2]],
      steps: [["Change Band 4 Frequency, Gain and Q of EQ", [["eq", "band3Q", 1], ["eq", "band3Gain", 0], ["eq", "band3Freq", 1000]]]],
    },
    {
      what: "two bands keep their numbers",
      gestures: [["begin", "eq", "band2Gain"], ["begin", "eq", "band3Gain"], ["end", "eq", "band2Gain", 2], ["end", "eq", "band3Gain", 5]],
      steps: [["Change Band 3 Gain and Band 4 Gain of EQ", [["eq", "band3Gain", 0], ["eq", "band2Gain", 0]]]],
    },
    {
      what: "gestures of two inserts at once are a step each",
      gestures: [["begin", "eq", "band3Gain"], ["begin", "comp", "threshold"], ["end", "eq", "band3Gain", 6], ["end", "comp", "threshold", -12]],
      steps: [["Change Threshold of Compressor", [["comp", "threshold", -24]]], ["Change Band 4 Gain of EQ", [["eq", "band3Gain", 0]]]],
    },
    { what: "a group where nothing changed is no step", gestures: [["begin", "eq", "band3Freq"], ["begin", "eq", "band3Gain"], ["end", "eq", "band3Gain"], ["end", "eq", "band3Freq"]], steps: [] },
    {
      what: "a window gone before the engine's answer: the step holds what the engine holds",
      gestures: [["begin", "eq", "band2Freq"], ["begin", "eq", "band2Gain"], ["cut", "eq", "band2Freq", 700], ["cut", "eq", "band2Gain", -4]],
      steps: [["Change Band 3 Frequency and Gain of EQ", [["eq", "band2Gain", 0], ["eq", "band2Freq", 500]]]],
    },
  ];

  it("makes one undo step of the gestures of one insert that overlap, of the parameters they changed", async () => {
    await withMixer(async ({ page: main, engine }) => {
      const inserts = { eq: engine.addInsert({ trackId: "1001", pluginType: "EQ" }), comp: engine.addInsert({ trackId: "1001", pluginType: "COMPRESSOR" }) };
      await engine.pushInserts();
      await eventually(async () => (await rack(main, "1001").getByTestId("insert-slot").count()) === 2);
      const label = () => main.evaluate(() => window.__tarnvelleRegions.nextUndoLabel());
      for (const { what, gestures, steps } of gestureCases) {
        // Each case starts with every earlier step undone.
        assert.equal(await label(), "", what);
        for (const [kind, key, parameterId, value] of gestures) {
          const insert = inserts[key];
          const now = insert.parameters[parameterId];
          if (kind === "begin") await engine.push("insertAutomationRequest", { insertId: insert.id, kind: "gestureBegin", parameterId, value: now, previousValue: now });
          else if (kind === "cut") {
            const told = insert.parameters[parameterId];
            insert.parameters[parameterId] = value;
            await engine.push("insertAutomationRequest", { insertId: insert.id, kind: "gestureEnd", parameterId, value: told, cut: true });
          } else {
            // The window's values reach the engine before the end that carries them.
            if (value !== undefined) insert.parameters[parameterId] = value;
            await engine.push("insertAutomationRequest", { insertId: insert.id, kind: "gestureEnd", parameterId, value: insert.parameters[parameterId] });
          }
        }
        for (const [stepLabel, restored] of steps) {
          await eventually(async () => (await label()) === stepLabel).catch(() => undefined);
          assert.equal(await label(), stepLabel, what);
          const mark = engine.calls.length;
          await undo(main);
          await eventually(() => insertMethods(engine, mark).length === restored.length);
          assert.deepEqual(
            insertMethods(engine, mark),
            restored.map(([key, paramId, value]) => ({ method: "inserts.setParameter", params: { insertId: inserts[key].id, paramId, value } })),
            what,
          );
        }
        assert.equal(await label(), "", what);
      }
    });
  });

  it("fetches a 350-parameter schema page by page, each once, asks again for a page that is gone, and sends typed text as text", async () => {
    const engine = new InsertsFakeEngine();
    engine.tracks.push({ id: 1001, name: "Vox", type: "audio", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
    const insert = engine.addInsert({ trackId: "1001", pluginType: "VST3-Many", pluginName: "Many Params", isExternal: true, parameters: { p0: 0.5 } });
    engine.schemaParameters.set(insert.id, externalParameters(350));
    const { page, context, link } = await openWindow(engine, insert.id, "external-plugin-chrome");
    try {
      assert.equal(await page.getByTestId("chrome-name").textContent(), "Many Params");
      assert.equal(await page.getByTestId("chrome-track").textContent(), "Vox");
      assert.ok(link.calls.some((c) => c.method === "pluginWindow.presentReady"));
      await page.getByTestId("chrome-parameters").click();
      await page.locator('[data-testid="schema-row"][data-param-id="p0"]').waitFor();
      const list = page.getByTestId("schema-list");
      for (const top of [2900, 5900, 8900, 10500, 0, 6000]) {
        await list.evaluate((el, y) => (el.scrollTop = y), top);
        await page.waitForTimeout(60);
      }
      await page.locator('[data-testid="schema-row"][data-param-id="p349"]').count();
      await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await page.locator('[data-testid="schema-row"][data-param-id="p349"]').waitFor();
      const offsets = link.calls.filter((c) => c.method === "inserts.getParameterSchema").map((c) => c.params.offset);
      assert.deepEqual(offsets.slice().sort((a, b) => a - b), [0, 100, 200, 300]);
      assert.equal(new Set(engine.schemaServed).size, engine.schemaServed.length, "no page read twice");

      // A page that is gone is asked for once more; gone twice, the list says so.
      engine.schemaFailures = 2;
      const asked = link.calls.filter((c) => c.method === "inserts.getParameterSchema").length;
      await page.getByTestId("schema-search").fill("Parameter 1");
      await eventually(async () => /could not be loaded/.test(await page.getByTestId("schema-status").textContent()));
      assert.equal(link.calls.filter((c) => c.method === "inserts.getParameterSchema").length, asked + 2);
      engine.schemaFailures = 1;
      await page.getByTestId("schema-search").fill("Parameter 2");
      await page.locator('[data-testid="schema-row"][data-param-id="p2"]').waitFor();
      assert.equal(await page.getByTestId("schema-status").textContent(), "");
      await page.getByTestId("schema-search").fill("");

      await list.evaluate((el) => (el.scrollTop = 0));
      const entry = page.locator('[data-testid="schema-row"][data-param-id="p2"] [data-testid="schema-entry"]');
      await entry.waitFor();
      await entry.fill("2.5 kHz");
      await entry.press("Enter");
      await until(() => link.calls.some((c) => c.method === "inserts.setParameter"));
      assert.deepEqual(link.calls.find((c) => c.method === "inserts.setParameter").params, { insertId: insert.id, paramId: "p2", value: "2.5 kHz" });
      // One gesture for the main page's history: from the value before to the one the engine made of the text.
      await until(() => link.calls.filter((c) => c.method === "inserts.automationRequest").length === 2);
      assert.deepEqual(link.calls.filter((c) => c.method === "inserts.automationRequest").map((c) => c.params), [
        { insertId: insert.id, kind: "gestureBegin", parameterId: "p2", value: 0.5, previousValue: 0.5 },
        { insertId: insert.id, kind: "gestureEnd", parameterId: "p2", value: 0.25 },
      ]);
    } finally {
      await context.close();
    }
  });

  async function openChrome() {
    const engine = new InsertsFakeEngine();
    engine.tracks.push({ id: 1001, name: "Vox", type: "audio", muted: false, soloed: false, color: "", gainDb: 0, pan: 0, channelCount: 2 });
    const insert = engine.addInsert({ trackId: "1001", pluginType: "VST3-Few", pluginName: "Few Params", isExternal: true, parameters: { p0: 0.5 } });
    engine.schemaParameters.set(insert.id, externalParameters(3));
    return { insert, ...(await openWindow(engine, insert.id, "external-plugin-chrome")) };
  }

  it("keeps a native editor's header the window's only strip, and says there what the window says", async () => {
    const { insert, page, context, link } = await openChrome();
    try {
      const top = await page.evaluate(() => ({ strips: document.querySelectorAll("header, .floating-strip").length, at: document.elementFromPoint(10, 2).closest('[data-testid="chrome-strip"]') !== null }));
      assert.deepEqual(top, { strips: 0, at: true });
      const why = "Few Params's own editor is built on GTK 2, which cannot run inside Tarnvelle Pro; its parameters are shown instead.";
      link.push("pluginWindowState", { insertId: insert.id, status: "ready", message: why });
      await eventually(async () => (await page.getByTestId("chrome-status").textContent()) === why);
      const inStrip = await page.evaluate(() => {
        const s = document.querySelector('[data-testid="chrome-strip"]').getBoundingClientRect();
        const t = document.querySelector('[data-testid="chrome-status"]').getBoundingClientRect();
        return t.height > 0 && t.top >= s.top && t.bottom <= s.bottom;
      });
      assert.ok(inStrip, "the sentence stands inside the strip");
    } finally {
      await context.close();
    }
  });

  it("asks the window for room for the parameter list, and for the strip alone once the button or Escape closes it", async () => {
    const { page, context, link } = await openChrome();
    try {
      const asked = () => link.calls.filter((c) => c.method === "pluginWindow.ready").map((c) => c.params.contentHeight);
      assert.deepEqual(asked(), [76]);
      const panel = page.getByTestId("chrome-parameter-panel");
      const open = async () => {
        const before = asked().length;
        await page.getByTestId("chrome-parameters").click();
        await page.locator('[data-testid="schema-row"][data-param-id="p2"]').waitFor();
        await until(() => asked().length === before + 1);
        // The strip, the search and eight rows at the least.
        assert.equal(asked().at(-1), 76 + 72 + 8 * 30);
        assert.ok(link.calls.filter((c) => c.method === "pluginWindow.ready").at(-1).params.contentWidth >= 520);
      };
      const closedAgain = async () => {
        await eventually(async () => (await panel.isHidden()) && asked().at(-1) === 76);
        assert.equal(await page.getByTestId("chrome-parameters").getAttribute("aria-expanded"), "false");
      };
      await open();
      await page.getByTestId("chrome-parameters").click();
      await closedAgain();

      // Escape in a search holding text clears it; once empty, Escape closes the list, and the main page never hears it.
      await open();
      await page.getByTestId("schema-search").fill("Parameter 1");
      await page.getByTestId("schema-search").press("Escape");
      assert.equal(await panel.isHidden(), false);
      await page.getByTestId("schema-search").fill("");
      await page.getByTestId("schema-search").press("Escape");
      await closedAgain();
      await open();
      await page.locator("body").press("Escape");
      await closedAgain();
      assert.equal(link.calls.filter((c) => c.method === "pluginWindow.forwardKey").length, 0);
    } finally {
      await context.close();
    }
  });
});
