// The send section of a mixer strip: one row per send (level knob and value,
// pan, pre/post, bypass, follow the track's pan, delete) in slot order, and a
// selector that adds a send to a bus. Drag a row by its grip to another slot
// of the same strip (sends.move) or onto another strip (sends.transfer).
import type { MixActions } from "../mix/mixActions";
import type { Send, Track } from "../state/model";
import { h, setText, toggleClass, icon } from "./dom";
import { ControlError } from "./controlError";
import { controlGestures, sendTarget } from "../automation/controlGestures";

const knobDbPerPixel = 0.4;
const lowestDb = -100;
const highestDb = 6;

export function formatSendDb(db: number): string {
  if (db <= -60) return "-inf";
  return (db > 0 ? "+" : "") + db.toFixed(1);
}

export function parseSendDb(text: string): number | null {
  const t = text.trim().toLowerCase().replace(",", ".").replace(/\s*db$/, "");
  if (t === "-inf" || t === "-∞" || t === "off") return lowestDb;
  if (!/^[+-]?\d+(\.\d+)?$/.test(t)) return null;
  return Math.max(lowestDb, Math.min(highestDb, Number(t)));
}

function panTitle(pan: number): string {
  return pan === 0 ? "Centre" : pan < 0 ? `${Math.round(-pan * 100)} L` : `${Math.round(pan * 100)} R`;
}

// Follows a pointer from a press until release.
function track(el: HTMLElement, e: PointerEvent, move: (ev: PointerEvent) => void, up: (ev: PointerEvent) => void): void {
  el.setPointerCapture(e.pointerId);
  const onMove = (ev: PointerEvent) => move(ev);
  const onUp = (ev: PointerEvent) => {
    el.removeEventListener("pointermove", onMove);
    el.removeEventListener("pointerup", onUp);
    up(ev);
  };
  el.addEventListener("pointermove", onMove);
  el.addEventListener("pointerup", onUp);
}

class SendRow {
  readonly el: HTMLElement;
  private readonly destination = h("span", { class: "send-destination", "data-testid": "send-destination" });
  private readonly level = h("input", { class: "send-level", type: "text", "aria-label": "Send level in dB", "data-testid": "send-level", spellcheck: "false", autocomplete: "off" });
  private readonly knob = h("div", { class: "send-knob", tabindex: 0, role: "slider", "aria-label": "Send level", "aria-valuemin": lowestDb, "aria-valuemax": highestDb, "data-testid": "send-knob" });
  private readonly pan = h("div", { class: "send-pan", tabindex: 0, role: "slider", "aria-label": "Send pan", "aria-valuemin": -100, "aria-valuemax": 100, "data-testid": "send-pan" });
  private readonly panDot = h("div", { class: "pan-dot" });
  // Shows where the send is taken, "Pre" or "Post" the fader; a click switches.
  private readonly preFader = h("button", { class: "send-toggle send-tap", type: "button", "data-testid": "send-prefader" }, "Post");
  private readonly bypass = h("button", { class: "send-toggle send-bypass", type: "button", title: "Bypass the send", "aria-label": "Bypass the send", "data-testid": "send-bypass" }, icon("power"));
  private readonly follow = h("button", { class: "send-toggle", type: "button", title: "The send's pan follows the track's pan", "data-testid": "send-follow" }, "Link");
  private readonly spread = h("input", { class: "send-spread", type: "range", min: 0, max: 100, step: 1, "aria-label": "Send stereo spread", title: "Stereo spread of the send", "data-testid": "send-spread" });
  private readonly error = new ControlError();
  send!: Send;

  constructor(private readonly mix: MixActions, startDrag: (row: SendRow, e: PointerEvent) => void) {
    const grip = h("span", { class: "send-grip", title: "Drag to another slot or strip", "data-testid": "send-grip" }, icon("grip"));
    grip.addEventListener("pointerdown", (e) => {
      if (e.button === 0) startDrag(this, e);
    });
    const remove = h("button", { class: "send-delete", type: "button", title: "Remove the send", "aria-label": "Remove the send", "data-testid": "send-delete" }, "×");
    remove.addEventListener("click", () => this.apply(this.mix.deleteSend(this.send.id)));
    this.pan.append(h("div", { class: "pan-centre" }), this.panDot);
    // Four short lines, so that nothing is cut in a strip's width: where it
    // goes, its level in dB, its pan and the pan link, then bypass and tap point.
    this.el = h(
      "div",
      { class: "send", "data-testid": "send" },
      h("div", { class: "send-line" }, grip, this.destination, remove),
      h("div", { class: "send-line" }, this.knob, h("label", { class: "send-level-box" }, this.level, h("span", { class: "send-unit" }, "dB"))),
      h("div", { class: "send-line" }, this.pan, this.follow),
      h("div", { class: "send-line" }, this.bypass, this.preFader),
      this.spread,
      this.error.el,
    );
    this.wireLevel();
    this.wirePan();
    this.preFader.addEventListener("click", () => this.apply(this.mix.setSendPreFader(this.send.id, !this.send.preFader)));
    this.bypass.addEventListener("click", () => this.apply(this.mix.setSendBypass(this.send.id, !this.send.bypassed)));
    this.follow.addEventListener("click", () => this.apply(this.mix.setSendFollowMainPan(this.send.id, !this.send.followMainPan)));
    this.spread.addEventListener("input", () => {
      const w = Number(this.spread.value) / 100;
      this.apply(this.mix.setSendChannelPans(this.send.id, [-w, w]));
    });
  }

