// The gestures a plug-in window's controls hold open. When the window goes
// (closed, hidden or its page torn down) while a control is held, no release
// ever reaches the control, so the window ends those gestures itself with
// the values the engine holds as far as it has heard. Such an end is marked
// cut, since an answer may still be on its way: the main page reads the
// engine's values itself before it closes its undo step with what changed. A control that carries on as if still held starts a
// gesture of its own, from the value its forced end carried.
import type { GestureKind, TellGesture } from "./parameterControls";

type Value = number | string;

export class HeldGestures {
  // Open gestures, by parameter, with the last value told.
  private readonly open = new Map<string, Value>();
  // Gestures ended here while their control still held them, with the value of that end.
  private readonly cut = new Map<string, Value>();

  constructor(
    private readonly send: TellGesture,
    private readonly engineValue: (parameterId: string) => Value | undefined,
  ) {}

  readonly tell: TellGesture = (kind: GestureKind, parameterId: string, value: Value | undefined, previousValue?: Value) => {
    if (value === undefined) return;
    if (kind === "gestureBegin") {
      this.cut.delete(parameterId);
      this.open.set(parameterId, value);
      this.send(kind, parameterId, value, previousValue);
      return;
    }
    const cutAt = this.cut.get(parameterId);
    if (!this.open.has(parameterId) && cutAt !== undefined) {
      this.cut.delete(parameterId);
      // The release of a gesture already ended, with nothing moved since: told once is enough.
      if (kind === "gestureEnd" && value === cutAt) return;
      this.open.set(parameterId, cutAt);
      this.send("gestureBegin", parameterId, cutAt, cutAt);
    }
    if (kind === "gestureEnd") this.open.delete(parameterId);
    else this.open.set(parameterId, value);
    this.send(kind, parameterId, value, previousValue);
  };

  endAll(): void {
    for (const [parameterId, last] of this.open) {
      const value = this.engineValue(parameterId) ?? last;
      this.cut.set(parameterId, value);
      this.send("gestureEnd", parameterId, value, undefined, true);
    }
    this.open.clear();
  }
}
