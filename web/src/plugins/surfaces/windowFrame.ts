// What both plug-in window surfaces share: the window's insert, its state
// ("pluginWindowState": loading, ready, error, editorCrashed with Open
// Anyway), Ctrl+W to close and every other key handed to the main page.
// A window acts only on its own insert: pushes about other inserts are ignored.
import "../plugins.css";
import { describeError, type BridgeClient } from "../../bridge/client";
import { h, isTyping, setText } from "../../ui/dom";
import { readInsertList, type Insert } from "../insertModel";

export interface SurfaceContext {
  root: HTMLElement;
  bridge: BridgeClient;
  insertId: string;
  status: HTMLElement;
}

export class WindowFrame {
  insert: Insert | null = null;
  private readonly insertListeners = new Set<(insert: Insert) => void>();
  private readonly leavingListeners = new Set<() => void>();
  private readonly crashPrompt: HTMLElement;

  constructor(readonly ctx: SurfaceContext) {
    const { bridge, insertId } = ctx;
    const openAnyway = h("button", { class: "btn primary", type: "button", "data-testid": "open-anyway" }, "Open Anyway");
    const closeWindow = h("button", { class: "btn", type: "button", "data-testid": "crash-close" }, "Close");
    const message = h("p", { "data-testid": "crash-message" });
    this.crashPrompt = h(
      "div",
      { class: "modal-backdrop", hidden: true, "data-testid": "editor-crashed" },
      h("div", { class: "modal", role: "alertdialog", "aria-modal": "true" }, h("h2", {}, "This editor crashed before"), message, h("div", { class: "modal-buttons" }, closeWindow, openAnyway)),
    );
    ctx.root.append(this.crashPrompt);
    openAnyway.addEventListener("click", async () => {
      this.crashPrompt.hidden = true;
      await this.call("pluginWindow.openAnyway");
    });
    closeWindow.addEventListener("click", () => void this.close());

    bridge.on<Record<string, unknown>>("pluginWindowState", (d) => {
      if (!d || typeof d !== "object" || String(d.insertId ?? "") !== insertId) return;
      const status = String(d.status ?? "");
      document.body.dataset.windowState = status;
      this.crashPrompt.hidden = status !== "editorCrashed";
      if (status === "editorCrashed") {
        const name = this.insert?.pluginName ?? "The plug-in";
        message.textContent = `${name} closed Tarnvelle Pro the last time its editor was opened. Open it anyway?`;
        setText(ctx.status, "");
      } else if (status === "error") setText(ctx.status, typeof d.message === "string" && d.message ? d.message : "The editor could not be opened.");
      else if (status === "loading") setText(ctx.status, "Loading…");
      // A ready window may say why it shows what it shows (its parameters instead of its editor).
      else setText(ctx.status, typeof d.message === "string" ? d.message : "");
    });
    window.addEventListener("pagehide", () => this.leaving());
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") this.leaving();
    });
    bridge.on("insertList", (d) => {
      const list = readInsertList(d);
      const mine = list?.find((i) => i.id === insertId);
      if (mine) this.setInsert(mine);
    });

    document.addEventListener("keydown", (e) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "w" || e.key === "W")) {
        e.preventDefault();
        void this.close();
        return;
      }
      if (isTyping(e.target) || ["Shift", "Control", "Alt", "Meta"].includes(e.key)) return;
      if (e.key === " " || e.code === "Space") e.preventDefault();
      const key = { key: e.key, code: e.code, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey };
      bridge.call("pluginWindow.forwardKey", { insertId, key }).catch(() => undefined);
    });
  }

  // Told before the window asks to close, and when its page is hidden or
  // torn down: what a control still holds ends then.
  onLeaving(listener: () => void): void {
    this.leavingListeners.add(listener);
  }

  private leaving(): void {
    for (const l of this.leavingListeners) l();
  }

  async close(): Promise<void> {
    this.leaving();
    await this.call("pluginWindow.close");
  }

  onInsert(listener: (insert: Insert) => void): void {
    this.insertListeners.add(listener);
  }

  setInsert(insert: Insert): void {
    if (insert.id !== this.ctx.insertId) return;
    this.insert = insert;
    for (const l of this.insertListeners) l(insert);
  }

  // The window's insert as the engine has it now.
  async load(): Promise<Insert | null> {
    try {
      const list = readInsertList(await this.ctx.bridge.call("inserts.getAll"));
      const mine = list?.find((i) => i.id === this.ctx.insertId) ?? null;
      if (mine) this.setInsert(mine);
      return mine;
    } catch (e) {
      setText(this.ctx.status, describeError(e));
      return null;
    }
  }

  async call<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<T | null> {
    try {
      return await this.ctx.bridge.call<T>(method, params);
    } catch (e) {
      setText(this.ctx.status, describeError(e));
      return null;
    }
  }

  async ready(contentWidth: number, contentHeight: number): Promise<void> {
    await this.call("pluginWindow.ready", { contentWidth: Math.round(contentWidth), contentHeight: Math.round(contentHeight) });
  }
}
