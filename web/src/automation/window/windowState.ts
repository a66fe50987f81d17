// What the main page tells the automation window and what the window asks
// back. The engine only relays both objects, so their shape is agreed here,
// and each side reads the other's objects defensively: a window page of an
// older build, or a stray object, must not break the main page.
import type { AutomationMode, AutomationTarget } from "../laneTypes";

export const automationModes: readonly AutomationMode[] = ["off", "read", "touch", "latch", "touch_latch", "write"];

export const modeLabels: Record<AutomationMode, string> = {
  off: "Off",
  read: "Read",
  touch: "Touch",
  latch: "Latch",
  touch_latch: "Touch/Latch",
  write: "Write",
};

export type TargetGroup = "track" | "sends" | "inserts";

export interface WindowTarget {
  group: TargetGroup;
  label: string;
  target: AutomationTarget;
  laneId: string | null;
  points: number;
  shown: boolean;
  armed: boolean;
}

export interface WindowState {
  trackId: string | null;
  trackName: string;
  mode: AutomationMode;
  suspended: boolean;
  hasSelection: boolean;
  hasLoop: boolean;
  targets: WindowTarget[];
  // Targets left out so that the state fits one bridge request.
  omitted: number;
}

export type WindowAction =
  | { type: "setShown"; trackId: string; target: AutomationTarget; shown: boolean }
  | { type: "setArmed"; trackId: string; target: AutomationTarget; armed: boolean }
  | { type: "setMode"; trackId: string; mode: AutomationMode }
  | { type: "setSuspended"; suspended: boolean }
  | { type: "clearLane"; trackId: string; target: AutomationTarget }
  | { type: "thinLane"; trackId: string; target: AutomationTarget }
  | { type: "writeValue"; trackId: string; target: AutomationTarget; range: "selection" | "loop" };

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "";
}

export function isMode(v: unknown): v is AutomationMode {
  return typeof v === "string" && (automationModes as readonly string[]).includes(v);
}

export function readTarget(v: unknown): AutomationTarget | null {
  const o = obj(v);
  if (!o || (o.type !== "TRACK" && o.type !== "SEND" && o.type !== "INSERT")) return null;
  const parameterId = text(o.parameterId);
  if (!parameterId) return null;
  const t: AutomationTarget = { type: o.type, parameterId };
  if (text(o.sendId)) t.sendId = text(o.sendId);
  if (text(o.insertId)) t.insertId = text(o.insertId);
  if (typeof o.channelIndex === "number" && Number.isInteger(o.channelIndex)) t.channelIndex = o.channelIndex;
  if (o.valueKind === "boolean" || o.valueKind === "choice") t.valueKind = o.valueKind;
  return t;
}

export function readWindowState(v: unknown): WindowState | null {
  const o = obj(v);
  if (!o) return null;
  const targets: WindowTarget[] = [];
  for (const raw of Array.isArray(o.targets) ? o.targets : []) {
    const t = obj(raw);
    const target = t && readTarget(t.target);
    if (!t || !target) continue;
    const group = t.group === "sends" || t.group === "inserts" ? t.group : "track";
    targets.push({
      group,
      label: text(t.label) || target.parameterId,
      target,
      laneId: text(t.laneId) || null,
      points: typeof t.points === "number" && t.points >= 0 ? Math.floor(t.points) : 0,
      shown: t.shown === true,
      armed: t.armed === true,
    });
  }
  return {
    trackId: text(o.trackId) || null,
    trackName: text(o.trackName),
    mode: isMode(o.mode) ? o.mode : "read",
    suspended: o.suspended === true,
    hasSelection: o.hasSelection === true,
    hasLoop: o.hasLoop === true,
    targets,
    omitted: typeof o.omitted === "number" && o.omitted > 0 ? Math.floor(o.omitted) : 0,
  };
}

// An action from the window, or null for one this page does not know.
export function readWindowAction(v: unknown): WindowAction | null {
  const o = obj(v);
  if (!o || typeof o.type !== "string") return null;
  if (o.type === "setSuspended") return typeof o.suspended === "boolean" ? { type: "setSuspended", suspended: o.suspended } : null;
  const trackId = text(o.trackId);
  if (!trackId) return null;
  if (o.type === "setMode") return isMode(o.mode) ? { type: "setMode", trackId, mode: o.mode } : null;
  const target = readTarget(o.target);
  if (!target) return null;
  switch (o.type) {
    case "setShown":
      return typeof o.shown === "boolean" ? { type: "setShown", trackId, target, shown: o.shown } : null;
    case "setArmed":
      return typeof o.armed === "boolean" ? { type: "setArmed", trackId, target, armed: o.armed } : null;
    case "clearLane":
    case "thinLane":
      return { type: o.type, trackId, target };
    case "writeValue":
      return o.range === "selection" || o.range === "loop" ? { type: "writeValue", trackId, target, range: o.range } : null;
    default:
      return null;
  }
}
