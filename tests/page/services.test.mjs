// The page's links outside the session against the fake engine, with the
// outside services as routes of the page's origin: sign-in, the update
// banner, problem reports and the page's own faults, breadcrumbs and
// profiles, the help, sending a session to support and generated-audio
// streams.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { ServicesFakeEngine, allCalls, idToken, routeServices, serviceSettings } from "./fakeServices.mjs";
import { beyondContract, eventually, launchBrowser, openPage, origin, pageDir, until, waitForBoot, withOpenedPage } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function withServices(fn, { engine = new ServicesFakeEngine(), handlers = {}, expectedConsole = [] } = {}) {
  return withOpenedPage(browser, { engine }, fn, {
    expectedConsole,
    prepare: async (opened) => {
      await opened.page.evaluate((s) => localStorage.setItem("tarnvelle.services.v1", JSON.stringify(s)), serviceSettings(origin));
      return { seen: await routeServices(opened.page, origin, handlers) };
    },
  });
}


const callsOf = (engine, method) => allCalls(engine).filter((c) => c.method === method);

async function helpMenu(page, testId) {
  await page.click('[data-testid="help-menu"]');
  await page.click(`[data-testid="${testId}"]`);
}

const noticeTexts = (page) => page.$$eval('[data-testid="notice"]', (els) => els.map((e) => e.textContent));

describe("account", () => {
  it("signs in through the browser, exchanges the code once, keeps the tokens and signs out", async () => {
    const token = idToken({ sub: "u-1", name: "Ada Example", email: "ada@example.com" });
    await withServices(async ({ page, engine, seen }) => {
      // A callback nobody asked for changes nothing.
      await engine.push("authCallback", { code: "stray", codeVerifier: "v", redirectUri: "http://127.0.0.1:1/" });
      await helpMenu(page, "account-sign");
      await until(() => callsOf(engine, "auth.startGoogleOAuth").length === 1);
      assert.equal(callsOf(engine, "auth.startGoogleOAuth")[0].params.clientId, "client-1");
      await engine.push("authCallback", { code: "c-42", codeVerifier: "ver-1", redirectUri: "http://127.0.0.1:5000/callback" });
      await eventually(async () => (await page.textContent('[data-testid="account-name"]')) === "Ada Example");
      const tokenRequests = seen.filter((s) => s.name === "token");
      assert.equal(tokenRequests.length, 1);
      const form = new URLSearchParams(tokenRequests[0].body);
      assert.equal(form.get("code"), "c-42");
      assert.equal(form.get("code_verifier"), "ver-1");
      assert.equal(form.get("redirect_uri"), "http://127.0.0.1:5000/callback");
      assert.equal(form.get("grant_type"), "authorization_code");
      const saved = callsOf(engine, "auth.saveState");
      assert.equal(saved.length, 1);
      assert.equal(saved[0].params.idToken, token);
      assert.equal(saved[0].params.refreshToken, "r-1");
      assert.equal(saved[0].params.email, "ada@example.com");
      assert.ok(saved[0].params.tokenExpiresAt > Date.now());

      await helpMenu(page, "account-sign");
      await until(() => callsOf(engine, "auth.clearState").length === 1);
      assert.equal(callsOf(engine, "auth.clearState")[0].params.email, "ada@example.com");
      await eventually(async () => (await page.textContent('[data-testid="account-name"]')) === "");
    }, { handlers: { token: () => ({ body: { id_token: token, refresh_token: "r-1", expires_in: 3600 } }) } });
  });

  it("says why a sign-in ended without one and saves nothing", async () => {
    await withServices(async ({ page, engine }) => {
      await helpMenu(page, "account-sign");
      await until(() => callsOf(engine, "auth.startGoogleOAuth").length === 1);
      await engine.push("authCallback", { error: "OAuth timed out" });
      await eventually(async () => (await noticeTexts(page)).some((t) => t.includes("Sign-in timed out")));
      // Sign in works again, and a refused exchange keeps nothing.
      await helpMenu(page, "account-sign");
      await until(() => callsOf(engine, "auth.startGoogleOAuth").length === 2);
      await engine.push("authCallback", { code: "c", codeVerifier: "v", redirectUri: "http://127.0.0.1:1/" });
      await eventually(async () => (await noticeTexts(page)).some((t) => t.includes("invalid_grant")));
      assert.equal(callsOf(engine, "auth.saveState").length, 0);
      assert.equal(await page.textContent('[data-testid="account-name"]'), "");
    }, { handlers: { token: () => ({ status: 400, body: { error: "invalid_grant" } }) }, expectedConsole: [/status of 400/] });
  });
  it("refreshes a sign-in before its token runs out, and signs out when the refresh is refused", async () => {
    const engine = new ServicesFakeEngine();
    const fresh = idToken({ sub: "u-1", name: "Ada Example", email: "ada@example.com" });
    let refusals = 0;
    await withServices(async ({ page, seen }) => {
      engine.stored = { authenticated: true, userId: "u-1", email: "ada@example.com", displayName: "Ada Example", refreshToken: "r-old", idToken: "x.y.z", tokenExpiresAt: Date.now() + 60000, canChangePassword: false };
      await page.evaluate(() => window.__tarnvelleServices.account.load());
      await until(() => callsOf(engine, "auth.saveState").length === 1);
      const form = new URLSearchParams(seen.find((s) => s.name === "token").body);
      assert.equal(form.get("grant_type"), "refresh_token");
      assert.equal(form.get("refresh_token"), "r-old");
      const saved = callsOf(engine, "auth.saveState")[0].params;
      assert.equal(saved.idToken, fresh);
      assert.equal(saved.refreshToken, "r-old", "a refresh that names no new refresh token keeps the old one");
      assert.ok(saved.tokenExpiresAt > Date.now() + 3000000);
      // The next refresh is refused: the account is signed out with a reason.
      refusals = 1;
      engine.stored = { ...engine.stored, tokenExpiresAt: Date.now() };
      await page.evaluate(() => window.__tarnvelleServices.account.load());
      await until(() => callsOf(engine, "auth.clearState").length === 1);
      assert.equal(callsOf(engine, "auth.clearState")[0].params.reason, "Session expired");
      await eventually(async () => (await page.textContent('[data-testid="account-name"]')) === "");
    }, { engine, handlers: { token: () => (refusals ? { status: 401, body: { error: "invalid_grant" } } : { body: { id_token: fresh, expires_in: 3600 } }) }, expectedConsole: [/status of 401/] });
  });
});

