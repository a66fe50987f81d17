// One control per built-in parameter: switches, menus for small index
// ranges, and sliders with a typed entry beside them. A move is sent once per
// frame; a refusal puts the control back to the engine's value with the
// engine's sentence beside it. Each move is also told as a gesture (begin,
// changes, end with the engine's values), which the main page turns into one
// undo step and automation writing into points.
import type { BridgeClient } from "../../bridge/client";
import { h, setText } from "../../ui/dom";
import type { BuiltinParameter } from "../builtinParameters";
import { parseTypedValue } from "../faces/typedValue";

// Names of the choices of index parameters, where the plug-in gives them meaning.
const choiceNames: Record<string, string[]> = {
  band0Type: ["Low cut", "Notch"],
  band1Type: ["Low shelf", "Bell"],
  band5Type: ["High shelf", "Bell"],
  band6Type: ["High cut", "Notch"],
  band0Slope: ["6 dB/oct", "12 dB/oct", "18 dB/oct", "24 dB/oct"],
  band6Slope: ["6 dB/oct", "12 dB/oct", "18 dB/oct", "24 dB/oct"],
  osc1Shape: ["Saw", "Triangle", "Pulse", "Noise"],
  osc2Shape: ["Saw", "Triangle", "Pulse", "Noise"],
  lfoShape: ["Ramp", "Triangle", "Square", "Sample & hold"],
  modSource: ["Filter envelope", "Amp envelope", "LFO", "Velocity"],
  arpMode: ["Up", "Down", "Up and down", "Random"],
  arpRate: ["1 beat", "1/2 beat", "1/4 beat", "1/8 beat", "1/16 beat"],
};

export type SendValue = (paramId: string, value: number | string) => Promise<string | null>;
export type GestureKind = "gestureBegin" | "gestureChange" | "gestureEnd";
// `cut`: an end the window forced as it went, whose value is only the last
// one it had heard of (an answer still on its way does not count).
export type TellGesture = (kind: GestureKind, paramId: string, value: number | string | undefined, previousValue?: number | string, cut?: boolean) => void;

// A gesture on an insert's parameter, told to the main page (which keeps the
// undo history and writes automation); a control without a value tells nothing.
export function tellInsertGesture(bridge: BridgeClient, insertId: string, kind: GestureKind, parameterId: string, value: number | string | undefined, previousValue?: number | string, cut?: boolean): void {
  if (value === undefined) return;
  const gesture: Record<string, unknown> = { insertId, kind, parameterId, value };
  if (previousValue !== undefined) gesture.previousValue = previousValue;
  if (cut) gesture.cut = true;
  bridge.call("inserts.automationRequest", gesture).catch(() => undefined);
}

// A bypass switched in a plug-in window, told to the main page, which makes
// it a step of its undo history as it does for the rack's switch.
export function tellInsertBypass(bridge: BridgeClient, insertId: string, bypassed: boolean): void {
  bridge.call("inserts.automationRequest", { insertId, kind: "bypassChange", bypassed }).catch(() => undefined);
}

export interface ParameterControl {
  readonly el: HTMLElement;
  readonly id: string;
  show(value: number | string | undefined): void;
}

function clamp(v: number, p: BuiltinParameter): number {
  const lo = p.min ?? 0;
  const hi = p.max ?? 1;
  let x = Math.min(hi, Math.max(lo, v));
  if (p.step && p.step > 0) x = lo + Math.round((x - lo) / p.step) * p.step;
  return Math.min(hi, Math.max(lo, Number(x.toFixed(6))));
}

function format(v: number, p: BuiltinParameter): string {
  const decimals = p.step && p.step < 1 ? Math.min(3, Math.ceil(-Math.log10(p.step))) : 0;
  // A ratio reads as one word, "4.0:1", as the faces write it.
  return v.toFixed(decimals) + (p.unit === ":1" ? p.unit : p.unit ? " " + p.unit : "");
}

