// The page's part of the application shell: the colour behind the web view,
// splash messages while loading, platform facts, capabilities, the menu
// model, full screen (F11), the unsaved marker, page errors in the
// application's log, the way back to the session picker, and the device
// readiness and recovery notices.
import { BridgeClient, BridgeError, describeError } from "../bridge/client";
import type { Store } from "../state/store";
import { h } from "../ui/dom";

export const pageBackground = "#15171b";
const logBudgetPerMinute = 20;
const recoveryAckGapMs = 5000;

export interface PlatformInfo {
  os: string;
  arch: string;
  launchId: string;
}

export class Shell {
  platform: PlatformInfo | null = null;
  resourceRoot = "";
  capabilities: Record<string, unknown> = {};
  private edited: boolean | null = null;
  private logged: number[] = [];
  private lastRecoveryAck = -Infinity;
  // Shown while the engine rebuilds the audio device after the computer slept.
  readonly recoveryLayer: HTMLElement;
  private readonly recoveryText: HTMLElement;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store) {
    bridge.onError((e) => this.onRefusal(e));
    this.recoveryText = h("p", {});
    this.recoveryLayer = h(
      "div",
      { class: "shutdown", hidden: true, "data-testid": "device-recovery", role: "alert" },
      h("div", { class: "shutdown-card" }, h("span", { class: "spinner big" }), h("h2", {}, "Reconnecting audio"), this.recoveryText),
    );
    bridge.on<Record<string, unknown>>("audioDeviceRecovery", (d) => this.onRecovery(d));
  }

  // Before the page says it is ready: no white flash behind a reload, and the splash says what happens.
  beforeReady(): void {
    this.quiet("app.setNativeBackground", { color: pageBackground });
    this.quiet("app.setSplashStatus", { message: "Loading the interface" });
    window.addEventListener("error", (e) => this.log(`page error: ${e.message} at ${e.filename}:${e.lineno}`));
    window.addEventListener("unhandledrejection", (e) => this.log(`unhandled rejection: ${describeError(e.reason)}`));
  }

  async afterReady(): Promise<void> {
    this.quiet("app.setSplashStatus", { message: "Opening the session" });
    const info = await this.bridge.call<Record<string, unknown>>("app.getPlatformInfo").catch(() => null);
    if (info && typeof info.os === "string") {
      this.platform = { os: info.os, arch: String(info.arch ?? ""), launchId: String(info.launchId ?? "") };
      document.body.dataset.platform = info.os;
    }
    const root = await this.bridge.call<{ url?: unknown }>("app.getResourceProviderRoot").catch(() => null);
    if (root && typeof root.url === "string") this.resourceRoot = root.url;
    const caps = await this.bridge.call<Record<string, unknown>>("getCapabilities").catch(() => null);
    if (caps && typeof caps === "object" && !Array.isArray(caps)) this.capabilities = caps;
    // Without buses or sends in the engine the mixer does not offer them.
    document.body.classList.toggle("no-buses", this.capabilities.hasBuses === false);
    document.body.classList.toggle("no-sends", this.capabilities.hasSends === false);
    this.quiet("app.setMenuModel", {
      menus: [
        { id: "session", label: "Session", items: [{ id: "new", label: "New session" }, { id: "picker", label: "Close session" }] },
        { id: "view", label: "View", items: [{ id: "arrange", label: "Arrange" }, { id: "mix", label: "Mix", shortcut: "X" }, { id: "fullscreen", label: "Full screen", shortcut: "F11" }, { id: "automationWindow", label: "Automation window", shortcut: "Ctrl+Shift+A" }] },
      ],
    });
  }

  // After the session opened: tell the user when audio is not ready yet.
  async afterOpen(): Promise<void> {
    const r = await this.bridge.call<Record<string, unknown>>("devices.getReadiness").catch(() => null);
    if (r && r.audioReady === false && r.preparing !== true) this.store.notify("warning", "No audio output is open: playback is silent until an audio device is available.");
  }

  toggleFullscreen(): void {
    this.bridge.call<{ fullscreen?: unknown }>("app.toggleFullscreen").then(
      (r) => {
        if (r && typeof r.fullscreen === "boolean") this.store.update({ chrome: { ...this.store.get().chrome, fullscreen: r.fullscreen } });
      },
      (e) => this.store.notify("error", "Full screen: " + describeError(e)),
    );
  }

  // The unsaved marker follows the document: set when it changed, cleared once it is kept.
  markEdited(edited: boolean): void {
    if (this.edited === edited) return;
    this.edited = edited;
    this.quiet("app.setDocumentEdited", { edited });
  }

  log(message: string): void {
    const now = Date.now();
    this.logged = this.logged.filter((t) => now - t < 60000);
    if (this.logged.length >= logBudgetPerMinute) return;
    this.logged.push(now);
    this.quiet("app.log", { message: message.slice(0, 2000) });
  }

  // Back to the session picker: the engine closes the session's devices and windows.
  async enterPicker(): Promise<boolean> {
    try {
      await this.bridge.call("app.enterPicker");
      return true;
    } catch (e) {
      this.store.notify("error", "Closing the session: " + describeError(e));
      return false;
    }
  }

  // "recovering": show the notice and, once it is on screen, tell the engine,
  // which reopens the device sooner than without the answer. Then the outcome.
  private onRecovery(d: Record<string, unknown> | null): void {
    const state = d && typeof d === "object" ? d.state : undefined;
    const message = d && typeof d.message === "string" ? d.message : "";
    if (state === "recovering") {
      this.recoveryText.textContent = message || "The audio device is being reconnected.";
      this.recoveryLayer.hidden = false;
      requestAnimationFrame(() => requestAnimationFrame(() => this.quiet("devices.recoveryUiReady", {})));
      return;
    }
    if (state !== "recovered" && state !== "failed") return;
    this.recoveryLayer.hidden = true;
    if (state === "recovered") this.store.notify("info", "The audio device is running again.");
    else this.store.notify("error", message || "The audio device could not be reconnected.");
  }

  private onRefusal(e: BridgeError): void {
    if (e.code !== "AUDIO_DEVICE_RECOVERY") return;
    this.store.notify("warning", "The audio device is being rebuilt. Try again in a moment.");
    const now = performance.now();
    if (now - this.lastRecoveryAck < recoveryAckGapMs) return;
    this.lastRecoveryAck = now;
    // Acknowledged once the notice is on screen.
    requestAnimationFrame(() => requestAnimationFrame(() => this.quiet("devices.recoveryUiReady", {})));
  }

  private quiet(method: string, params: Record<string, unknown>): void {
    this.bridge.call(method, params).catch(() => undefined);
  }
}