describe("updates", () => {
  const state = (status, extra = {}) => ({ status, currentVersion: "1.1.3", availableVersion: "1.2.0", releaseNotes: "", error: "", progress: 0, installOnNextLaunch: false, ...extra });

  it("follows checking, available, downloading and ready, and quits to update (at once: nothing is unsaved)", async () => {
    await withServices(async ({ page, engine }) => {
      await engine.push("updateState", state("checking"));
      await eventually(async () => (await page.textContent('[data-testid="update-title"]')).includes("Checking"));
      const notes = "Fixes <script>window.__injected = 1</script> and <b>more</b>. See https://example.com/notes.";
      await engine.push("updateState", state("available", { releaseNotes: notes }));
      await eventually(async () => (await page.textContent('[data-testid="update-notes"]')).includes("<script>"));
      assert.equal(await page.$$eval('[data-testid="update-notes"] script, [data-testid="update-notes"] b', (e) => e.length), 0);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
      assert.equal(await page.$eval('[data-testid="update-notes"] a', (a) => a.textContent), "https://example.com/notes");
      await page.click('[data-testid="update-notes"] a');
      await until(() => callsOf(engine, "openExternalUrl").some((c) => c.params.url === "https://example.com/notes"));
      // An odd push is ignored.
      await beyondContract(engine, () => engine.push("updateState", { status: "exploded" }));
      await engine.push("updateState", state("downloading", { progress: 40 }));
      await eventually(async () => (await page.$eval('[data-testid="update-progress"] .update-progress-fill', (e) => e.style.width)) === "40%");
      await engine.push("updateState", state("ready", { progress: 100 }));
      await page.waitForSelector('[data-testid="update-quit"]');
      await page.click('[data-testid="update-quit"]');
      await until(() => callsOf(engine, "app.closeWindow").length === 1);
      await until(() => callsOf(engine, "app.confirmQuit").length === 1);
      await page.waitForSelector('[data-testid="shutdown"]:not([hidden])');
      assert.equal(await page.locator('[data-testid="quit-dialog"]').isHidden(), true, "nothing to save: nothing asked");
    });
  });

  it("does not offer to quit while recording or bouncing, and reads notes cut short in full", async () => {
    await withServices(async ({ page, engine }) => {
      engine.update = state("available", { releaseNotes: "Everything about\n[truncated]" });
      engine.fullNotes = "Everything about 1.2.0, complete.";
      await engine.push("updateState", engine.update);
      await eventually(async () => (await page.textContent('[data-testid="update-notes"]')) === "Everything about 1.2.0, complete.");
      await engine.push("transportState", { ...engine.transportState(), isRecording: true, isPlaying: true });
      await engine.push("updateState", state("ready", { progress: 100 }));
      await eventually(async () => (await page.getAttribute('[data-testid="update-banner"]', "data-status")) === "ready");
      assert.equal(await page.$('[data-testid="update-quit"]'), null);
      await engine.push("transportState", { ...engine.transportState(), isRecording: false });
      await page.waitForSelector('[data-testid="update-quit"]');
      // Nor while a bounce renders (its call is answered when the render ends).
      engine.held.add("bounce.mix");
      await page.evaluate(() => void window.__tarnvelleServices.bridge.call("bounce.mix", {}).catch(() => undefined));
      await page.waitForSelector('[data-testid="update-quit"]', { state: "detached" });
    });
  });
});

