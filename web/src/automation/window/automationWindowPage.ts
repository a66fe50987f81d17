// The automation window's page: the selected track's targets (track, sends,
// inserts) with show-lane and arm-for-writing, the track's mode, Suspend and
// the lane actions. It owns no lanes: every change goes to the main page as
// an action, and what it shows comes back as the next state.
import { placeInWindow } from "../../ui/floatingMenus";
import "./automationWindow.css";
import { describeError, type BridgeClient } from "../../bridge/client";
import { h, isTyping, setText, toggleClass, icon } from "../../ui/dom";
import type { AutomationTarget } from "../laneTypes";
import { automationModes, modeLabels, readWindowState, type TargetGroup, type WindowAction, type WindowState, type WindowTarget } from "./windowState";

export const windowWidth = 300;
export const windowHeight = 460;

const groupTitles: [TargetGroup, string][] = [["track", "Track"], ["sends", "Sends"], ["inserts", "Inserts"]];

interface SurfaceContext {
  bridge: BridgeClient;
  root: HTMLElement;
  status: HTMLElement;
}

function keyObject(e: KeyboardEvent): Record<string, unknown> {
  return { key: e.key, code: e.code, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey };
}

class AutomationWindowPage {
  private state: WindowState | null = null;
  private stateText = "";
  private readonly body = h("div", { class: "aw-body", "data-testid": "automation-targets" });
  private readonly trackName = h("span", { class: "aw-track", "data-testid": "automation-track" });
  private readonly modeLabel = h("span", {});
  private readonly modeButton = h("button", { type: "button", class: "aw-mode", "data-testid": "automation-mode", "aria-haspopup": "menu" }, this.modeLabel, icon("caret"));
  private readonly suspend = h("button", { type: "button", class: "aw-toggle", "data-testid": "automation-suspend", "aria-pressed": "false", title: "Suspend all automation" }, "Suspend");
  private menu: HTMLElement | null = null;

  constructor(private readonly ctx: SurfaceContext) {
    ctx.bridge.on("automationWindowState", (d) => this.take(d));
    ctx.bridge.on("automationWindowDismissMenus", () => this.closeMenu());
    this.build();
    (window as unknown as Record<string, unknown>).__tarnvelleAutomationWindowPage = {
      state: () => this.state,
      menuOpen: () => this.menu !== null,
    };
  }

  async start(): Promise<void> {
    await this.call("automationWindowPage.setContentSize", { width: windowWidth, height: windowHeight });
    const reply = await this.call("automationWindowPage.getState");
    // A state pushed while the reply was on its way is newer; keep it.
    if (!this.state && reply && typeof reply === "object") this.take((reply as Record<string, unknown>).state);
    else this.render();
  }

  private build(): void {
    const strip = this.ctx.root.querySelector<HTMLElement>(".floating-strip") ?? this.ctx.root;
    const close = h("button", { type: "button", class: "close-btn", "data-testid": "automation-close", title: "Close", onclick: () => void this.call("automationWindowPage.close") }, "×");
    strip.append(close);
    strip.addEventListener("pointerdown", (e) => {
      if ((e.target as HTMLElement).closest("button, select, input, label")) return;
      void this.call("automationWindowPage.beginDrag");
    });
    this.modeButton.addEventListener("click", () => this.toggleModeMenu());
    this.suspend.addEventListener("click", () => {
      if (this.state) this.act({ type: "setSuspended", suspended: !this.state.suspended });
    });
    const head = h("div", { class: "aw-head" }, this.trackName, h("span", { class: "aw-spacer" }), h("span", { class: "aw-label" }, "Mode"), this.modeButton, this.suspend);
    this.ctx.root.append(head, this.body);

    document.addEventListener("pointerdown", (e) => {
      if (this.menu && !this.menu.contains(e.target as Node) && !(e.target as HTMLElement).closest?.("[aria-haspopup]")) this.closeMenu();
    }, true);
    window.addEventListener("blur", () => this.closeMenu());
    document.addEventListener("keydown", (e) => this.key(e));
  }

  private take(d: unknown): void {
    const s = readWindowState(d);
    if (!s) return;
    // The main page stores its state again after many of its own changes;
    // one that changes nothing here must not rebuild the rows (and close a
    // menu the user is about to click).
    const text = JSON.stringify(s);
    if (text === this.stateText) return;
    this.stateText = text;
    this.state = s;
    this.render();
  }

  private render(): void {
    const s = this.state;
    const openKind = this.menu?.dataset.kind;
    const openAnchor = this.menu?.dataset.anchor ?? "";
    this.closeMenu();
    setText(this.trackName, s?.trackId ? s.trackName || "Track" : "No track selected");
    setText(this.modeLabel, modeLabels[s?.mode ?? "read"]);
    this.modeButton.disabled = !s?.trackId;
    this.suspend.setAttribute("aria-pressed", String(s?.suspended === true));
    toggleClass(this.suspend, "on", s?.suspended === true);
    this.suspend.disabled = !s;
    this.body.replaceChildren();
    if (!s?.trackId) {
      this.body.append(h("p", { class: "aw-empty" }, "Select a track to see what it can automate."));
      return;
    }
    for (const [group, title] of groupTitles) {
      const rows = s.targets.filter((t) => t.group === group);
      if (!rows.length) continue;
      this.body.append(h("div", { class: "aw-group", "data-group": group }, h("div", { class: "aw-group-title" }, title), ...rows.map((t) => this.row(s.trackId!, t))));
    }
    if (s.omitted) this.body.append(h("p", { class: "aw-empty" }, `${s.omitted} more parameters are left out here; use the lane's target menu.`));
    // A menu that was open stays open over its row's new state, if the row is still there.
    if (openKind === "mode") this.toggleModeMenu(false);
    else if (openKind === "actions") {
      const t = s.targets.find((x) => x.label === openAnchor);
      const anchor = [...this.body.querySelectorAll<HTMLElement>('[data-testid="automation-target"]')].find((r) => r.dataset.label === openAnchor);
      const more = anchor?.querySelector<HTMLElement>('[data-testid="target-actions"]');
      if (t && more) this.toggleActionMenu(more, s.trackId, t, false);
    }
  }