export function createParameterControl(p: BuiltinParameter, send: SendValue, tell?: TellGesture): ParameterControl {
  const label = h("label", { class: "param-label" });
  label.textContent = p.name || p.id;
  const error = h("div", { class: "param-error", role: "alert", hidden: true, "data-testid": "param-error" });
  const el = h("div", { class: "param", "data-testid": "param", "data-param-id": p.id }, label);
  let engineValue: number | string | undefined = p.default;
  let queued: number | string | null = null;
  let scheduled = false;

  // A gesture ends only once its last value has had the engine's answer, so
  // that its end carries the value the engine really holds.
  let gesture: "none" | "open" | "ending" = "none";
  let sending = false;
  const finishGesture = () => {
    if (gesture !== "ending" || scheduled || sending) return;
    gesture = "none";
    tell?.("gestureEnd", p.id, engineValue);
  };
  const beginGesture = () => {
    if (gesture === "ending") gesture = "open";
    if (gesture !== "none") return;
    gesture = "open";
    tell?.("gestureBegin", p.id, engineValue, engineValue);
  };
  const endGesture = () => {
    if (gesture !== "open") return;
    gesture = "ending";
    finishGesture();
  };

  const flush = async () => {
    scheduled = false;
    if (queued === null) return finishGesture();
    const value = queued;
    queued = null;
    sending = true;
    const sentence = await send(p.id, value);
    sending = false;
    error.hidden = !sentence;
    if (sentence) {
      setText(error, sentence);
      api.show(engineValue);
    } else if (gesture !== "none") tell?.("gestureChange", p.id, engineValue);
    finishGesture();
  };
  const queue = (value: number | string) => {
    beginGesture();
    queued = value;
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => void flush());
  };
  // A single change: begin, the value, end.
  const set = (value: number | string) => {
    queue(value);
    endGesture();
  };

  let show: (value: number | string | undefined) => void;
  if (p.kind === "string") {
    const input = h("input", { class: "param-text", type: "text", "aria-label": p.id, "data-testid": "param-input", spellcheck: "false" });
    input.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") set(input.value);
    });
    input.addEventListener("change", () => set(input.value));
    el.append(input);
    show = (v) => {
      if (document.activeElement !== input) input.value = typeof v === "string" ? v : "";
    };
  } else if (p.kind === "switch") {
    const button = h("button", { class: "param-switch", type: "button", role: "switch", "aria-checked": "false", "aria-label": p.name || p.id, "data-testid": "param-input" });
    button.addEventListener("click", () => {
      const on = button.getAttribute("aria-checked") === "true";
      button.setAttribute("aria-checked", String(!on));
      set(on ? 0 : 1);
    });
    el.append(button);
    show = (v) => button.setAttribute("aria-checked", String(Number(v) >= 0.5));
  } else if ((p.step ?? 0) === 1 && (p.max ?? 0) - (p.min ?? 0) <= 5 && choiceNames[p.id] !== undefined) {
    const names = choiceNames[p.id];
    const select = h("select", { class: "param-menu", "aria-label": p.name || p.id, "data-testid": "param-input" });
    for (let v = p.min ?? 0; v <= (p.max ?? 0); v++) select.append(h("option", { value: String(v) }, names[v - (p.min ?? 0)] ?? String(v)));
    select.addEventListener("change", () => set(Number(select.value)));
    el.append(select);
    show = (v) => {
      select.value = String(Math.round(Number(v)));
    };
  } else {
    const range = h("input", { class: "param-slider", type: "range", min: p.min ?? 0, max: p.max ?? 1, step: p.step && p.step > 0 ? p.step : "any", "aria-label": p.name || p.id, "data-testid": "param-input" });
    const typed = h("input", { class: "param-entry", type: "text", "aria-label": `${p.name || p.id} value`, "data-testid": "param-entry", spellcheck: "false" });
    // A drag is one gesture from press to release; a key press on the slider is one of its own.
    range.addEventListener("pointerdown", beginGesture);
    range.addEventListener("input", () => {
      const v = clamp(Number(range.value), p);
      typed.value = shownText = format(v, p);
      queue(v);
    });
    range.addEventListener("change", endGesture);
    range.addEventListener("pointerup", endGesture);
    range.addEventListener("pointercancel", endGesture);
    // What is typed applies on Enter, Tab or leaving the field; what cannot
    // be read is refused beside the field and the engine's value shown again.
    let shownText = "";
    const applyTyped = () => {
      if (typed.value === shownText) return;
      const r = parseTypedValue(typed.value, { name: p.name || p.id, min: p.min ?? 0, max: p.max ?? 1, unit: p.unit || undefined, step: p.step });
      if ("error" in r) {
        setText(error, r.error);
        error.hidden = false;
        api.show(engineValue);
        typed.value = shownText;
        return;
      }
      error.hidden = true;
      const v = clamp(r.value, p);
      range.value = String(v);
      typed.value = shownText = format(v, p);
      set(v);
    };
    typed.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Escape") {
        error.hidden = true;
        typed.value = shownText;
      }
      if (e.key === "Enter") applyTyped();
    });
    typed.addEventListener("blur", applyTyped);
    range.addEventListener("dblclick", () => {
      const v = Number(p.default);
      range.value = String(v);
      set(v);
    });
    el.append(range, typed);
    show = (v) => {
      const n = typeof v === "number" ? v : Number(p.default);
      range.value = String(n);
      shownText = format(n, p);
      if (document.activeElement !== typed) typed.value = shownText;
    };
  }
  el.append(error);
  const api: ParameterControl = {
    el,
    id: p.id,
    show(value) {
      engineValue = value;
      show(value);
    },
  };
  api.show(p.default);
  return api;
}