describe("problem reports", () => {
  // The engine lists only reports it could read (it sets unreadable files aside).
  it("sends waiting reports: an accepted one is acknowledged, a too large one reported back", async () => {
    const engine = new ServicesFakeEngine();
    engine.queued = [
      { schemaVersion: 3, reportId: "aaa-1", incidentType: "crash", occurredAt: "2026-12-01T10:00:00Z", details: { note: "<img src=x onerror=alert(1)>" } },
      { schemaVersion: 3, reportId: "bbb-2", incidentType: "hang", occurredAt: "2026-12-02T10:00:00Z", details: { big: "x".repeat(2000) } },
    ];
    await withServices(async ({ page, seen }) => {
      await page.waitForSelector('[data-testid="reports-panel"]:not([hidden])');
      assert.equal(await page.$$eval('[data-testid="reports-list"] li', (e) => e.length), 2);
      await page.click('[data-report="aaa-1"] [data-testid="report-details"]');
      await eventually(async () => (await page.textContent('[data-testid="report-detail"]')).includes("<img src=x"));
      assert.equal(await page.$$eval('[data-testid="report-detail"] img', (e) => e.length), 0);
      await page.click('[data-testid="reports-send"]');
      await until(() => engine.acknowledged.length === 1 && engine.uploadFailures.length === 1);
      assert.deepEqual(engine.acknowledged, ["aaa-1"]);
      const failure = engine.uploadFailures[0];
      assert.equal(failure.reportId, "bbb-2");
      assert.equal(failure.kind, "too_large");
      assert.equal(failure.status, 413);
      assert.ok(failure.measuredBytes > 2000);
      assert.deepEqual(seen.filter((s) => s.name === "intake").map((s) => JSON.parse(s.body).reportId), ["aaa-1", "bbb-2"]);
    }, { engine, handlers: { intake: (req) => (JSON.parse(req.body).reportId === "aaa-1" ? { status: 200, body: {} } : { status: 413, body: "too big" }) }, expectedConsole: [/status of 413/] });
  });

  // A refusal of the report is final (the engine quarantines it); a server
  // fault, a timeout or a rate limit is counted and the report tried again.
  it("keeps reports queued when the intake cannot be reached, and reports a refusal or a passing fault with its answer", async () => {
    const engine = new ServicesFakeEngine();
    const answers = {
      "ddd-4": { status: 422, body: "bad schema" },
      "eee-5": { status: 429, body: "slow down" },
      "fff-6": { status: 408, body: "timed out" },
      "ggg-7": { status: 503, body: "later" },
    };
    engine.queued = ["ccc-3", ...Object.keys(answers)].map((reportId) => ({ reportId, incidentType: "crash", occurredAt: "" }));
    await withServices(async ({ page }) => {
      await page.waitForSelector('[data-testid="reports-panel"]:not([hidden])');
      await page.click('[data-testid="reports-send"]');
      await until(() => engine.uploadFailures.length === 4);
      await eventually(async () => (await noticeTexts(page)).some((t) => t.includes("1 could not be accepted") && t.includes("4 will be tried again")));
      assert.deepEqual(engine.acknowledged, []);
      assert.deepEqual(engine.uploadFailures.map((f) => [f.reportId, f.kind, f.status, f.answer]), [
        ["ddd-4", "rejected", 422, "bad schema"],
        ["eee-5", "server_error", 429, "slow down"],
        ["fff-6", "server_error", 408, "timed out"],
        ["ggg-7", "server_error", 503, "later"],
      ]);
    }, {
      engine,
      handlers: { intake: (req) => answers[JSON.parse(req.body).reportId] ? { ...answers[JSON.parse(req.body).reportId], contentType: "text/plain" } : "abort" },
      expectedConsole: [/ERR_CONNECTION_REFUSED/, /status of 422/, /status of 429/, /status of 408/, /status of 503/],
    });
  });

  it("turns a page fault into one frontend report per distinct message", async () => {
    await withServices(async ({ page, engine }) => {
      await page.evaluate(() => {
        for (let i = 0; i < 3; i++) setTimeout(() => { throw new Error("the mixer fell over"); }, 0);
        setTimeout(() => Promise.reject(new Error("a promise nobody caught")), 0);
      });
      await until(() => engine.enqueued.length === 2);
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(engine.enqueued.length, 2);
      const error = engine.enqueued.find((r) => r.details.kind === "error");
      assert.equal(error.incidentType, "frontend_diagnostic");
      assert.match(error.details.message, /the mixer fell over/);
      assert.match(engine.enqueued.find((r) => r.details.kind === "unhandledrejection").details.message, /nobody caught/);
    }, { expectedConsole: [/the mixer fell over/, /nobody caught/] });
  });
});

