// Small DOM helpers: the page has no framework.

type Attrs = Record<string, string | number | boolean | EventListener | undefined>;

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Attrs = {}, ...children: (Node | string)[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.substring(2), value as EventListener);
    else if (key === "class") el.className = String(value);
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  for (const c of children) el.append(c);
  return el;
}

// A lone text node keeps its place and only its characters change: replacing
// it (textContent) makes the browser build its style and layout box anew and
// lay out from the document down, in every frame of a drag.
export function setText(el: Element, text: string): void {
  const only = el.firstChild;
  if (only && only === el.lastChild && only.nodeType === Node.TEXT_NODE) {
    if ((only as Text).data !== text) (only as Text).data = text;
  } else if (el.textContent !== text) el.textContent = text;
}

// Writing `hidden` with the value it already has still makes the browser work
// out the element's style again; store changes arrive many times a second.
export function setHidden(el: HTMLElement, hidden: boolean): void {
  if (el.hidden !== hidden) el.hidden = hidden;
}

// Runs `f` in a task of its own once the next frame is out, for work the
// frame does not show; without frames (a hidden window) after `latestMs`.
export function afterNextFrame<T>(f: () => T | Promise<T>, latestMs = 100): Promise<T> {
  return new Promise((resolve, reject) => {
    let ran = false;
    const run = () => {
      if (ran) return;
      ran = true;
      clearTimeout(fallback);
      try {
        resolve(f());
      } catch (e) {
        reject(e);
      }
    };
    const fallback = setTimeout(run, latestMs);
    requestAnimationFrame(() => setTimeout(run, 0));
  });
}

export function toggleClass(el: Element, name: string, on: boolean): void {
  if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
}

const iconPaths: Record<string, string> = {
  play: "M7 4.5v15l13-7.5z",
  pause: "M6 4h4v16H6zM14 4h4v16h-4z",
  stop: "M6 6h12v12H6z",
  loop: "M7 7h10v3l4-4-4-4v3H5v6h2zm10 10H7v-3l-4 4 4 4v-3h12v-6h-2z",
  start: "M6 5h2v14H6zM9.5 12 18 5v14z",
  metronome: "M12 2 7 22h10L12 2zm0 5 1.2 5h-2.4zM9.3 19l1-4h3.4l1 4z",
  min: "M5 12h14v1.5H5z",
  max: "M5 5h14v14H5zm1.5 1.5v11h11v-11z",
  restore: "M8 4h12v12h-3v3H5V7h3zm1.5 1.5V7H17v7.5h1.5v-9zM6.5 8.5v9h9v-9z",
  close: "M6.4 5 12 10.6 17.6 5 19 6.4 13.4 12 19 17.6 17.6 19 12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z",
  plus: "M11 5h2v6h6v2h-6v6h-2v-6H5v-2h6z",
  grip: "M9 5h2v2H9zm4 0h2v2h-2zM9 11h2v2H9zm4 0h2v2h-2zM9 17h2v2H9zm4 0h2v2h-2z",
  trash: "M9 3h6l1 2h4v2H4V5h4zm-3 6h12l-1 12H7z",
  wave: "M2 12h3l2-6 3 12 3-9 2 5 2-2h5",
  keys: "M3 5h18v14H3zm2 2v10h2v-4h1V7zm5 0v6h1v4h2v-4h1V7zm6 0v6h1v4h2V7z",
  bus: "M3 6h4l3 6H3zm0 12h4l3-6H3zm9-7h9v2h-9z",
  power: "M11 3h2v9h-2zM7.05 5.64l1.41 1.41A6 6 0 1 0 15.54 7.05l1.41-1.41A8 8 0 1 1 7.05 5.64z",
  swap: "M7 5 3 9l4 4v-3h10V8H7zm10 6v3H7v2h10v3l4-4z",
  more: "M4 10h4v4H4zm6 0h4v4h-4zm6 0h4v4h-4z",
  height: "M12 2 7 7h4v10H7l5 5 5-5h-4V7h4z",
  warning: "M12 2 1 21h22zm-1 7h2v6h-2zm0 8h2v2h-2z",
  star: "M12 2.5l2.9 6.1 6.6.8-4.9 4.6 1.3 6.6L12 17.3l-5.9 3.3 1.3-6.6-4.9-4.6 6.6-.8z",
  record: "M12 5a7 7 0 1 1 0 14 7 7 0 0 1 0-14z",
  caret: "M7 9h10l-5 6z",
};

export function icon(name: string): SVGSVGElement {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.classList.add("icon");
  const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
  path.setAttribute("d", iconPaths[name] ?? "");
  if (name === "wave") {
    path.setAttribute("fill", "none");
    path.setAttribute("stroke", "currentColor");
    path.setAttribute("stroke-width", "2");
  }
  svg.append(path);
  return svg;
}

// An icon in one colour as an SVG file's URL.
export function iconDataUrl(name: string, colour: string): string {
  const d = iconPaths[name] ?? "";
  const path = name === "wave" ? `<path d='${d}' fill='none' stroke='${colour}' stroke-width='2'/>` : `<path d='${d}' fill='${colour}'/>`;
  return `data:image/svg+xml,${encodeURIComponent(`<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>${path}</svg>`)}`;
}

// The same as a picture for a style sheet: an element repeated by the hundred
// (a track row) draws it as its background, where an inline SVG in each
// would be a picture of its own for the browser to paint and layer.
export function iconPicture(name: string, colour: string): string {
  return `url("${iconDataUrl(name, colour)}")`;
}

// `drawn`: the icon is left to the style sheet (`iconPicture`), not put in the button.
export function iconButton(name: string, label: string, onClick: () => void, extraClass = "", drawn = false): HTMLButtonElement {
  const b = h("button", { class: "icon-btn " + extraClass, type: "button", title: label, "aria-label": label, onclick: () => onClick() });
  if (!drawn) b.append(icon(name));
  return b;
}

// Canvas sized for the device's pixel ratio; returns the 2D context scaled to CSS pixels.
export function fitCanvas(canvas: HTMLCanvasElement, width: number, height: number): CanvasRenderingContext2D | null {
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(width * ratio));
  const hh = Math.max(1, Math.round(height * ratio));
  if (canvas.width !== w || canvas.height !== hh) {
    canvas.width = w;
    canvas.height = hh;
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
  }
  const ctx = canvas.getContext("2d");
  if (ctx) ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return ctx;
}

export function isTyping(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  const tag = el.tagName.toLowerCase();
  // A focused slider or check box still leaves the keyboard to the shortcuts.
  if (tag === "input") return !["range", "checkbox", "radio", "button"].includes((el as HTMLInputElement).type);
  return tag === "textarea" || tag === "select" || el.isContentEditable;
}

// A field edited in place: Enter keeps what was typed, Escape drops it, and
// either ends the edit on blur, where `done` learns which. Keys stay in the
// field, so the page's shortcuts don't act on typing.
export function editInPlace(input: HTMLInputElement, done: (cancelled: boolean) => void): void {
  let cancelled = false;
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") input.blur();
    else if (e.key === "Escape") {
      cancelled = true;
      input.blur();
    }
  });
  input.addEventListener("blur", () => done(cancelled), { once: true });
}