  private row(trackId: string, t: WindowTarget): HTMLElement {
    const show = h("button", { type: "button", class: "aw-toggle aw-show", "data-testid": "target-show", "aria-pressed": String(t.shown), title: t.shown ? "Hide the lane" : "Show the lane" }, "Lane");
    toggleClass(show, "on", t.shown);
    show.addEventListener("click", () => this.act({ type: "setShown", trackId, target: t.target, shown: !t.shown }));
    const arm = h("button", { type: "button", class: "aw-toggle aw-arm", "data-testid": "target-arm", "aria-pressed": String(t.armed), title: t.armed ? "Do not write this target" : "Write this target" }, "W");
    toggleClass(arm, "on", t.armed);
    arm.addEventListener("click", () => this.act({ type: "setArmed", trackId, target: t.target, armed: !t.armed }));
    const more = h("button", { type: "button", class: "aw-more", "data-testid": "target-actions", "aria-haspopup": "menu", title: "Lane actions", "aria-label": "Lane actions" }, icon("more"));
    more.addEventListener("click", () => this.toggleActionMenu(more, trackId, t));
    const label = h("span", { class: "aw-target", title: t.label }, t.label);
    const count = h("span", { class: "aw-count", "data-testid": "target-points" }, t.laneId ? String(t.points) : "");
    return h("div", { class: "aw-row", "data-testid": "automation-target", "data-label": t.label, "data-lane": t.laneId ?? "" }, label, count, show, arm, more);
  }

  private toggleModeMenu(announce = true): void {
    if (this.menu?.dataset.kind === "mode") return this.closeMenu();
    const s = this.state;
    if (!s?.trackId) return;
    const trackId = s.trackId;
    this.openMenu(this.modeButton, "mode", automationModes.map((mode) => [modeLabels[mode], "mode-" + mode, mode !== s.mode, () => this.act({ type: "setMode", trackId, mode })]), "", announce);
  }

  private toggleActionMenu(anchor: HTMLElement, trackId: string, t: WindowTarget, announce = true): void {
    if (this.menu?.dataset.kind === "actions" && this.menu.dataset.anchor === t.label) return this.closeMenu();
    const s = this.state!;
    const target: AutomationTarget = t.target;
    this.openMenu(anchor, "actions", [
      ["Clear lane", "action-clear", !!t.laneId, () => this.act({ type: "clearLane", trackId, target })],
      ["Thin lane", "action-thin", t.points > 2, () => this.act({ type: "thinLane", trackId, target })],
      ["Write current value to selection", "action-write-selection", s.hasSelection, () => this.act({ type: "writeValue", trackId, target, range: "selection" })],
      ["Write current value to loop", "action-write-loop", s.hasLoop, () => this.act({ type: "writeValue", trackId, target, range: "loop" })],
    ], t.label, announce);
  }

  private openMenu(anchor: HTMLElement, kind: string, items: [string, string, boolean, () => void][], anchorName = "", announce = true): void {
    this.closeMenu();
    const menu = h("div", { class: "aw-menu", role: "menu", "data-testid": "automation-menu", "data-kind": kind, "data-anchor": anchorName });
    for (const [label, testId, enabled, run] of items)
      menu.append(h("button", { type: "button", role: "menuitem", "data-testid": testId, disabled: !enabled, onclick: () => {
        this.closeMenu();
        run();
      } }, label));
    const r = anchor.getBoundingClientRect();
    document.body.append(menu);
    // Its right edge under the control's, inside the window.
    placeInWindow(menu, r.right - menu.getBoundingClientRect().width, Math.round(r.bottom + 2), r.right, r.top - 2);
    this.menu = menu;
    if (!announce) return;
    (menu.querySelector("button:not([disabled])") as HTMLElement | null)?.focus();
    // The engine tells the page when the window loses the keyboard, so the menu does not stay open behind.
    void this.call("automationWindowPage.focus");
  }

  private closeMenu(): void {
    this.menu?.remove();
    this.menu = null;
  }

  private act(action: WindowAction): void {
    void this.call("automationWindowPage.action", { action });
  }

  private key(e: KeyboardEvent): void {
    if (e.key === "Escape" && this.menu) {
      e.preventDefault();
      this.closeMenu();
      return;
    }
    if (["Shift", "Control", "Alt", "Meta"].includes(e.key) || isTyping(e.target)) return;
    // Enter on a focused button is the button's own; Space still means play or stop.
    if (e.key === "Enter" && (e.target as HTMLElement)?.tagName === "BUTTON") return;
    e.preventDefault();
    void this.call("automationWindowPage.forwardKey", { key: keyObject(e) });
  }

  private async call(method: string, params: Record<string, unknown> = {}): Promise<unknown> {
    try {
      const r = await this.ctx.bridge.call(method, params);
      if (method === "automationWindowPage.action") this.say("");
      return r;
    } catch (e) {
      this.say(describeError(e));
      return null;
    }
  }

  private say(text: string): void {
    this.ctx.status.textContent = text;
    this.ctx.status.title = text;
  }
}

export async function mountAutomationWindow(ctx: SurfaceContext): Promise<void> {
  await new AutomationWindowPage(ctx).start();
}