  // A refusal shows its sentence and the controls go back to the engine's values.
  private apply(outcome: Promise<string | null>): void {
    outcome.then((sentence) => {
      this.error.show(sentence);
      if (sentence) this.update(this.send, this.destination.textContent ?? "", !this.spread.hidden, true);
    });
  }

  update(send: Send, destinationName: string, stereoSource: boolean, force = false): void {
    if (!force && this.send === send && this.destination.textContent === destinationName) return;
    this.send = send;
    this.el.dataset.sendId = send.id;
    this.el.dataset.slot = String(send.slotIndex);
    setText(this.destination, destinationName);
    this.destination.title = "Send to " + destinationName;
    if (document.activeElement !== this.level) this.level.value = formatSendDb(send.levelDb);
    const turn = (Math.max(lowestDb, Math.min(highestDb, send.levelDb)) - lowestDb) / (highestDb - lowestDb);
    this.knob.style.setProperty("--turn", String(turn));
    this.knob.setAttribute("aria-valuenow", String(send.levelDb));
    this.knob.title = `Send level ${formatSendDb(send.levelDb)} dB`;
    this.panDot.style.left = `${((send.pan + 1) / 2) * 100}%`;
    this.pan.setAttribute("aria-valuenow", String(Math.round(send.pan * 100)));
    this.pan.title = "Send pan " + panTitle(send.pan);
    toggleClass(this.pan, "disabled", send.followMainPan);
    for (const [button, on] of [[this.preFader, send.preFader], [this.bypass, send.bypassed], [this.follow, send.followMainPan]] as const) {
      toggleClass(button, "active", on);
      button.setAttribute("aria-pressed", String(on));
    }
    setText(this.preFader, send.preFader ? "Pre" : "Post");
    this.preFader.title = send.preFader ? "Taken before the fader: the track's fader does not change it. Click for after the fader." : "Taken after the fader: it follows the track's fader. Click for before the fader.";
    toggleClass(this.el, "bypassed", send.bypassed);
    this.spread.hidden = !stereoSource;
    if (stereoSource && document.activeElement !== this.spread) {
      const w = send.channelPans.length > 1 ? Math.round(((send.channelPans[1] - send.channelPans[0]) / 2) * 100) : 100;
      this.spread.value = String(Math.max(0, Math.min(100, w)));
    }
  }

