// The on-screen keyboard (Ctrl+K): two octaves played with the mouse or by
// musical typing (A to K a chromatic octave, Z/X octave, C/V velocity). While
// it is shown the letters play notes instead of running the page's shortcuts.
// Every sounding note is released on blur, hide and Panic; notes played on
// hardware inputs light up as "midiInput" reports them.
import type { BridgeClient } from "../bridge/client";
import { h, toggleClass } from "../ui/dom";

// Semitones above C of the typing keys, by KeyboardEvent.code.
export const typingKeys: Record<string, number> = {
  KeyA: 0, KeyW: 1, KeyS: 2, KeyE: 3, KeyD: 4, KeyF: 5, KeyT: 6, KeyG: 7, KeyY: 8, KeyH: 9, KeyU: 10, KeyJ: 11, KeyK: 12,
};

const blackKeys = new Set([1, 3, 6, 8, 10]);

export class OnScreenKeyboard {
  readonly el: HTMLElement;
  private readonly keys = new Map<number, HTMLElement>();
  private readonly label = h("span", { class: "keyboard-label", "data-testid": "keyboard-octave" });
  private octave = 4; // C4 = 60
  private velocity = 100;
  private readonly held = new Map<string, number>(); // typing code -> pitch
  private mouseNote: number | null = null;
  private readonly sounding = new Set<number>();

  constructor(private readonly bridge: BridgeClient) {
    const keys = h("div", { class: "keyboard-keys" });
    for (let i = 0; i < 25; i++) {
      const el = h("div", { class: "kb-key " + (blackKeys.has(i % 12) ? "black" : "white"), "data-offset": i });
      el.addEventListener("pointerdown", (e) => {
        e.preventDefault();
        this.mouseNote = this.base() + i;
        this.noteOn(this.mouseNote);
      });
      el.addEventListener("pointerenter", (e) => {
        if (this.mouseNote === null || e.buttons !== 1) return;
        this.noteOff(this.mouseNote);
        this.mouseNote = this.base() + i;
        this.noteOn(this.mouseNote);
      });
      keys.append(el);
      this.keys.set(i, el);
    }
    document.addEventListener("pointerup", () => {
      if (this.mouseNote !== null) this.noteOff(this.mouseNote);
      this.mouseNote = null;
    });
    const panic = h("button", { type: "button", "data-testid": "keyboard-panic", title: "Release every note", onclick: () => this.allOff() }, "Panic");
    const close = h("button", { type: "button", "data-testid": "keyboard-close", title: "Hide (Ctrl+K)", onclick: () => this.hide() }, "×");
    this.el = h("div", { class: "onscreen-keyboard", "data-testid": "onscreen-keyboard", hidden: true }, h("div", { class: "keyboard-bar" }, this.label, panic, close), keys);
    this.showLabel();

    document.addEventListener("keydown", (e) => this.keyDown(e), true);
    document.addEventListener("keyup", (e) => this.keyUp(e), true);
    window.addEventListener("blur", () => this.allOff());
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") this.allOff();
    });
    bridge.on<Record<string, unknown>>("midiInput", (d) => this.light(d));
  }

  get shown(): boolean {
    return !this.el.hidden;
  }

  toggle(): void {
    if (this.shown) this.hide();
    else this.el.hidden = false;
  }

  hide(): void {
    this.el.hidden = true;
    this.allOff();
  }

  private base(): number {
    return (this.octave + 1) * 12;
  }

  private showLabel(): void {
    this.label.textContent = `C${this.octave}–C${this.octave + 2} · velocity ${this.velocity}`;
  }

  private noteOn(pitch: number): void {
    if (pitch < 0 || pitch > 127) return;
    this.sounding.add(pitch);
    this.mark(pitch, true);
    this.bridge.call("midi.virtualNoteOn", { pitch, velocity: this.velocity }).catch(() => undefined);
  }

  private noteOff(pitch: number): void {
    if (!this.sounding.delete(pitch)) return;
    this.mark(pitch, false);
    this.bridge.call("midi.virtualNoteOff", { pitch }).catch(() => undefined);
  }

  allOff(): void {
    const any = this.sounding.size > 0 || this.held.size > 0 || this.mouseNote !== null;
    this.sounding.forEach((p) => this.mark(p, false));
    this.sounding.clear();
    this.held.clear();
    this.mouseNote = null;
    if (any || this.shown) this.bridge.call("midi.virtualAllNotesOff").catch(() => undefined);
  }

  private mark(pitch: number, on: boolean, cls = "down"): void {
    const el = this.keys.get(pitch - this.base());
    if (el) toggleClass(el, cls, on);
  }

  private typing(e: KeyboardEvent): boolean {
    if (!this.shown || e.ctrlKey || e.metaKey || e.altKey) return false;
    const t = e.target as HTMLElement | null;
    return !(t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable));
  }

  private keyDown(e: KeyboardEvent): void {
    if (!this.typing(e)) return;
    const offset = typingKeys[e.code];
    const control = e.code === "KeyZ" || e.code === "KeyX" || e.code === "KeyC" || e.code === "KeyV";
    if (offset === undefined && !control) return;
    // The page's letter shortcuts wait while the keyboard plays.
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.repeat) return;
    if (control) {
      if (e.code === "KeyZ") this.octave = Math.max(-1, this.octave - 1);
      if (e.code === "KeyX") this.octave = Math.min(8, this.octave + 1);
      if (e.code === "KeyC") this.velocity = Math.max(1, this.velocity - 20);
      if (e.code === "KeyV") this.velocity = Math.min(127, this.velocity + 20);
      this.showLabel();
      return;
    }
    if (this.held.has(e.code)) return;
    const pitch = this.base() + offset;
    this.held.set(e.code, pitch);
    this.noteOn(pitch);
  }

  private keyUp(e: KeyboardEvent): void {
    const pitch = this.held.get(e.code);
    if (pitch === undefined) return;
    e.stopImmediatePropagation();
    this.held.delete(e.code);
    this.noteOff(pitch);
  }

  private light(d: Record<string, unknown> | null): void {
    if (!d || typeof d !== "object") return;
    const pitch = d.pitch;
    if (typeof pitch !== "number" || !Number.isInteger(pitch) || pitch < 0 || pitch > 127) return;
    if (d.type === "noteOn") this.mark(pitch, true, "lit");
    else if (d.type === "noteOff") this.mark(pitch, false, "lit");
  }
}
