// Every place of the page that a text sends the user to exists: the paths
// ("Audio > Buffer size") of the engine's notices and refusals and of the
// help topics are walked on the page, clicking each step as a user would, and
// the selectors the engine's sentences name are found where they say.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { FakeEngine } from "./fakeEngine.mjs";
import { InsertsFakeEngine } from "./fakeInserts.mjs";
import { RecordingFakeEngine } from "./fakeRecording.mjs";
import { eventually, launchBrowser, withOpenedPage } from "./harness.mjs";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The places the engine's texts name, as the engine writes them.
function enginePlaces() {
  const header = readFileSync(join(repo, "errors", "InterfacePlaces.h"), "utf8");
  return [...header.matchAll(/constexpr const char\* (\w+) = "([^"]+)";/g)].map((m) => ({ name: m[1], text: m[2] }));
}

// Every string of the help topics that holds a path.
function helpTexts() {
  const dir = join(repo, "web", "src", "help", "topics");
  const texts = [];
  const collect = (file, v) => {
    if (typeof v === "string") {
      if (v.includes(" > ")) texts.push({ file, text: v });
    } else if (v && typeof v === "object") for (const x of Object.values(v)) collect(file, x);
  };
  for (const file of readdirSync(dir).filter((f) => f.endsWith(".json"))) collect(file, JSON.parse(readFileSync(join(dir, file), "utf8")));
  return texts;
}

// The page's own sources and the engine's hold no path outside the texts collected here.
function strayPaths() {
  const stray = [];
  const path = /[A-Za-z….] > [A-Z]/;
  const walk = (dir, exts, skip) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      if (entry.isDirectory()) {
        if (!skip.includes(entry.name)) walk(full, exts, skip);
      } else if (exts.some((e) => entry.name.endsWith(e)) && !full.endsWith(join("errors", "InterfacePlaces.h"))) {
        for (const [i, line] of readFileSync(full, "utf8").split("\n").entries()) {
          if (/^\s*(\/\/|\*|#)/.test(line)) continue;
          for (const m of line.matchAll(/"((?:[^"\\]|\\.)*)"|`([^`]*)`/g)) if (path.test(m[1] ?? m[2])) stray.push(`${full}:${i + 1}: ${m[0]}`);
        }
      }
    }
  };
  walk(join(repo, "web", "src"), [".ts"], ["help"]);
  for (const d of ["app", "engine", "recording", "render", "plugins", "timeline", "services", "bridge", "windows", "monitoring", "diagnostics", "settings", "analysis", "errors", "instruments", "rack", "requests"])
    walk(join(repo, d), [".cpp", ".h"], []);
  return stray;
}