describe("breadcrumbs and the busy indicator", () => {
  it("leaves breadcrumbs and a profile for a save, without the file's contents", async () => {
    const engine = new ServicesFakeEngine();
    await withServices(async ({ page }) => {
      // Opening the session at start was timed as a profile of its own.
      const boot = engine.background.filter((c) => c.method.startsWith("diagnostics.profile"));
      assert.equal(boot[0].params.profileType, "session_open");
      await until(() => engine.background.some((c) => c.method === "diagnostics.profileEnd"));
      assert.equal(engine.background.find((c) => c.method === "diagnostics.profileEnd").params.outcome, "completed");
      assert.deepEqual(engine.background.filter((c) => c.method === "diagnostics.breadcrumb").map((c) => c.params.action), ["open"]);
      const mark = engine.background.length;
      await page.click('[data-testid="file-menu"]');
      await page.click('[data-testid="save-session"]');
      await page.fill('[data-testid="field-name"]', "Crumbs");
      await page.click('[data-testid="dialog-ok"]');
      await until(() => engine.background.slice(mark).some((c) => c.method === "diagnostics.profileEnd"));
      const after = engine.background.slice(mark);
      const crumbs = after.filter((c) => c.method === "diagnostics.breadcrumb");
      assert.deepEqual(crumbs.map((c) => c.params.action), ["save"]);
      assert.ok(!JSON.stringify(crumbs).includes("Crumbs.tvs"), "no path or contents in a breadcrumb");
      assert.equal(after.find((c) => c.method === "diagnostics.profileBegin").params.profileType, "session_save");
      assert.equal(after.find((c) => c.method === "diagnostics.profileEnd").params.outcome, "completed");
      const phases = after.filter((c) => c.method === "diagnostics.profilePhase").map((c) => `${c.params.phase}:${c.params.state}`);
      assert.ok(phases.includes("fs.writeFileAtomic:begin") && phases.includes("fs.writeFileAtomic:end"), phases.join(" "));
    }, { engine });
  });

  it("opens the engine's last report of waiting requests from the busy indicator", async () => {
    const engine = new ServicesFakeEngine();
    await withServices(async ({ page }) => {
      engine.held.add("tracks.create");
      await page.click('[data-testid="add-audio-track"]');
      await until(() => engine.calls.some((c) => c.method === "tracks.create"));
      const id = engine.calls.find((c) => c.method === "tracks.create").id;
      await engine.push("bridgePending", { running: [{ id, ms: 2500 }], queued: [], held: [] });
      await page.waitForSelector('#busy-indicator.on');
      await page.click("#busy-indicator");
      await eventually(async () => (await page.textContent('[data-testid="pending-popover"]')).includes("tracks.create: running for"));
    }, { engine });
  });
});

