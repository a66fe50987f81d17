// Characters drawn only by symbol fonts a stock desktop may lack (arrows,
// technical signs, shapes, dingbats, emoji, private use): as text they show
// as empty boxes, so the page draws such icons as SVG. The sharp and flat
// signs are note names, in every stock sans font.
const symbolRanges = [[0x2190, 0x21ff], [0x22ee, 0x22f1], [0x2300, 0x23ff], [0x2460, 0x27bf], [0x2900, 0x2bff], [0xe000, 0xf8ff], [0x1f000, 0x1faff]];
const textSigns = new Set(["♯", "♭"]);

export function symbolGlyphsIn(text) {
  return [...text].filter((c) => !textSigns.has(c) && symbolRanges.some(([lo, hi]) => c.codePointAt(0) >= lo && c.codePointAt(0) <= hi));
}

// Every text node and generated content in the page that holds such a glyph,
// with the element it sits in; runs inside the page.
export const findGlyphIconsInPage = `(() => {
  const ranges = ${JSON.stringify(symbolRanges)};
  const signs = ${JSON.stringify([...textSigns])};
  const bad = (t) => [...t].some((c) => !signs.includes(c) && ranges.some(([lo, hi]) => c.codePointAt(0) >= lo && c.codePointAt(0) <= hi));
  const found = [];
  const describe = (el) => el.tagName.toLowerCase() + (el.dataset?.testid ? "[" + el.dataset.testid + "]" : el.className ? "." + String(el.className).split(" ")[0] : "");
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (bad(n.data)) found.push(describe(n.parentElement) + ": " + n.data.trim());
  for (const el of document.body.querySelectorAll("*")) {
    for (const pseudo of ["::before", "::after"]) {
      const content = getComputedStyle(el, pseudo).content;
      if (content && content !== "none" && bad(content)) found.push(describe(el) + pseudo + ": " + content);
    }
  }
  return found;
})()`;
