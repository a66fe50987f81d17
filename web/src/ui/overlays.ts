// Dialogs and layers above the workspace: the quit question, the closing
// notice, session-opening progress and the notices (toasts).
import type { Actions } from "../actions";
import type { Store } from "../state/store";
import { h, setHidden, setText } from "./dom";

export function createQuitDialog(store: Store, actions: Actions): HTMLElement {
  const cancel = h("button", { class: "btn", type: "button", "data-testid": "quit-cancel", onclick: () => actions.answerQuit(false) }, "Cancel");
  const confirm = h("button", { class: "btn danger", type: "button", "data-testid": "quit-confirm", onclick: () => actions.answerQuit(true) }, "Quit");
  const dialog = h(
    "div",
    { class: "modal-backdrop", hidden: true, "data-testid": "quit-dialog" },
    h(
      "div",
      { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "quit-title", "aria-describedby": "quit-text" },
      h("h2", { id: "quit-title" }, "Quit Tarnvelle Pro?"),
      h("p", { id: "quit-text" }, "Playback stops and the audio devices close. Anything not saved in this session is lost."),
      h("div", { class: "modal-buttons" }, cancel, confirm),
    ),
  );
  dialog.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      actions.answerQuit(false);
    } else if (e.key === "Tab") {
      // Keep the focus inside the dialog.
      e.preventDefault();
      (document.activeElement === cancel ? confirm : cancel).focus();
    }
  });
  let shown = false;
  store.subscribe((s) => {
    setHidden(dialog, !s.quitAsked);
    if (s.quitAsked && !shown) requestAnimationFrame(() => cancel.focus());
    shown = s.quitAsked;
  });
  return dialog;
}

export function createShutdownLayer(store: Store): HTMLElement {
  const title = h("h2", {});
  const message = h("p", {});
  const layer = h("div", { class: "shutdown", hidden: true, "data-testid": "shutdown", role: "alert" }, h("div", { class: "shutdown-card" }, h("span", { class: "spinner big" }), title, message));
  store.subscribe((s) => {
    setHidden(layer, !s.shutdown);
    if (s.shutdown) {
      setText(title, s.shutdown.title);
      setText(message, s.shutdown.message);
    }
  });
  return layer;
}

export function createHydrationLayer(store: Store, onCancel?: () => void): HTMLElement {
  const phase = h("div", { class: "hydration-phase", "data-testid": "hydration-phase" });
  const cancel = h("button", { class: "btn", type: "button", "data-testid": "hydration-cancel", hidden: !onCancel, onclick: () => onCancel?.() }, "Cancel");
  const detail = h("div", { class: "hydration-detail" });
  const fill = h("div", { class: "progress-fill" });
  const layer = h(
    "div",
    { class: "hydration", hidden: true, "data-testid": "hydration", role: "status", "aria-live": "polite" },
    h("div", { class: "hydration-card" }, h("div", { class: "hydration-title" }, "Opening session"), phase, h("div", { class: "progress" }, fill), detail, h("div", { class: "modal-buttons" }, cancel)),
  );
  store.subscribe((s) => {
    const hy = s.hydration;
    setHidden(layer, !hy);
    if (!hy) return;
    setText(phase, hy.phase);
    setText(detail, hy.pluginName ? `Loading ${hy.pluginName}` : hy.total > 0 ? `${Math.min(hy.current, hy.total)} of ${hy.total}` : "");
    fill.style.width = `${hy.total > 0 ? Math.min(100, (hy.current / hy.total) * 100) : 5}%`;
  });
  return layer;
}

export function createNotices(store: Store): HTMLElement {
  const box = h("div", { class: "notices", "aria-live": "assertive", "data-testid": "notices" });
  const shown = new Map<number, HTMLElement>();
  store.subscribe((s) => {
    const ids = new Set(s.notices.map((n) => n.id));
    for (const [id, el] of shown)
      if (!ids.has(id)) {
        el.remove();
        shown.delete(id);
      }
    for (const n of s.notices) {
      if (shown.has(n.id)) continue;
      const close = h("button", { class: "notice-close", type: "button", "aria-label": "Dismiss", onclick: () => store.dismiss(n.id) }, "×");
      const el = h("div", { class: "notice " + n.kind, role: n.kind === "error" ? "alert" : "status", "data-testid": "notice" }, h("span", { class: "notice-text" }, n.text), close);
      shown.set(n.id, el);
      box.append(el);
    }
  });
  return box;
}

// The status line: connection state and the latest activity.
export function createStatusBar(): { el: HTMLElement; setStatus: (text: string) => void; log: (line: string) => void } {
  const status = h("span", { id: "status", class: "status-text" }, "Connecting to the engine…");
  const events = h("ul", { id: "events", class: "activity", "aria-label": "Activity" });
  const el = h("footer", { class: "statusbar" }, h("span", { class: "status-dot" }), status, events, h("span", { class: "spacer" }), h("span", { class: "hints" }, "Space play/stop · L loop · Home start · X mixer"));
  return {
    el,
    setStatus: (text) => {
      setText(status, text);
      el.dataset.connected = text === "Connected." ? "true" : "false";
    },
    log: (line) => {
      const item = h("li", {}, line);
      events.insertBefore(item, events.firstChild);
      while (events.childNodes.length > 30) events.removeChild(events.lastChild!);
    },
  };
}

// Replacing the open session asks first: nothing can bring it back.
export function createNewSessionDialog(store: Store, startNew: () => void): HTMLElement {
  const close = () => store.update({ confirmNewSession: false });
  const cancel = h("button", { class: "btn", type: "button", "data-testid": "new-cancel", onclick: close }, "Cancel");
  const confirm = h("button", { class: "btn primary", type: "button", "data-testid": "new-confirm", onclick: () => { close(); startNew(); } }, "New session");
  const dialog = h(
    "div",
    { class: "modal-backdrop", hidden: true, "data-testid": "new-session-dialog" },
    h(
      "div",
      { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "new-title", "aria-describedby": "new-text" },
      h("h2", { id: "new-title" }, "Start a new session?"),
      h("p", { id: "new-text" }, "The tracks and settings of this session are replaced by an empty session."),
      h("div", { class: "modal-buttons" }, cancel, confirm),
    ),
  );
  dialog.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      close();
    } else if (e.key === "Tab") {
      e.preventDefault();
      (document.activeElement === cancel ? confirm : cancel).focus();
    }
  });
  let shown = false;
  store.subscribe((s) => {
    setHidden(dialog, !s.confirmNewSession);
    if (s.confirmNewSession && !shown) requestAnimationFrame(() => cancel.focus());
    shown = s.confirmNewSession;
  });
  return dialog;
}