// Splits a text at its paths: the words that may open each (the longest first
// is tried first), the steps between, and the words that may close it.
function pathsIn(text) {
  const found = [];
  const parts = text.split(" > ");
  for (let i = 0; i + 1 < parts.length; ) {
    const before = parts[i].split(" ").map((w) => w.replace(/^[("]+/, ""));
    const first = [];
    for (let n = Math.min(3, before.length); n >= 1; n--) first.push(before.slice(before.length - n).join(" "));
    let j = i + 1;
    const middle = [];
    // A step between two arrows is a label; prose there ends this path and the next begins in it.
    while (j + 1 < parts.length && !/[.,;] | (or|and) /.test(parts[j]) && parts[j].split(" ").length <= 4) middle.push(parts[j++]);
    const tail = parts[j].split(" ");
    const last = [];
    for (let n = Math.min(6, tail.length); n >= 1; n--) last.push(tail.slice(0, n).join(" ").replace(/[.,;:)"]+$/, ""));
    found.push({ first, middle, last });
    i = j;
  }
  return found;
}

// Walks one path on the page: opens the first step among the page's visible
// buttons, then finds each next step inside what opened and opens it in turn.
// Answers null when the whole path exists, or the step that was not found.
async function walk(page, path) {
  return page.evaluate(async ({ first, middle, last }) => {
    const norm = (s) => s.replace(/\s+/g, " ").replace(/…/g, "...").trim().replace(/\.\.\.$/, "").toLowerCase();
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    // A menu entry's name without the shortcut shown beside it.
    const withoutShortcut = (el) => {
      const copy = el.cloneNode(true);
      for (const k of copy.querySelectorAll(".menu-shortcut, .menu-keys")) k.remove();
      return copy.textContent ?? "";
    };
    const labelOf = (el) => (el.matches("label") ? (el.querySelector("span")?.textContent ?? "") : withoutShortcut(el));
    const settle = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const find = (selector, candidates, exclude) => {
      for (const c of candidates)
        for (const el of document.querySelectorAll(selector))
          if (!exclude.has(el) && visible(el) && norm(labelOf(el)) === norm(c)) return el;
      return null;
    };
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    const before = new Set();
    let el = find("button.title-action", first, before) ?? find("button", first, before);
    if (!el) return `no button named ${first.at(-1)}`;
    const steps = [...middle.map((m) => [m]), last];
    for (const candidates of steps) {
      const shownBefore = new Set([...document.querySelectorAll("*")].filter(visible));
      el.click();
      await settle();
      const next = find("button, [role=menuitem], h2, h3, h4, legend, label, summary, .section-title", candidates, shownBefore);
      if (!next) return `nothing named ${candidates.at(-1)} after ${el.textContent.trim()}`;
      el = next;
    }
    return null;
  }, path);
}

// The fake that answers what the place's panel reads when it opens.
function engineFor(path) {
  if (path.first.includes("Audio")) return new RecordingFakeEngine();
  if (path.first.includes("Plug-ins")) return new InsertsFakeEngine();
  return new FakeEngine();
}

async function walkOnNewPage(path) {
  let why;
  await withOpenedPage(browser, { engine: engineFor(path) }, async ({ page }) => {
    why = await walk(page, path);
  });
  return why;
}

describe("places named by texts", () => {
  it("every path of the engine's texts and the help exists on the page, and none is written elsewhere", async () => {
    const texts = [...enginePlaces().filter((p) => p.text.includes(" > ")).map((p) => ({ file: p.name, text: p.text })), ...helpTexts()];
    assert.ok(texts.length >= 6, "the texts with paths were found");
    const missing = [];
    for (const t of texts)
      for (const path of pathsIn(t.text)) {
        const why = await walkOnNewPage(path);
        if (why) missing.push(`${t.file}: "${t.text}": ${why}`);
      }
    assert.deepEqual(missing, []);
    assert.deepEqual(strayPaths(), [], "a path written outside errors/InterfacePlaces.h or the help topics is not checked here");
  });

  it("the walk refuses places that do not exist", async () => {
    for (const text of ["File > Session Settings > Audio Driver", "Settings > Audio", "Audio > Latency wizard", "Help > Send session to nobody"]) {
      const [path] = pathsIn(text);
      assert.notEqual(await walkOnNewPage(path), null, text);
    }
  });

  it("the track's Input menu and the mixer strip's Output menu are where the sentences say", async () => {
    const prose = Object.fromEntries(enginePlaces().map((p) => [p.name, p.text]));
    assert.equal(prose.trackInputMenu, "the Input menu on its track");
    assert.equal(prose.trackOutputMenu, "the Output menu on its mixer strip");
    await withOpenedPage(browser, { engine: new FakeEngine() }, async ({ page }) => {
      await page.click('[data-testid="add-audio-track"]');
      await eventually(async () => (await page.locator('[data-testid="track-row"] select[aria-label="Input"]').count()) === 1);
      assert.ok(await page.locator('[data-testid="track-row"] select[aria-label="Input"]').isVisible());
      await page.keyboard.press("x");
      await eventually(async () => page.locator('[data-testid="strip"] select[aria-label="Output"]').first().isVisible());
    });
  });
});
