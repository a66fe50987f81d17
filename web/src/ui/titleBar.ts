// The borderless window's own title bar, window buttons and resize edges.
import type { Actions } from "../actions";
import type { Store } from "../state/store";
import { h, icon, iconButton, setText, toggleClass } from "./dom";

const edges = ["top", "bottom", "left", "right", "topleft", "topright", "bottomleft", "bottomright"];

export function createTitleBar(store: Store, actions: Actions): HTMLElement {
  const title = h("span", { class: "title-session", "data-testid": "session-name" }, "Untitled session");
  const unsaved = h("span", { class: "title-unsaved", "data-testid": "unsaved-marker", title: "Not saved: the session differs from its file", hidden: true }, "•");
  const busy = h("span", { class: "busy", id: "busy-indicator", role: "status", "aria-live": "polite", "data-busy": "false" });
  const spinner = h("span", { class: "spinner", "aria-hidden": "true" });
  const busyText = h("span", { class: "busy-text" }, "");
  busy.append(spinner, busyText);

  const maxButton = iconButton("max", "Maximise", () => actions.windowCall("app.maximizeWindow"), "win-btn");
  const newSession = h("button", { class: "title-action", type: "button", "data-testid": "new-session", title: "Start a new, empty session" }, "New session");
  newSession.addEventListener("click", () => store.update({ confirmNewSession: true }));
  const bar = h(
    "header",
    { class: "titlebar", "data-testid": "titlebar" },
    h("span", { class: "brand" }, h("span", { class: "brand-mark" }, icon("wave")), h("span", { class: "brand-name" }, "Tarnvelle Pro")),
    title,
    unsaved,
    newSession,
    h("span", { class: "drag-space" }),
    busy,
    h(
      "span",
      { class: "win-buttons" },
      iconButton("min", "Minimise", () => actions.windowCall("app.minimizeWindow"), "win-btn"),
      maxButton,
      iconButton("close", "Close", () => actions.requestQuit(), "win-btn win-close"),
    ),
  );

  // A press on the bar (not on a control) moves the window; a double click maximises.
  bar.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    if (e.detail >= 2) return;
    actions.windowCall("app.beginWindowDrag");
  });
  bar.addEventListener("dblclick", (e) => {
    if ((e.target as HTMLElement).closest("button")) return;
    actions.windowCall("app.maximizeWindow");
  });

  // The icon is replaced only when the window state changes: a new icon in
  // every store change re-lays and re-layers the page in every frame of a drag.
  let shownMaximised: boolean | null = null;
  let shownFrom: { chrome: unknown; busy: boolean; busyDetail: string } | null = null;
  store.subscribe((s) => {
    if (shownFrom && shownFrom.chrome === s.chrome && shownFrom.busy === s.busy && shownFrom.busyDetail === s.busyDetail) return;
    shownFrom = { chrome: s.chrome, busy: s.busy, busyDetail: s.busyDetail };
    const maximised = s.chrome.maximized || s.chrome.fullscreen;
    if (maximised !== shownMaximised) {
      shownMaximised = maximised;
      maxButton.replaceChildren(icon(maximised ? "restore" : "max"));
      maxButton.title = maximised ? "Restore" : "Maximise";
      maxButton.setAttribute("aria-label", maxButton.title);
    }
    // Attributes written again, even unchanged, are work for the browser in
    // every frame that the store changes (a fader drag).
    const busyMark = s.busy ? "true" : "false";
    if (busy.dataset.busy !== busyMark) busy.dataset.busy = busyMark;
    toggleClass(busy, "on", s.busy);
    setText(busyText, s.busy ? "Waiting for the engine…" : "");
    if (busy.title !== s.busyDetail) busy.title = s.busyDetail;
    toggleClass(document.body, "fullscreen", s.chrome.fullscreen);
  });
  return bar;
}

// The session's name, and a mark while it differs from its file (or has none).
export function setSessionName(bar: HTMLElement, name: string, unsaved = false): void {
  const el = bar.querySelector(".title-session");
  if (el) setText(el, name);
  const mark = bar.querySelector<HTMLElement>(".title-unsaved");
  if (mark && mark.hidden === unsaved) mark.hidden = !unsaved;
}

export function createResizeEdges(store: Store, actions: Actions): HTMLElement {
  const layer = h("div", { class: "resize-edges", "aria-hidden": "true" });
  for (const edge of edges) {
    const handle = h("div", { class: "resize-edge edge-" + edge, "data-edge": edge });
    handle.addEventListener("mousedown", (e) => {
      if (e.button !== 0 || store.get().chrome.fullscreen) return;
      e.preventDefault();
      actions.windowCall("app.beginWindowResize", { direction: edge });
    });
    layer.append(handle);
  }
  return layer;
}