// The session picker the page shows after "Close session": reopen the kept
// session or start a new one. Either returns to the editing screen.
export function createPicker(onReopen: () => Promise<void>, onNew: () => Promise<void>): { el: HTMLElement; show: (name: string) => void } {
  const title = h("p", { "data-testid": "picker-session" });
  const reopen = h("button", { class: "btn primary", type: "button", "data-testid": "picker-reopen" }, "Reopen");
  const fresh = h("button", { class: "btn", type: "button", "data-testid": "picker-new" }, "New session");
  const el = h(
    "div",
    { class: "modal-backdrop picker", hidden: true, "data-testid": "picker" },
    h("div", { class: "modal", role: "dialog", "aria-modal": "true", "aria-labelledby": "picker-title" }, h("h2", { id: "picker-title" }, "Sessions"), title, h("div", { class: "modal-buttons" }, fresh, reopen)),
  );
  const choose = (job: () => Promise<void>) => async () => {
    el.hidden = true;
    await job();
  };
  reopen.addEventListener("click", choose(onReopen));
  fresh.addEventListener("click", choose(onNew));
  return {
    el,
    show: (name) => {
      title.textContent = `The session "${name}" is closed.`;
      el.hidden = false;
      requestAnimationFrame(() => reopen.focus());
    },
  };
}
