// Dialogs and layers above the workspace: the quit question, the closing
// notice, session-opening progress and the notices (toasts).
import type { Actions } from "../actions";
import type { Store } from "../state/store";
import { h, setHidden, setText } from "./dom";

// What the quit question needs of the session's file: whether it has unsaved
// changes, its name, and a save (false when it did not happen).
export interface UnsavedWork {
  // Ends what is still becoming part of the session (a take under way); null when nothing is.
  settle(): Promise<void> | null;
  dirty(): boolean;
  name(): string;
  save(): Promise<boolean>;
  // The user chose not to save: what is kept of the changes for a crash goes.
  discard(): Promise<void>;
}

export function createQuitDialog(store: Store, actions: Actions, work: UnsavedWork): HTMLElement {
  const cancel = h("button", { class: "btn", type: "button", "data-testid": "quit-cancel", onclick: () => actions.answerQuit(false) }, "Cancel");
  // Whether the quit button says "Quit without saving".
  let discarding = false;
  const confirm = h("button", { class: "btn danger", type: "button", "data-testid": "quit-confirm", onclick: async () => {
    if (discarding) await work.discard();
    await actions.answerQuit(true);
  } }, "Quit");
  const save = h("button", { class: "btn primary", type: "button", "data-testid": "quit-save" }, "Save and quit");
  const text = h("p", { id: "quit-text" });
  const dialog = h(
    "div",
    { class: "modal-backdrop", hidden: true, "data-testid": "quit-dialog" },
    h(
      "div",
      { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "quit-title", "aria-describedby": "quit-text" },
      h("h2", { id: "quit-title" }, "Quit Tarnvelle Pro?"),
      text,
      h("div", { class: "modal-buttons" }, cancel, confirm, save),
    ),
  );
  let saving = false;
  save.addEventListener("click", async () => {
    // The save may ask for a name: the question steps aside meanwhile.
    saving = true;
    setHidden(dialog, true);
    const saved = await work.save();
    saving = false;
    if (saved) await actions.answerQuit(true);
    else setHidden(dialog, !store.get().quitAsked);
  });
  const buttons = () => [cancel, confirm, save].filter((b) => !b.hidden);
  dialog.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      actions.answerQuit(false);
    } else if (e.key === "Tab") {
      // Keep the focus inside the dialog.
      e.preventDefault();
      const list = buttons();
      const at = list.indexOf(document.activeElement as HTMLButtonElement);
      list[(at + (e.shiftKey ? list.length - 1 : 1)) % list.length].focus();
    }
  });
  let shown = false;
  store.subscribe((s) => {
    if (s.quitAsked && !shown) {
      // Asked again each time: the changes may have been saved since.
      const dirty = work.dirty();
      setText(text, dirty ? `The changes to "${work.name()}" are not saved. Save them before quitting?` : "Playback stops and the audio devices close.");
      setText(confirm, dirty ? "Quit without saving" : "Quit");
      discarding = dirty;
      save.hidden = !dirty;
      requestAnimationFrame(() => (dirty ? save : cancel).focus());
    }
    if (!saving) setHidden(dialog, !s.quitAsked);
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

// Replacing the open session asks first: nothing can bring it back. With
// unsaved changes it offers to save them before.
export function createNewSessionDialog(store: Store, startNew: () => void, work: UnsavedWork): HTMLElement {
  const close = () => store.update({ confirmNewSession: false });
  const cancel = h("button", { class: "btn", type: "button", "data-testid": "new-cancel", onclick: close }, "Cancel");
  // Whether the confirm button says "Don't save".
  let discarding = false;
  const confirm = h("button", { class: "btn primary", type: "button", "data-testid": "new-confirm", onclick: async () => {
    close();
    if (discarding) await work.discard();
    startNew();
  } }, "New session");
  const save = h("button", { class: "btn primary", type: "button", "data-testid": "new-save" }, "Save first");
  const text = h("p", { id: "new-text" });
  const dialog = h(
    "div",
    { class: "modal-backdrop", hidden: true, "data-testid": "new-session-dialog" },
    h(
      "div",
      { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "new-title", "aria-describedby": "new-text" },
      h("h2", { id: "new-title" }, "Start a new session?"),
      text,
      h("div", { class: "modal-buttons" }, cancel, confirm, save),
    ),
  );
  save.addEventListener("click", async () => {
    close();
    if (await work.save()) startNew();
  });
  dialog.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      close();
    } else if (e.key === "Tab") {
      e.preventDefault();
      const list = [cancel, confirm, save].filter((b) => !b.hidden);
      const at = list.indexOf(document.activeElement as HTMLButtonElement);
      list[(at + (e.shiftKey ? list.length - 1 : 1)) % list.length].focus();
    }
  });
  const ask = () => {
    const dirty = work.dirty();
    setText(text, dirty ? `The changes to "${work.name()}" are not saved. An empty session replaces it.` : "The tracks and settings of this session are replaced by an empty session.");
    setText(confirm, dirty ? "Don't save" : "New session");
    discarding = dirty;
    confirm.className = dirty ? "btn danger" : "btn primary";
    save.hidden = !dirty;
    setHidden(dialog, false);
    // Enter presses the button drawn as the default.
    requestAnimationFrame(() => (dirty ? save : confirm).focus());
  };
  let shown = false;
  store.subscribe((s) => {
    if (s.confirmNewSession && !shown) {
      // A take under way becomes part of the session first, then the
      // question says what is unsaved.
      const settling = work.settle();
      if (settling) void settling.then(() => store.get().confirmNewSession && ask());
      else ask();
    }
    if (!s.confirmNewSession) setHidden(dialog, true);
    shown = s.confirmNewSession;
  });
  return dialog;
}