describe("help", () => {
  const helpDir = join(pageDir, "help");
  const readHelp = (name) => JSON.parse(readFileSync(join(helpDir, name), "utf8"));

  it("names only topics that exist and parse, in the navigation and the index", () => {
    const files = new Set(readdirSync(helpDir));
    const named = new Set([...readHelp("navigation.json").sections.flatMap((s) => s.topics), ...readHelp("index.json").topics.map((t) => t.id)]);
    assert.ok(named.size >= 15);
    for (const id of named) {
      assert.ok(files.has(`${id}.json`), `${id} is named but missing`);
      const topic = readHelp(`${id}.json`);
      assert.equal(topic.id, id);
      assert.equal(typeof topic.title, "string");
      for (const r of topic.related ?? []) assert.ok(files.has(`${r}.json`), `${id} links to missing ${r}`);
    }
    for (const legacy of Object.values(readHelp("legacy-topics.json").topics)) assert.ok(files.has(`${legacy}.json`));
  });

  it("has a handler for every shortcut in the table, none outside it, and a reference made from the table", async () => {
    await withServices(async ({ page }) => {
      const { table, handlers } = await page.evaluate(() => ({ table: window.__tarnvelleShortcuts.table(), handlers: window.__tarnvelleShortcuts.handlers() }));
      assert.deepEqual([...handlers].sort(), [...table].sort());
      assert.deepEqual(readHelp("shortcuts.json").shortcuts.map((s) => s.id), table);
      await page.keyboard.press("F1");
      await page.waitForSelector('[data-testid="help-panel"]:not([hidden])');
      await page.click('[data-topic="reference.keyboard-shortcuts"]');
      await eventually(async () => (await page.$$eval('[data-testid="help-shortcuts"] kbd', (e) => e.length)) === table.length);
      const headings = await page.$$eval('[data-testid="help-shortcuts"] th', (e) => e.map((x) => x.textContent));
      assert.deepEqual(headings, [...new Set(headings)], "each group is one heading");
      const rows = await page.$$eval('[data-testid="help-shortcuts"] kbd', (e) => e.map((x) => x.textContent));
      for (const keys of ["Ctrl+B", "Ctrl+K", "Ctrl+E", "R", "Shift+R", "F1", "F11"]) assert.ok(rows.includes(keys), `${keys} is in the reference`);
    });
  });

  it("names only menu entries, tooltips and help topics that exist, each showing the command's keys, and the page names no keys outside the table", async () => {
    const table = JSON.parse(readFileSync(new URL("../../web/src/shell/shortcutTable.json", import.meta.url), "utf8")).shortcuts;
    const files = new Set(readdirSync(helpDir));
    const textOf = (v) => (typeof v === "string" ? [v] : Array.isArray(v) ? v.flatMap(textOf) : v && typeof v === "object" ? Object.values(v).flatMap(textOf) : []);
    const mentions = (text, key) => new RegExp(`(^|[\\s(])${key.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}($|[\\s),.;:])`).test(text);
    for (const s of table.filter((x) => x.topic)) {
      assert.ok(files.has(`${s.topic}.json`), `${s.id}: topic ${s.topic} exists`);
      const body = textOf(readHelp(`${s.topic}.json`).body).join(" ");
      assert.ok(s.keys.some((k) => mentions(body, k)), `${s.id}: ${s.topic} names ${s.keys.join(" or ")}`);
    }
    await withServices(async ({ page }) => {
      const seen = await page.evaluate((entries) => entries.map((s) => {
        const menu = s.menu ? document.querySelector(`[data-testid="${s.menu}"]`) : null;
        const titled = s.title ? document.querySelector(`[data-testid="${s.title}"]`) : null;
        return { id: s.id, menu: s.menu ? menu?.querySelector('[data-testid="menu-keys"]')?.textContent ?? "(missing)" : null, title: s.title ? titled?.getAttribute("title") ?? "(missing)" : null };
      }), table);
      for (const [i, s] of table.entries()) {
        if (s.menu) assert.equal(seen[i].menu, s.keys[0], `${s.id}: menu entry ${s.menu} shows its keys`);
        if (s.title) assert.ok(seen[i].title.includes(`(${s.keys[0]}`), `${s.id}: the tooltip of ${s.title} names ${s.keys[0]}: "${seen[i].title}"`);
      }
      // Every key a menu shows or a tooltip names is one the page handles.
      const named = await page.evaluate(() => [
        ...[...document.querySelectorAll('[data-testid="menu-keys"]')].map((e) => e.textContent),
        ...[...document.querySelectorAll("[title]")].flatMap((e) => [...e.getAttribute("title").matchAll(/\(([^);]+)[);]/g)].map((m) => m[1])),
      ]);
      const keySpec = /^((Ctrl|Shift)\+)*([A-Z]|F\d{1,2}|Space|Home|Delete)$/;
      const known = new Set(table.flatMap((s) => s.keys));
      for (const keys of named.filter((k) => keySpec.test(k))) assert.ok(known.has(keys), `${keys} is named in the page but not in the shortcut table`);
      assert.ok(named.filter((k) => keySpec.test(k)).length >= 10);
    });
  });

  it("has topics for plug-ins, instruments, MIDI editing, automation, recording, analysis and audio settings in the contents", async () => {
    const inContents = new Set(readHelp("navigation.json").sections.flatMap((s) => s.topics));
    const wanted = ["plugins.inserts", "plugins.manager", "instruments.builtin", "editing.midi-editor", "mixing.automation", "recording.arm-inputs", "recording.takes", "analysis.loudness", "analysis.spectrum", "analysis.regions", "setup.audio-settings"];
    for (const id of wanted) assert.ok(inContents.has(id), `${id} is in the contents`);
    await withServices(async ({ page }) => {
      await page.keyboard.press("F1");
      await page.waitForSelector('[data-testid="help-panel"]:not([hidden])');
      await page.click('[data-testid="help-contents"] [data-topic="recording.takes"]');
      await eventually(async () => (await page.textContent('[data-testid="help-topic-title"]')) === "Count-in, loop passes and captures");
    });
  });

  it("searches titles and bodies, best first, and takes any text as plain words", async () => {
    await withServices(async ({ page }) => {
      await page.keyboard.press("F1");
      await page.waitForSelector('[data-testid="help-panel"]:not([hidden])');
      const found = (q) => page.evaluate((query) => window.__tarnvelleServices.help.find(query).map((t) => t.id), q);
      // [query, the topic it finds first]; the last two occur only in topic bodies.
      const cases = [
        ["automation", "mixing.automation"],
        ["count-in", "recording.takes"],
        ["masking", "analysis.spectrum"],
        ["buffer size", "setup.audio-settings"],
        ["rescan", "plugins.manager"],
        ["LUFS", "analysis.loudness"],
        ["no clear key", "analysis.regions"],
        // Not every word need occur: the topics holding most of them come first.
        ["tempo change", "timeline.transport"],
        ["loop metronome playhead xyzzy", "timeline.transport"],
        ["arpeggiator", "instruments.builtin"],
        ["centroid", "analysis.spectrum"],
      ];
      for (const [query, first] of cases) assert.equal((await found(query))[0], first, query);
      // Pattern characters are letters to look for, and a long query is words like any other.
      for (const query of ["(.*+?[", "\\", "^$|{}", "a".repeat(1000), "[".repeat(1000)]) assert.deepEqual(await found(query), [], query.slice(0, 20));
      assert.equal((await found("automation ".repeat(91).slice(0, 1000)))[0], "mixing.automation");
      await page.fill('[data-testid="help-search"]', "(.*" + "x".repeat(997));
      await eventually(async () => (await page.textContent('[data-testid="help-results"]')) === "No topic matches.");
      await page.fill('[data-testid="help-search"]', "automation");
      await page.waitForSelector('[data-testid="help-results"] [data-topic="mixing.automation"]');
    });
  });

  it("finds the bounce topic, shows a missing topic as such and keeps topic text as text", async () => {
    await withServices(async ({ page, engine }) => {
      await page.keyboard.press("F1");
      await page.waitForSelector('[data-testid="help-panel"]:not([hidden])');
      await page.fill('[data-testid="help-search"]', "bounce");
      await page.waitForSelector('[data-testid="help-results"] [data-topic="delivery.bounce-mix"]');
      await page.click('[data-testid="help-results"] [data-topic="delivery.bounce-mix"]');
      await eventually(async () => (await page.textContent('[data-testid="help-topic-title"]')) === "Bouncing the mix");
      await page.evaluate(() => window.__tarnvelleServices.help.show("editing.no-such-topic"));
      await page.waitForSelector('[data-testid="help-missing"]');
      assert.equal(await page.textContent('[data-testid="help-missing"]'), "This help topic is not available.");
      await page.evaluate(() => window.__tarnvelleServices.help.show("../../etc/passwd"));
      await page.waitForSelector('[data-testid="help-missing"]');
      await page.keyboard.press("Escape");
      assert.equal(await page.isVisible('[data-testid="help-panel"]'), false);
      assert.equal(callsOf(engine, "openExternalUrl").length, 0);
    }, { expectedConsole: [/404/] });
  });
});

