// The page's controls say when the user takes hold of them, moves them and
// lets go, so that a write pass can record the movement. The controls only
// report; whether anything is written is the automation writer's business.
import type { AutomationTarget } from "./laneTypes";

export type ControlGestureKind = "begin" | "change" | "end";

export interface ControlGesture {
  kind: ControlGestureKind;
  trackId: string;
  target: AutomationTarget;
  // The control's value: at "begin" the value before the movement.
  value: number;
}

type Listener = (g: ControlGesture) => void;

const listeners = new Set<Listener>();

function tell(g: ControlGesture): void {
  if (!Number.isFinite(g.value) && g.kind !== "end") return;
  // A listener that fails must not stop the control from working.
  for (const l of listeners) {
    try {
      l(g);
    } catch (e) {
      console.warn("automation gesture listener failed", e);
    }
  }
}

export const controlGestures = {
  begin(trackId: string, target: AutomationTarget, value: number): void {
    tell({ kind: "begin", trackId, target, value });
  },
  change(trackId: string, target: AutomationTarget, value: number): void {
    tell({ kind: "change", trackId, target, value });
  },
  end(trackId: string, target: AutomationTarget, value = NaN): void {
    tell({ kind: "end", trackId, target, value });
  },
  // A change without a hold (a click, a key, a double-click).
  step(trackId: string, target: AutomationTarget, before: number, after: number): void {
    tell({ kind: "begin", trackId, target, value: before });
    tell({ kind: "change", trackId, target, value: after });
    tell({ kind: "end", trackId, target, value: after });
  },
  listen(listener: Listener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};

export const volumeTarget: AutomationTarget = { type: "TRACK", parameterId: "volume" };
export const panTarget: AutomationTarget = { type: "TRACK", parameterId: "pan" };
export const muteTarget: AutomationTarget = { type: "TRACK", parameterId: "mute", valueKind: "boolean" };

export function sendTarget(sendId: string, parameterId: "level" | "pan" | "mute"): AutomationTarget {
  return parameterId === "mute" ? { type: "SEND", parameterId, sendId, valueKind: "boolean" } : { type: "SEND", parameterId, sendId };
}
