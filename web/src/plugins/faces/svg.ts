// SVG elements built like the page's other elements.
const ns = "http://www.w3.org/2000/svg";

export function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number | undefined> = {}, ...children: (Node | string)[]): SVGElementTagNameMap[K] {
  const el = document.createElementNS(ns, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined) el.setAttribute(k, String(v));
  for (const c of children) el.append(c);
  return el;
}

// A point of a pointer event in the user units of an SVG element.
export function svgPoint(el: SVGSVGElement, e: { clientX: number; clientY: number }): { x: number; y: number } {
  const m = el.getScreenCTM();
  if (!m) return { x: 0, y: 0 };
  const p = new DOMPoint(e.clientX, e.clientY).matrixTransform(m.inverse());
  return { x: p.x, y: p.y };
}

// Keeps a drag's events on its handle; a pointer the browser does not know
// (a scripted one) cannot be captured, and the drag goes on without.
export function capture(el: Element, pointerId: number): void {
  try {
    el.setPointerCapture(pointerId);
  } catch {
    // As above.
  }
}