describe("saving", () => {
  it("writes a change made just before the save, while the page has drawn no frame since", async () => {
    const engine = new ServicesFakeEngine();
    await withServices(async ({ page }) => {
      const written = (name) => {
        const file = [...(engine.files?.entries() ?? [])].reverse().find(([path]) => path.endsWith(`${name}.tvs`));
        return file ? JSON.parse(file[1].contents) : null;
      };
      const saves = (name) => engine.calls.filter((c) => c.method === "fs.writeFileAtomic" && String(c.params.path).endsWith(`${name}.tvs`)).length;
      await page.click('[data-testid="file-menu"]');
      await page.click('[data-testid="save-session"]');
      await page.fill('[data-testid="field-name"]', "Clicked");
      await page.click('[data-testid="dialog-ok"]');
      await until(() => saves("Clicked") === 1);
      assert.equal(written("Clicked").metronomeEnabled, false);
      // A busy page can hold its next frame back for seconds: none comes
      // between the click's answer and the save here.
      await page.evaluate(() => { window.requestAnimationFrame = () => 0; });
      await page.getByRole("button", { name: "Metronome click" }).click();
      await until(() => engine.transport.metronome === true);
      await page.evaluate(() => document.querySelector('[data-testid="save-session"]').click());
      await until(() => saves("Clicked") === 2);
      assert.equal(written("Clicked").metronomeEnabled, true, "the click switched on is saved");
    }, { engine });
  });
});

