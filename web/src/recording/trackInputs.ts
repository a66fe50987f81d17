// Arming, input and monitoring on each track header. The header rows belong
// to the track list; these controls are added to each row as it appears and
// follow the track as the engine reports it.
import { describeError, type BridgeClient } from "../bridge/client";
import { readTrack, type Track } from "../state/model";
import type { Store } from "../state/store";
import { h, setText, toggleClass, icon } from "../ui/dom";

export interface InputSource {
  value: string; // "none", "device:<id>", "track:<id>", "bus:<id>"
  label: string;
}

// The route a menu value stands for, as "tracks.setInputRouting" takes it.
export function routingOf(value: string): Record<string, unknown> | null {
  if (value === "none") return { type: "none" };
  const [type, ...rest] = value.split(":");
  const id = rest.join(":");
  if (type === "device") return { type: "device", deviceId: id };
  if (type === "track" || type === "bus") return { type, sourceId: id };
  return null;
}

export function valueOf(routing: Record<string, unknown> | null): string {
  if (!routing) return "";
  const type = String(routing.type ?? "");
  if (type === "none") return "none";
  if (type === "device" || type === "") return routing.deviceId ? `device:${String(routing.deviceId)}` : "";
  const id = routing.sourceId ?? routing.trackId ?? routing.targetId;
  return id === undefined ? "" : `${type}:${String(id)}`;
}

class RowControls {
  readonly el: HTMLElement;
  readonly arm = h("button", { class: "ms-btn arm", type: "button", title: "Record-enable", "aria-label": "Record-enable", "data-testid": "arm" }, "R");
  readonly monitor = h("button", { class: "ms-btn monitor", type: "button", title: "Monitor the input", "aria-label": "Monitor input", "data-testid": "monitor" }, "I");
  readonly input = h("select", { class: "input-select", "aria-label": "Input", "data-testid": "input-select" });
  readonly refusal = h("div", { class: "arm-refusal control-error", role: "alert", hidden: true, "data-testid": "arm-refusal" });
  readonly warning = h("span", { class: "track-warning", hidden: true, "data-testid": "track-warning" }, icon("warning"));
  // An input notice in words at the row: its headline, and the engine's whole
  // sentence when clicked, until dismissed or the track no longer wants the input.
  readonly notice = h("div", { class: "track-notice", role: "status", hidden: true, "data-testid": "track-notice" });
  private readonly noticeText = h("button", { class: "track-notice-text", type: "button", "data-testid": "track-notice-text" });
  // The arm asked for and not answered yet: shown at once, answered by the engine.
  pendingArm: boolean | null = null;
  track: Track;
  private refusalTimer: number | undefined;

  constructor(track: Track) {
    this.track = track;
    this.el = h("span", { class: "rec-controls" }, this.arm, this.monitor, this.input, this.warning);
    const close = h("button", { class: "track-notice-close", type: "button", "aria-label": "Dismiss", title: "Dismiss" }, "×");
    close.addEventListener("click", () => this.showNotice("", "", ""));
    this.noticeText.addEventListener("click", () => {
      const open = !this.notice.classList.contains("open");
      toggleClass(this.notice, "open", open);
      setText(this.noticeText, open ? this.notice.title : this.notice.dataset.headline ?? "");
    });
    for (const el of [close, this.noticeText]) el.addEventListener("mousedown", (e) => e.stopPropagation());
    this.notice.append(h("span", { class: "track-notice-mark", "aria-hidden": "true" }, icon("warning")), this.noticeText, close);
  }

  showNotice(code: string, headline: string, text: string): void {
    toggleClass(this.notice, "open", false);
    setText(this.noticeText, headline || text);
    this.notice.dataset.code = code;
    this.notice.dataset.headline = headline || text;
    this.notice.title = text;
    this.notice.hidden = !text;
    const list = this.notice.closest(".track-list");
    list?.classList.toggle("spills", !!list.querySelector(".arm-refusal:not([hidden]), .track-notice:not([hidden])"));
  }

  showRefusal(text: string): void {
    window.clearTimeout(this.refusalTimer);
    setText(this.refusal, text);
    this.setRefusalShown(!!text);
    if (text) this.refusalTimer = window.setTimeout(() => this.setRefusalShown(false), 9000);
  }

  // Shown, the refusal hangs below its row, over the next one: while any is
  // shown, the rows' painting is not kept to their own boxes.
  private setRefusalShown(shown: boolean): void {
    this.refusal.hidden = !shown;
    const list = this.refusal.closest(".track-list");
    list?.classList.toggle("spills", !!list.querySelector(".arm-refusal:not([hidden]), .track-notice:not([hidden])"));
  }
}

