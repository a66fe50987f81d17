// The page's sources hold no symbol-font glyph as text: icons are SVG.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { symbolGlyphsIn } from "./iconGlyphs.mjs";

const webSource = join(import.meta.dirname, "../../web/src");

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? sourceFiles(join(dir, e.name)) : /\.(ts|css|html)$/.test(e.name) ? [join(dir, e.name)] : []));
}

// Comments may name a glyph; only what reaches the page counts.
const withoutComments = (text) => text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`\\])\/\/.*$/gm, "$1");

describe("icon glyphs", () => {
  it("recognises the glyphs that show as boxes and lets text through", () => {
    for (const [text, glyphs] of [["⏻", ["⏻"]], ["Lane ✓", ["✓"]], ["⋮⋮", ["⋮", "⋮"]], ["Mode ▾", ["▾"]], ["★ ⚠ ● ⇄ ↕", ["★", "⚠", "●", "⇄", "↕"]], ["C♯ D♭ −∞ dB — 3 • x", []]]) assert.deepEqual(symbolGlyphsIn(text), glyphs, text);
  });

  it("leaves none in the page's sources", () => {
    const found = [];
    for (const file of sourceFiles(webSource)) {
      withoutComments(readFileSync(file, "utf8")).split("\n").forEach((line, i) => {
        const glyphs = symbolGlyphsIn(line);
        if (glyphs.length) found.push(`${file.slice(webSource.length + 1)}:${i + 1}: ${glyphs.join(" ")}`);
      });
    }
    assert.deepEqual(found, []);
  });
});
