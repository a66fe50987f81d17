// What both plug-in window surfaces share: the window's insert, its state
// ("pluginWindowState": loading, ready, error, editorCrashed with Open
// Anyway), Ctrl+W to close and every other key handed to the main page.
// A window acts only on its own insert: pushes about other inserts are ignored.
import "../plugins.css";
import { describeError, type BridgeClient } from "../../bridge/client";
import { h, isTyping, setText } from "../../ui/dom";
import { readInsertList, type Insert } from "../insertModel";

function namesOf(tracks: unknown[]): Map<string, string> {
  const names = new Map<string, string>();
  for (const t of tracks) if (t && typeof t === "object") names.set(String((t as Record<string, unknown>).id), String((t as Record<string, unknown>).name ?? ""));
  return names;
}

export interface SurfaceContext {
  root: HTMLElement;
  bridge: BridgeClient;
  insertId: string;
  status: HTMLElement;
}

export class WindowFrame {
  insert: Insert | null = null;
  private trackNames = new Map<string, string>();
  private readonly insertListeners = new Set<(insert: Insert) => void>();
  private readonly leavingListeners = new Set<() => void>();
  // Keys pressed here and handed to the main page, by code, until they are let go.
  private readonly keysDown = new Map<string, Record<string, unknown>>();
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
    // The title strip names the plug-in and its track, and closes the window:
    // without a window manager's decorations it is the only way to.
    bridge.on("trackList", (d) => {
      if (!Array.isArray(d)) return;
      this.trackNames = namesOf(d);
      this.showTitle();
    });
    const strip = document.querySelector<HTMLElement>(".floating-strip");
    if (strip && !strip.querySelector('[data-testid="window-close"]'))
      strip.append(h("button", { class: "icon-btn window-close", type: "button", "aria-label": "Close", title: "Close (Ctrl+W)", "data-testid": "window-close", onclick: () => void this.close() }, "×"));
    // The strip is the window's title bar: a press on it (not on a control) moves the window.
    strip?.addEventListener("pointerdown", (e) => {
      if (e.button !== 0 || (e.target as HTMLElement).closest("button, input, select, label")) return;
      void this.call("pluginWindow.beginDrag");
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
      if (e.code) this.keysDown.set(e.code, key);
      bridge.call("pluginWindow.forwardKey", { insertId, key }).catch(() => undefined);
    });
    // The main page's musical typing plays a note while its key is down: the
    // release of a key pressed here goes there too, and so does the release
    // of every key still down when the window goes.
    const release = (code: string) => {
      const key = this.keysDown.get(code);
      if (!key) return;
      this.keysDown.delete(code);
      bridge.call("pluginWindow.forwardKey", { insertId, key: { ...key, type: "keyup" } }).catch(() => undefined);
    };
    document.addEventListener("keyup", (e) => release(e.code));
    this.onLeaving(() => [...this.keysDown.keys()].forEach(release));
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
    this.showTitle();
    for (const l of this.insertListeners) l(insert);
  }

  private showTitle(): void {
    if (!this.insert) return;
    const track = this.trackNames.get(this.insert.trackId);
    const text = track ? `${this.insert.pluginName} on ${track}` : this.insert.pluginName;
    const label = document.getElementById("surface");
    if (label) setText(label, text);
    document.title = text;
  }

  // The window's insert as the engine has it now.
  async load(): Promise<Insert | null> {
    try {
      const list = readInsertList(await this.ctx.bridge.call("inserts.getAll"));
      const mine = list?.find((i) => i.id === this.ctx.insertId) ?? null;
      if (mine && !this.trackNames.size)
        try {
          const tracks = await this.ctx.bridge.call("tracks.getAll");
          if (Array.isArray(tracks)) this.trackNames = namesOf(tracks);
        } catch {
          // The title names the plug-in alone until the next track list.
        }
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
