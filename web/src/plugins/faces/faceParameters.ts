// What the graph faces share with the parameter list: values go to the
// engine with the same call the sliders make, a drag is one gesture per
// parameter it moves (told to the main page for undo and automation), and a
// typed field applies on Enter, Tab or leaving it, refusing what it cannot
// read with a sentence beside it.
import { h, setText } from "../../ui/dom";
import type { SendValue, TellGesture } from "../surfaces/parameterControls";
import { formatValue, parseTypedValue, type TypedRange } from "./typedValue";

export type Values = Record<string, number | string | undefined>;

export class FaceParameters {
  // Values moved by a drag that the engine has not answered yet, drawn meanwhile.
  private readonly moving = new Map<string, number>();
  private readonly queued = new Map<string, number>();
  private open: string[] = [];
  private scheduled = false;
  private sending: Promise<void> = Promise.resolve();

  constructor(
    private readonly send: SendValue,
    private readonly tell: TellGesture,
    private readonly engineValues: () => Values,
    private readonly onRefused: (paramId: string, sentence: string) => void,
    private readonly redraw: () => void,
  ) {}

  // The value to draw: a dragged one until the drag ends, else the engine's.
  value(id: string): number | string | undefined {
    return this.moving.has(id) ? this.moving.get(id) : this.engineValues()[id];
  }

  values(): Values {
    const v = { ...this.engineValues() };
    for (const [k, x] of this.moving) v[k] = x;
    return v;
  }

  begin(ids: string[]): void {
    this.open = ids;
    for (const id of ids) {
      const v = this.engineValues()[id];
      if (typeof v === "number") this.tell("gestureBegin", id, v, v);
    }
  }

  move(values: Record<string, number>): void {
    for (const [id, v] of Object.entries(values)) {
      this.moving.set(id, v);
      this.queued.set(id, v);
    }
    this.redraw();
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      this.sending = this.sending.then(() => this.flush());
    });
  }

  // Ends the drag once its last values have had the engine's answers, so
  // that each end carries what the engine holds.
  end(): Promise<void> {
    const ids = this.open;
    this.open = [];
    const finish = async () => {
      await this.sending;
      while (this.scheduled || this.queued.size) {
        await new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
        await this.sending;
      }
      for (const id of ids) {
        this.moving.delete(id);
        const v = this.engineValues()[id];
        if (typeof v === "number") this.tell("gestureEnd", id, v);
      }
      this.redraw();
    };
    return finish();
  }

  // One change: begin, the value, end. Returns the engine's refusal, if any.
  async set(id: string, value: number): Promise<string | null> {
    const before = this.engineValues()[id];
    if (typeof before === "number") this.tell("gestureBegin", id, before, before);
    const sentence = await this.send(id, value);
    if (sentence) this.onRefused(id, sentence);
    const after = this.engineValues()[id];
    if (typeof after === "number") this.tell("gestureEnd", id, after);
    this.redraw();
    return sentence;
  }

  private async flush(): Promise<void> {
    const batch = [...this.queued];
    this.queued.clear();
    for (const [id, v] of batch) {
      const sentence = await this.send(id, v);
      if (sentence) {
        this.moving.delete(id);
        this.onRefused(id, sentence);
      } else if (this.open.includes(id)) {
        const held = this.engineValues()[id];
        if (typeof held === "number") this.tell("gestureChange", id, held);
      }
    }
    this.redraw();
  }
}

export interface FaceField {
  readonly el: HTMLElement;
  readonly input: HTMLInputElement;
  show(): void;
  refuse(sentence: string): void;
}

// A labelled value field: shows the value with its unit, applies what is
// typed on Enter, Tab or leaving the field; Escape puts the shown value back.
export function createFaceField(id: string, range: TypedRange, params: FaceParameters, label: string, testId = "face-field"): FaceField {
  const input = h("input", { class: "face-entry", type: "text", "aria-label": `${range.name}`, "data-testid": testId, "data-param": id, spellcheck: "false", autocomplete: "off" }) as HTMLInputElement;
  const error = h("div", { class: "face-error", role: "alert", hidden: true, "data-testid": "face-error", "data-param": id });
  const el = h("label", { class: "face-field" }, h("span", { class: "face-field-label" }, label), input, error);
  let shown = "";
  const show = () => {
    const v = params.value(id);
    shown = typeof v === "number" ? formatValue(v, range.unit, range.step) : "";
    if (document.activeElement !== input) input.value = shown;
  };
  const refuse = (sentence: string) => {
    setText(error, sentence);
    error.hidden = false;
    input.setAttribute("aria-invalid", "true");
  };
  const clear = () => {
    error.hidden = true;
    input.removeAttribute("aria-invalid");
  };
  const apply = async () => {
    // Nothing typed: a refusal shown stays until a value is applied.
    if (input.value === shown) return;
    const r = parseTypedValue(input.value, range);
    if ("error" in r) {
      refuse(r.error);
      input.value = shown;
      return;
    }
    clear();
    const typed = input.value;
    const sentence = await params.set(id, r.value);
    if (sentence) refuse(sentence);
    show();
    // What was typed meanwhile stays.
    if (input.value === typed) input.value = shown;
  };
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") {
      e.preventDefault();
      void apply();
    } else if (e.key === "Escape") {
      input.value = shown;
      clear();
    }
  });
  // Tab and a click elsewhere both leave the field.
  input.addEventListener("blur", () => void apply());
  input.addEventListener("focus", () => input.select());
  show();
  return { el, input, show, refuse };
}
