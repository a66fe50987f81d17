// The update banner: follows the engine's update state (checking, available
// with release notes, downloading, ready, error). Release notes are shown as
// plain text with their links made clickable, never as markup; a note the
// push cut short is read whole from the engine. Installing never quits by
// itself: "Quit to update" goes through the ordinary quit question, and is
// not offered while recording or bouncing.
import "./updates.css";
import { describeError, type BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { h, setText } from "../ui/dom";
import { isOpenableUrl } from "../help/helpPanel";

export type UpdateStatus = "idle" | "checking" | "available" | "downloading" | "ready" | "error";

export interface UpdateState {
  status: UpdateStatus;
  currentVersion: string;
  availableVersion: string;
  releaseNotes: string;
  error: string;
  progress: number;
  installOnNextLaunch: boolean;
}

const statuses = new Set<UpdateStatus>(["idle", "checking", "available", "downloading", "ready", "error"]);
const truncatedMark = "[truncated]";
// A bounce call is answered when its render ends.
const bounceCalls = new Set(["bounce.mix", "bounce.tracks", "bounce.trackRegion"]);
const urlPattern = /\b(https?:\/\/[^\s<>()"']+[^\s<>()"'.,;:!?])/g;

// An update state from a push or a reply; anything else is ignored.
export function readUpdateState(v: unknown): UpdateState | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.status !== "string" || !statuses.has(o.status as UpdateStatus)) return null;
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  const progress = Number(o.progress);
  return {
    status: o.status as UpdateStatus,
    currentVersion: text(o.currentVersion),
    availableVersion: text(o.availableVersion),
    releaseNotes: text(o.releaseNotes),
    error: text(o.error),
    progress: Number.isFinite(progress) ? Math.max(0, Math.min(100, progress)) : 0,
    installOnNextLaunch: o.installOnNextLaunch === true,
  };
}

// Notes as text nodes, with http and https addresses as links that open in the browser.
export function renderNotes(notes: string, open: (url: string) => void): DocumentFragment {
  const out = document.createDocumentFragment();
  let last = 0;
  for (const m of notes.matchAll(urlPattern)) {
    const url = m[1];
    const at = m.index ?? 0;
    if (at > last) out.append(document.createTextNode(notes.slice(last, at)));
    if (isOpenableUrl(url)) out.append(h("a", { href: "#", class: "update-link", onclick: (e: Event) => { e.preventDefault(); open(url); } }, url));
    else out.append(document.createTextNode(url));
    last = at + m[0].length;
  }
  if (last < notes.length) out.append(document.createTextNode(notes.slice(last)));
  return out;
}

export function installUpdateBanner(bridge: BridgeClient, store: Store, requestQuit: () => void, openHelp: () => void): { el: HTMLElement; check: () => void } {
  const title = h("strong", { class: "update-title", "data-testid": "update-title" });
  const notes = h("div", { class: "update-notes", "data-testid": "update-notes" });
  const bar = h("div", { class: "update-progress", "data-testid": "update-progress", role: "progressbar", "aria-valuemin": 0, "aria-valuemax": 100 });
  const fill = h("div", { class: "update-progress-fill" });
  bar.append(fill);
  const buttons = h("div", { class: "update-buttons" });
  const el = h("section", { class: "update-banner", hidden: true, role: "status", "aria-live": "polite", "data-testid": "update-banner" }, h("div", { class: "update-head" }, title, h("button", { class: "help-q", type: "button", title: "Help on updates", "aria-label": "Help on updates", onclick: openHelp }, "?")), notes, bar, buttons);
  let state: UpdateState | null = null;
  let fullNotes = "";
  let notesAsked = false;
  let bouncing = 0;
  let renderedRecording = false;

  const call = (method: string) => bridge.call(method).catch((e) => store.notify("error", "Updates: " + describeError(e)));
  const button = (testId: string, label: string, run: () => void, primary = false) => h("button", { class: primary ? "btn primary" : "btn", type: "button", "data-testid": testId, onclick: run }, label);

  const render = () => {
    const s = state;
    el.hidden = !s || s.status === "idle";
    if (!s || el.hidden) return;
    el.dataset.status = s.status;
    renderedRecording = store.get().transport.isRecording;
    const busy = renderedRecording || bouncing > 0;
    buttons.replaceChildren();
    notes.replaceChildren();
    bar.hidden = s.status !== "downloading";
    if (s.status === "checking") setText(title, "Checking for updates…");
    else if (s.status === "available") {
      setText(title, `Tarnvelle Pro ${s.availableVersion} is available (you have ${s.currentVersion}).`);
      notes.append(renderNotes(fullNotes || s.releaseNotes, (url) => void bridge.call("openExternalUrl", { url }).catch(() => undefined)));
      buttons.append(button("update-now", "Update", () => void call("update.updateNow"), true), button("update-dismiss", "Not now", () => void call("update.dismiss")));
    } else if (s.status === "downloading") {
      setText(title, `Downloading Tarnvelle Pro ${s.availableVersion}… ${Math.round(s.progress)}%`);
      fill.style.width = `${s.progress}%`;
      bar.setAttribute("aria-valuenow", String(Math.round(s.progress)));
    } else if (s.status === "ready") {
      setText(title, s.installOnNextLaunch ? `Tarnvelle Pro ${s.availableVersion} will be used the next time you start it.` : `Tarnvelle Pro ${s.availableVersion} is ready.`);
      if (busy) notes.append("Finish recording or bouncing to restart into the new version.");
      else buttons.append(button("update-quit", "Quit to update", requestQuit, true));
      if (!s.installOnNextLaunch) buttons.append(button("update-next-launch", "On next launch", () => void call("update.updateOnNextLaunch")));
      buttons.append(button("update-dismiss", "Dismiss", () => void call("update.dismiss")));
    } else if (s.status === "error") {
      setText(title, "The update failed.");
      notes.append(s.error || "Something went wrong while updating.");
      buttons.append(button("update-retry", "Retry", () => void call("update.check"), true), button("update-copy", "Copy details", () => void call("update.copyDebugData")), button("update-dismiss", "Dismiss", () => void call("update.dismiss")));
    }
  };

  const take = (v: unknown) => {
    const next = readUpdateState(v);
    if (!next) return;
    if (next.availableVersion !== state?.availableVersion) {
      fullNotes = "";
      notesAsked = false;
    }
    state = next;
    // The push carries notes cut short; the engine's own answer has them whole.
    if (next.releaseNotes.trimEnd().endsWith(truncatedMark) && !notesAsked) {
      notesAsked = true;
      bridge.call("update.getState").then((whole) => {
        const w = readUpdateState(whole);
        if (w && w.availableVersion === state?.availableVersion) {
          fullNotes = w.releaseNotes;
          render();
        }
      }, () => undefined);
    }
    render();
  };

  bridge.on("updateState", take);
  bridge.onCall((method, phase) => {
    if (!bounceCalls.has(method)) return;
    bouncing = Math.max(0, bouncing + (phase === "start" ? 1 : -1));
    render();
  });
  // Compared with what was last drawn, not last notified: the store notifies
  // once a frame, so a start and stop within one frame would go unseen.
  store.subscribe((s) => {
    if (s.transport.isRecording !== renderedRecording) render();
  });
  bridge.call("update.getState").then(take, () => undefined);
  return { el, check: () => void call("update.check") };
}