  private wireLevel(): void {
    let before = "";
    this.level.addEventListener("focus", () => {
      before = this.level.value;
      this.level.select();
    });
    this.level.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") this.level.blur();
      else if (e.key === "Escape") {
        this.level.value = before;
        this.level.blur();
      }
    });
    this.level.addEventListener("blur", () => {
      if (this.level.value === before) return;
      const db = parseSendDb(this.level.value);
      if (db === null) {
        this.error.show("Write the send level in dB, for example -12.");
        this.level.value = formatSendDb(this.send.levelDb);
        return;
      }
      this.apply(this.mix.setSendLevel(this.send.id, db));
    });
    this.knob.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      this.knob.focus();
      const startY = e.clientY;
      const startDb = Math.max(-60, this.send.levelDb);
      const target = sendTarget(this.send.id, "level");
      controlGestures.begin(this.send.sourceTrackId, target, this.send.levelDb);
      track(this.knob, e, (ev) => {
        const raw = Math.round((startDb + (startY - ev.clientY) * knobDbPerPixel) * 10) / 10;
        const db = raw <= -60 ? lowestDb : Math.min(highestDb, raw);
        controlGestures.change(this.send.sourceTrackId, target, db);
        this.apply(this.mix.setSendLevel(this.send.id, db));
      }, () => controlGestures.end(this.send.sourceTrackId, target));
    });
    const levelOnce = (db: number) => {
      controlGestures.step(this.send.sourceTrackId, sendTarget(this.send.id, "level"), this.send.levelDb, db);
      this.apply(this.mix.setSendLevel(this.send.id, db));
    };
    this.knob.addEventListener("dblclick", () => levelOnce(0));
    this.knob.addEventListener("keydown", (e) => {
      const g = Math.max(-60, this.send.levelDb);
      if (e.key === "ArrowUp") levelOnce(Math.min(highestDb, g + 1));
      else if (e.key === "ArrowDown") levelOnce(g - 1 <= -60 ? lowestDb : g - 1);
      else return;
      e.preventDefault();
      e.stopPropagation();
    });
  }

  private wirePan(): void {
    const setFromX = (clientX: number) => {
      const r = this.pan.getBoundingClientRect();
      let v = ((clientX - r.left) / r.width) * 2 - 1;
      if (Math.abs(v) < 0.05) v = 0;
      const pan = Math.round(v * 100) / 100;
      controlGestures.change(this.send.sourceTrackId, sendTarget(this.send.id, "pan"), pan);
      this.apply(this.mix.setSendPan(this.send.id, pan));
    };
    const panOnce = (pan: number) => {
      controlGestures.step(this.send.sourceTrackId, sendTarget(this.send.id, "pan"), this.send.pan, Math.max(-1, Math.min(1, pan)));
      this.apply(this.mix.setSendPan(this.send.id, pan));
    };
    this.pan.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      this.pan.focus();
      const target = sendTarget(this.send.id, "pan");
      controlGestures.begin(this.send.sourceTrackId, target, this.send.pan);
      setFromX(e.clientX);
      track(this.pan, e, (ev) => setFromX(ev.clientX), () => controlGestures.end(this.send.sourceTrackId, target));
    });
    this.pan.addEventListener("dblclick", () => panOnce(0));
    this.pan.addEventListener("keydown", (e) => {
      if (e.key === "ArrowLeft") panOnce(this.send.pan - 0.05);
      else if (e.key === "ArrowRight") panOnce(this.send.pan + 0.05);
      else return;
      e.preventDefault();
      e.stopPropagation();
    });
  }
}

export class SendSection {
  readonly el: HTMLElement;
  private readonly list = h("div", { class: "send-list" });
  private readonly add = h("select", { class: "add-send", "aria-label": "Add a send", title: "Add a send to a bus", "data-testid": "add-send" });
  private readonly error = new ControlError();
  private readonly rows = new Map<string, SendRow>();
  private track!: Track;
  private shownSends: Send[] = [];
  private shownBusesKey = "\u0000";
  private namesChanged = false;

  constructor(private readonly mix: MixActions, private readonly startDrag: (row: { send: Send; el: HTMLElement }, e: PointerEvent) => void) {
    this.el = h("div", { class: "send-section", "data-testid": "send-section" }, this.list, this.add, this.error.el);
    this.add.addEventListener("change", async () => {
      const destination = this.add.value;
      this.add.value = "";
      if (!destination) return;
      this.error.show(await this.mix.createSend(this.track.id, destination));
    });
  }

  // Rows are rebuilt only when this strip's sends or the bus names changed.
  update(track: Track, sends: Send[], buses: Track[], busesKey: string): void {
    const trackChanged = this.track?.channelCount !== track.channelCount || this.track?.id !== track.id;
    this.track = track;
    if (this.el.dataset.trackId !== track.id) this.el.dataset.trackId = track.id;
    if (busesKey !== this.shownBusesKey) {
      this.shownBusesKey = busesKey;
      this.namesChanged = true;
      const choices = buses.filter((b) => b.id !== track.id);
      this.add.replaceChildren(h("option", { value: "" }, choices.length ? "+ Send" : "No buses"), ...choices.map((b) => h("option", { value: b.id }, b.name)));
      this.add.disabled = choices.length === 0;
    }
    if (!trackChanged && sends.length === this.shownSends.length && sends.every((s, i) => s === this.shownSends[i]) && !this.namesChanged) return;
    this.namesChanged = false;
    this.shownSends = sends;
    const names = new Map(buses.map((b) => [b.id, b.name]));
    const seen = new Set<string>();
    sends.forEach((send, i) => {
      seen.add(send.id);
      let row = this.rows.get(send.id);
      if (!row) {
        row = new SendRow(this.mix, (r, e) => this.startDrag(r, e));
        this.rows.set(send.id, row);
      }
      row.update(send, names.get(send.destinationTrackId) ?? "Track " + send.destinationTrackId, track.channelCount > 1);
      if (this.list.children[i] !== row.el) this.list.insertBefore(row.el, this.list.children[i] ?? null);
    });
    for (const [id, row] of this.rows)
      if (!seen.has(id)) {
        row.el.remove();
        this.rows.delete(id);
      }
  }

  showError(sentence: string | null): void {
    this.error.show(sentence);
  }
}