describe("support case", () => {
  async function saveSession(page, engine, name) {
    await page.click('[data-testid="file-menu"]');
    await page.click('[data-testid="save-session"]');
    await page.fill('[data-testid="field-name"]', name);
    await page.click('[data-testid="dialog-ok"]');
    await until(() => engine.calls.some((c) => c.method === "fs.writeFileAtomic" && String(c.params.path).endsWith(`${name}.tvs`)));
  }

  it("refuses a bad case id before any call, then prepares, uploads and discards the case", async () => {
    const engine = new ServicesFakeEngine();
    await withServices(async ({ page, seen }) => {
      await saveSession(page, engine, "Case Song");
      await helpMenu(page, "send-to-support");
      for (const bad of ["../x", "", "a b", "case/7", "ü"]) {
        await page.fill('[data-testid="support-case-id"]', bad);
        await page.click('[data-testid="support-send"]');
        await eventually(async () => (await page.textContent('[data-testid="support-status"]')).includes("A case number is"));
      }
      assert.equal(callsOf(engine, "diagnostics.prepareCaseUpload").length, 0);
      await page.fill('[data-testid="support-case-id"]', "CASE_7-b");
      await page.click('[data-testid="support-send"]');
      await until(() => engine.discarded.length === 2);
      const prep = callsOf(engine, "diagnostics.prepareCaseUpload")[0].params;
      assert.equal(prep.caseId, "CASE_7-b");
      assert.match(prep.projectPath, /Case Song\/Case Song\.tvs$/);
      assert.match(prep.sessionId, /^[A-Za-z0-9_-]{1,128}$/);
      assert.deepEqual(engine.uploads.map((u) => u.url), [`${origin}/svc/storage/CASE_7-b/case.tvs.gz`, `${origin}/svc/storage/CASE_7-b/breadcrumbs.json`]);
      assert.deepEqual(engine.discarded, ["/cfg/Diagnostics/case-uploads/case.tvs.gz", "/cfg/Diagnostics/case-uploads/breadcrumbs.json"]);
      await eventually(async () => (await page.textContent('[data-testid="support-status"]')).includes("was sent for case CASE_7-b"));
      assert.equal(seen.length, 0, "the engine uploads, not the page");

      engine.caseAnswer = { status: "too_large", tvsBytes: 300 * 1024 * 1024 };
      await page.click('[data-testid="support-send"]');
      await eventually(async () => (await page.textContent('[data-testid="support-status"]')).includes("too large to send (300 MB)"));
      engine.caseAnswer = { status: "error", error: "project_unreadable" };
      await page.click('[data-testid="support-send"]');
      await eventually(async () => (await page.textContent('[data-testid="support-status"]')).includes("could not be read completely"));
      assert.equal(engine.uploads.length, 2);
    }, { engine });
  });
});