export class TrackInputs {
  private readonly rows = new Map<string, RowControls>();
  private syncedIds: string[] = [];
  private sources: InputSource[] = [{ value: "none", label: "No input" }];
  private warningTimers = new Map<string, number>();
  // A full pass asked for while the track list was hidden, made when it shows.
  private forceWhenShown = false;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store, private readonly list: HTMLElement) {
    store.subscribe(() => this.sync());
  }

  // Device inputs come from the engine's list; tracks and buses from the track list.
  async loadDevices(): Promise<void> {
    const reply = await this.bridge.call<unknown>("devices.getAudio").catch(() => null);
    const devices = Array.isArray(reply) ? reply : [];
    const inputs: InputSource[] = [];
    for (const d of devices) {
      if (!d || typeof d !== "object" || (d as Record<string, unknown>).isInput !== true) continue;
      const o = d as Record<string, unknown>;
      if (typeof o.id === "string") inputs.push({ value: `device:${o.id}`, label: typeof o.name === "string" ? o.name : o.id });
    }
    this.sources = [{ value: "none", label: "No input" }, ...inputs];
    this.sync(true);
  }

  // An input-health notice of the engine's (no input device, no sound from
  // it, a silent take): said in words beside each armed or monitoring audio
  // track, the tracks that want the input. Null when no row shows it.
  showInputNotice(code: string, headline: string, text: string): number {
    let shown = 0;
    for (const row of this.rows.values()) {
      const t = this.current(row);
      const wants = !t.isBus && t.type !== "midi" && (t.isArmed || t.inputMonitor || row.pendingArm === true);
      // A take that lost its end to a full disk stays said until it is closed:
      // the input's repeated health notices would hide it.
      const keepsDiskFull = !row.notice.hidden && row.notice.dataset.code === "recording-disk-full";
      if (wants && row.el.isConnected && !keepsDiskFull) {
        row.showNotice(code, headline, text);
        shown++;
      }
    }
    return shown;
  }

  // Takes back the rows' notices of one kind (a silent take's, once another take starts).
  clearNotices(code: string): void {
    for (const row of this.rows.values()) if (!row.notice.hidden && row.notice.dataset.code === code) row.showNotice("", "", "");
  }

  showTrackNotice(trackId: string, code: string, headline: string, text: string): void {
    this.rows.get(trackId)?.showNotice(code, headline, text);
  }

  showWarning(trackId: string, text: string): void {
    const row = this.rows.get(trackId);
    if (!row) return;
    row.warning.title = text;
    row.warning.hidden = false;
    window.clearTimeout(this.warningTimers.get(trackId));
    this.warningTimers.set(trackId, window.setTimeout(() => (row.warning.hidden = true), 15000));
  }

  private sync(force = false): void {
    // Behind the mixer the rows wait for the change that shows them again.
    if (this.store.get().view !== "arrange") {
      this.forceWhenShown ||= force;
      return;
    }
    force ||= this.forceWhenShown;
    this.forceWhenShown = false;
    const tracks = this.store.get().tracks.filter((t) => t.type !== "master");
    // The same rows as last time (a fader moved, a track renamed): only the
    // rows of changed tracks are looked at, without searching the list.
    const ids = this.syncedIds;
    if (!force && ids.length === tracks.length && tracks.every((t, i) => t.id === ids[i] && this.rows.get(t.id)?.el.isConnected)) {
      for (const t of tracks) {
        const row = this.rows.get(t.id)!;
        if (row.track !== t) this.update(row, t, tracks, false);
      }
      return;
    }
    this.syncedIds = tracks.map((t) => t.id);
    const byId = new Map(tracks.map((t) => [t.id, t]));
    const seen = new Set<string>();
    for (const el of this.list.querySelectorAll<HTMLElement>(".track-row")) {
      const id = el.dataset.trackId ?? "";
      const track = byId.get(id);
      if (!track) continue;
      seen.add(id);
      let row = this.rows.get(id);
      if (!row || !el.contains(row.el)) {
        row = this.createRow(track);
        this.rows.set(id, row);
        const line = el.querySelectorAll(".track-line")[1] ?? el;
        line.append(row.el);
        el.querySelector(".track-main")?.append(row.refusal, row.notice);
        force = true;
      }
      this.update(row, track, tracks, force);
    }
    for (const id of [...this.rows.keys()]) if (!seen.has(id)) this.rows.delete(id);
    // A row not found (its header not made yet) makes the next sync a full one.
    if (seen.size !== tracks.length) this.syncedIds = [];
  }

  private createRow(track: Track): RowControls {
    const row = new RowControls(track);
    // A click while an arm is under way does not turn it back.
    row.arm.addEventListener("click", () => {
      if (row.pendingArm === null) void this.setArm(row, !row.track.isArmed);
    });
    row.monitor.addEventListener("click", () => void this.call(row, "tracks.setInputMonitor", { trackId: row.track.id, enabled: !row.track.inputMonitor }));
    const openMenu = () => this.fillInput(row, this.store.get().tracks.filter((t) => t.type !== "master"), true);
    row.input.addEventListener("mousedown", openMenu);
    row.input.addEventListener("focus", openMenu);
    row.input.addEventListener("change", () => {
      const routing = routingOf(row.input.value);
      if (routing) void this.call(row, "tracks.setInputRouting", { trackId: row.track.id, routing });
    });
    for (const el of [row.arm, row.monitor, row.input]) el.addEventListener("mousedown", (e) => e.stopPropagation());
    return row;
  }

  private update(row: RowControls, track: Track, tracks: Track[], force: boolean): void {
    const changed = force || row.track !== track;
    row.track = track;
    if (!changed) return;
    const canRecord = !track.isBus;
    row.el.hidden = !canRecord;
    const armed = row.pendingArm ?? track.isArmed;
    toggleClass(row.arm, "active", armed);
    toggleClass(row.arm, "pending", row.pendingArm !== null);
    row.arm.setAttribute("aria-pressed", String(armed));
    row.arm.setAttribute("aria-busy", String(row.pendingArm !== null));
    // A notice for a track that no longer wants the input goes.
    if (!track.isArmed && !track.inputMonitor && row.pendingArm === null && !row.notice.hidden && row.notice.dataset.code !== "recording-disk-full") row.showNotice("", "", "");
    toggleClass(row.monitor, "active", track.inputMonitor);
    row.monitor.setAttribute("aria-pressed", String(track.inputMonitor));
    row.arm.title = track.recordEnableRefusal || "Record-enable";
    // Only the current choice is built here; the whole list when the menu opens,
    // so that a session of many tracks does not build every track in every row.
    if (document.activeElement !== row.input) this.fillInput(row, tracks, false);
    row.input.title = track.inputUsing ? `Input: ${track.inputUsing}` : "Input";
  }

  private fillInput(row: RowControls, tracks: Track[], all: boolean): void {
    const track = row.track;
    const current = valueOf(track.inputRouting);
    const options: InputSource[] = [...this.sources];
    if (all && track.type !== "midi") for (const t of tracks) if (t.id !== track.id) options.push({ value: `${t.isBus ? "bus" : "track"}:${t.id}`, label: (t.isBus ? "Bus: " : "Track: ") + t.name });
    const known = options.find((o) => o.value === current);
    if (current && !known) {
      const source = tracks.find((t) => `${t.isBus ? "bus" : "track"}:${t.id}` === current);
      options.push({ value: current, label: source ? (source.isBus ? "Bus: " : "Track: ") + source.name : track.inputUsing || current });
    }
    const text = (all ? "all\u0001" : "") + options.map((o) => o.value + "\u0000" + o.label).join("\u0001");
    if (row.input.dataset.options !== text) {
      row.input.dataset.options = text;
      row.input.replaceChildren(h("option", { value: "", disabled: true }, track.type === "midi" ? "MIDI input" : "Default input"), ...options.map((o) => h("option", { value: o.value }, o.label)));
    }
    // Writing a select's value, even the same one, makes the browser re-lay the page.
    if (row.input.value !== current) row.input.value = current;
  }

  // The button shows the asked state at once, marked pending until the
  // engine answers (opening the input may take a second or more).
  private async setArm(row: RowControls, armed: boolean): Promise<void> {
    row.showRefusal("");
    row.pendingArm = armed;
    this.update(row, row.track, this.store.get().tracks.filter((t) => t.type !== "master"), true);
    const ok = await this.call(row, "tracks.setArm", { trackId: row.track.id, armed }, () => (row.pendingArm = null));
    row.pendingArm = null;
    this.update(row, this.current(row), this.store.get().tracks.filter((t) => t.type !== "master"), true);
    // A refused arm leaves the button off whatever the page asked.
    if (!ok) toggleClass(row.arm, "active", false);
  }

  // The track as the store holds it now: the rows follow the store only at
  // its next frame, which on a busy machine can come long after an answer or
  // a notice that has to go by what the engine said last.
  private current(row: RowControls): Track {
    return this.store.get().tracks.find((t) => t.id === row.track.id) ?? row.track;
  }

  private async call(row: RowControls, method: string, params: Record<string, unknown>, answered?: () => void): Promise<boolean> {
    try {
      const reply = await this.bridge.call(method, params).finally(answered);
      const track = readTrack(reply);
      if (track) this.store.upsertTrack(track);
      return true;
    } catch (e) {
      row.showRefusal(describeError(e));
      // The controls go back to what the engine holds.
      this.sync(true);
      return false;
    }
  }
}