describe("generated audio", () => {
  const bucketEvent = (streamId, from, n, receivedSec) => ({ streamId, receivedSec, peaksFrom: from, bucketSec: 0.05, leftMin: Array(n).fill(-0.5), leftMax: Array(n).fill(0.5), rightMin: Array(n).fill(-0.25), rightMax: Array(n).fill(0.25) });

  it("grows the waveform from the stream's pushes, plays, pauses and seeks, and shows the result", async () => {
    const engine = new ServicesFakeEngine();
    await withServices(async ({ page, seen }) => {
      await helpMenu(page, "generated-audio");
      await page.fill('[data-testid="stream-prompt"]', "a slow piano");
      await page.click('[data-testid="stream-generate"]');
      await until(() => callsOf(engine, "liveStream.open").length === 1);
      assert.deepEqual(JSON.parse(seen.find((s) => s.name === "generate").body), { prompt: "a slow piano" });
      const open = callsOf(engine, "liveStream.open")[0].params;
      assert.deepEqual(open, { kind: "morwen", url: "http://127.0.0.1:7000/stream", body: "{\"id\":1}", headers: { "X-Job": "j1" } });
      const buckets = () => page.evaluate(() => window.__tarnvelleServices.stream.peaks.buckets);
      await engine.push("liveStream", bucketEvent("ls-1", 0, 40, 2));
      await eventually(async () => (await buckets()) === 40);
      await engine.push("liveStream", bucketEvent("ls-other", 40, 40, 4)); // another stream's push
      await engine.push("liveStream", bucketEvent("ls-1", 40, 60, 5));
      await eventually(async () => (await buckets()) === 100);
      // The waveform is drawn on the next animation frame after the pushes.
      const litPixels = () =>
        page.evaluate(() => {
          const c = document.querySelector('[data-testid="stream-wave"]');
          const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
          let n = 0;
          for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 200) n++;
          return n;
        });
      await eventually(async () => (await litPixels()) > 100);

      await page.click('[data-testid="stream-play"]');
      await until(() => callsOf(engine, "liveStream.play").length === 1);
      assert.equal(callsOf(engine, "liveStream.play")[0].params.streamId, "ls-1");
      await page.waitForSelector('[data-testid="stream-buffering"]:not([hidden])');
      await engine.push("previewState", { playing: true, currentTimeSec: 1, durationSec: 5, ended: false, buffering: false });
      await page.waitForSelector('[data-testid="stream-buffering"]', { state: "hidden" });
      await page.click('[data-testid="stream-play"]');
      await until(() => callsOf(engine, "preview.pause").length === 1);
      await page.click('[data-testid="stream-play"]');
      await until(() => callsOf(engine, "preview.resume").length === 1);
      const box = await page.$eval('[data-testid="stream-wave"]', (c) => c.getBoundingClientRect().toJSON());
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await until(() => callsOf(engine, "preview.seek").length === 1);
      assert.ok(Math.abs(callsOf(engine, "preview.seek")[0].params.sec - 2.5) < 0.1);

      await engine.push("liveStreamDone", { streamId: "ls-1", ok: true, status: 200, bodyResource: engine.snapshot({ body: "{\"title\":\"Slow Piano <i>1</i>\"}" }) });
      await eventually(async () => (await page.textContent('[data-testid="stream-result"]')) === "Finished: Slow Piano <i>1</i>");
      await page.click('[data-testid="stream-close"]');
      await until(() => callsOf(engine, "liveStream.close").some((c) => c.params.streamId === "ls-1"));
    }, { engine, handlers: { generate: () => ({ body: { kind: "morwen", url: "http://127.0.0.1:7000/stream", body: { id: 1 }, headers: { "X-Job": "j1", bad: 5 } } }) } });
  });

  it("downloads the finished audio into the session's folder and imports it, and says when a download is incomplete", async () => {
    const engine = new ServicesFakeEngine();
    await withServices(async ({ page }) => {
      await page.click('[data-testid="file-menu"]');
      await page.click('[data-testid="save-session"]');
      await page.fill('[data-testid="field-name"]', "Gen");
      await page.click('[data-testid="dialog-ok"]');
      await until(() => engine.calls.some((c) => c.method === "fs.writeFileAtomic" && String(c.params.path).endsWith("Gen.tvs")));
      await helpMenu(page, "generated-audio");
      await page.click('[data-testid="stream-generate"]');
      await until(() => engine.streams === 1);
      await engine.push("liveStreamDone", { streamId: "ls-1", ok: true, status: 200, bodyResource: engine.snapshot({ body: JSON.stringify({ title: "Night/Drive", audioUrl: "https://gen.example/a/take.flac" }) }) });
      await page.waitForSelector('[data-testid="stream-add"]:not([hidden])');
      engine.downloadAnswer = { success: false, error: "Download incomplete: received 600 of 1000 bytes", statusCode: 200 };
      await page.click('[data-testid="stream-add"]');
      await eventually(async () => (await page.textContent('[data-testid="stream-status"]')) === "Download incomplete: received 600 of 1000 bytes.");
      engine.downloadAnswer = null;
      await page.click('[data-testid="stream-add"]');
      await until(() => engine.calls.some((c) => c.method === "clips.import"));
      const d = engine.downloads.at(-1);
      assert.equal(d.url, "https://gen.example/a/take.flac");
      assert.match(d.destPath, /\/Gen\/audio-files\/Night_Drive\.flac$/);
      assert.equal(engine.calls.find((c) => c.method === "clips.import").params.filePath, d.destPath);
      await eventually(async () => (await page.textContent('[data-testid="stream-status"]')) === "Night_Drive.flac was added to the session.");
    }, { engine, handlers: { generate: () => ({ body: { kind: "morwen", url: "https://gen.example/stream" } }) } });
  });

  it("shows a refused address and a failed stream, which it closes", async () => {
    const engine = new ServicesFakeEngine();
    let answer = { kind: "morwen", url: "http://remote.example/stream" };
    await withServices(async ({ page }) => {
      await helpMenu(page, "generated-audio");
      await page.click('[data-testid="stream-generate"]');
      await eventually(async () => (await page.textContent('[data-testid="stream-status"]')) === "Live streams must use https.");
      answer = { kind: "morwen", url: "https://gen.example/stream" };
      await page.click('[data-testid="stream-generate"]');
      await until(() => engine.streams === 1);
      await engine.push("liveStreamDone", { streamId: "ls-1", ok: false, status: 502, bodyResource: engine.snapshot({ body: "{\"error\":\"The music stream was malformed.\"}" }) });
      await eventually(async () => (await page.textContent('[data-testid="stream-status"]')) === "The stream failed (status 502): The music stream was malformed.");
      await until(() => callsOf(engine, "liveStream.close").length === 1);
      assert.equal(await page.isDisabled('[data-testid="stream-play"]'), true);
    }, { engine, handlers: { generate: () => ({ body: answer }) } });
  });
});
