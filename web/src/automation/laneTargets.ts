// What can be automated on a track: its volume, pan (per channel on
// two-channel tracks) and mute; each of its sends' level, pan and mute; and
// every automatable parameter of its inserts (those the user enabled for
// automation are marked: plug-in gestures write only those). Each target says
// its range, the smallest change worth a point, and how to show a value.
import type { Insert } from "../plugins/insertModel";
import { builtinParameters, builtinTypeNames, shownParameterName } from "../plugins/builtinParameters";
import { masterTrackId, type Send, type Track } from "../state/model";
import type { AutomationTarget, AutomationTargetInfo } from "./laneTypes";

export const levelResolutionDb = 0.1;
// A fraction of the range for every target that is not a level.
export const rangeResolution = 0.005;

export function formatDbValue(db: number): string {
  if (!Number.isFinite(db) || db <= -100) return "-∞ dB";
  return `${db > 0 ? "+" : ""}${db.toFixed(1)} dB`;
}

export function formatPanValue(pan: number): string {
  const p = Math.round(pan * 100);
  return p === 0 ? "C" : p < 0 ? `${-p} L` : `${p} R`;
}

export function formatMuteValue(v: number): string {
  return v >= 0.5 ? "on" : "off";
}

// The id a track's lanes are kept under: the master's is its fixed key,
// whatever id the engine gave it (document entries name their type in any case).
export function laneTrackId(t: { type?: unknown; id: unknown }): string {
  return String(t.type).toLowerCase() === "master" ? masterTrackId : String(t.id);
}

// Two targets are the same control (valueKind is how it steps, not which).
export function sameTarget(a: AutomationTarget, b: AutomationTarget): boolean {
  return (
    a.type === b.type &&
    a.parameterId === b.parameterId &&
    (a.sendId ?? "") === (b.sendId ?? "") &&
    (a.insertId ?? "") === (b.insertId ?? "") &&
    Math.max(0, a.channelIndex ?? 0) === Math.max(0, b.channelIndex ?? 0)
  );
}

export function targetKey(trackId: string, t: AutomationTarget): string {
  return [trackId, t.type, t.parameterId, t.sendId ?? "", t.insertId ?? "", Math.max(0, t.channelIndex ?? 0)].join("|");
}

function level(target: AutomationTarget, group: AutomationTargetInfo["group"], label: string): AutomationTargetInfo {
  return { target, group, label, min: -60, max: 6, resolution: levelResolutionDb, format: formatDbValue };
}

function pan(target: AutomationTarget, group: AutomationTargetInfo["group"], label: string): AutomationTargetInfo {
  return { target, group, label, min: -1, max: 1, resolution: 2 * rangeResolution, format: formatPanValue };
}

function mute(target: AutomationTarget, group: AutomationTargetInfo["group"], label: string): AutomationTargetInfo {
  return { target: { ...target, valueKind: "boolean" }, group, label, min: 0, max: 1, resolution: rangeResolution, format: formatMuteValue };
}

function insertParameter(insert: Insert, parameterId: string, names?: ParameterNames): AutomationTargetInfo {
  const target: AutomationTarget = { type: "INSERT", parameterId, insertId: insert.id };
  const name = insert.pluginName || builtinTypeNames[insert.pluginType] || insert.pluginType;
  const param = insert.isExternal ? undefined : (builtinParameters[insert.pluginType] ?? []).find((p) => p.id === parameterId);
  // A built-in's parameter is named as its window and the undo history name it
  // ("Band 4 Gain"); the target keeps the engine's id ("band3Gain").
  const parameterName = param?.name !== undefined ? shownParameterName(insert.pluginType, param.name) : names?.(insert.id, parameterId) ?? parameterId;
  const menu = { menuGroup: `${insert.slotIndex + 1}: ${name}`, menuLabel: parameterName, enabled: insert.automationEnabledParams.includes(parameterId) };
  if (param?.kind === "switch") return { ...mute(target, "inserts", `${name}: ${parameterName}`), ...menu };
  const min = typeof param?.min === "number" ? param.min : 0;
  const max = typeof param?.max === "number" && param.max > min ? param.max : min + 1;
  const unit = param?.unit ? ` ${param.unit}` : "";
  const digits = param?.step !== undefined && param.step >= 1 ? 0 : 2;
  return {
    target,
    group: "inserts",
    label: `${name}: ${parameterName}`,
    min,
    max,
    resolution: (max - min) * rangeResolution,
    format: (v) => `${Number.isFinite(v) ? v.toFixed(digits) : "0"}${unit}`,
    ...menu,
  };
}

// The names of an external plug-in's parameters, as far as the page has read them.
export type ParameterNames = (insertId: string, parameterId: string) => string | undefined;

// The parameters of an insert that automation can drive, in the plug-in's
// order: those the engine lists with a number value (it lists only
// automatable ones; text values are settings, not controls), then any the
// user enabled that the list leaves out (a plug-in with very many).
export function automatableParameterIds(insert: Insert): string[] {
  if (insert.unavailable) return [...insert.automationEnabledParams];
  const listed = Object.keys(insert.parameters).filter((id) => typeof insert.parameters[id] === "number");
  const table = insert.isExternal ? [] : builtinParameters[insert.pluginType] ?? [];
  const textual = new Set(table.filter((p) => p.kind === "string").map((p) => p.id));
  const order = new Map(table.map((p, i) => [p.id, i]));
  const ids = listed.filter((id) => !textual.has(id)).sort((a, b) => (order.get(a) ?? Infinity) - (order.get(b) ?? Infinity));
  for (const id of insert.automationEnabledParams) if (!ids.includes(id)) ids.push(id);
  return ids;
}

export function targetsOfTrack(track: Track, tracks: readonly Track[], sends: readonly Send[], inserts: readonly Insert[], parameterNames?: ParameterNames): AutomationTargetInfo[] {
  const out: AutomationTargetInfo[] = [level({ type: "TRACK", parameterId: "volume" }, "track", "Volume")];
  // The master has no pan or mute of its own to automate.
  if (track.id === masterTrackId || track.type === "master") return out;
  if (track.channelCount > 1) {
    out.push(pan({ type: "TRACK", parameterId: "pan", channelIndex: 0 }, "track", "Pan L"));
    out.push(pan({ type: "TRACK", parameterId: "pan", channelIndex: 1 }, "track", "Pan R"));
  } else out.push(pan({ type: "TRACK", parameterId: "pan" }, "track", "Pan"));
  out.push(mute({ type: "TRACK", parameterId: "mute" }, "track", "Mute"));
  const names = new Map(tracks.map((t) => [t.id, t.name]));
  for (const s of sends.filter((x) => x.sourceTrackId === track.id).sort((a, b) => a.slotIndex - b.slotIndex)) {
    const to = `Send to ${names.get(s.destinationTrackId) ?? "bus"}`;
    out.push(level({ type: "SEND", parameterId: "level", sendId: s.id }, "sends", `${to}: Level`));
    if (track.channelCount > 1) {
      out.push(pan({ type: "SEND", parameterId: "pan", sendId: s.id, channelIndex: 0 }, "sends", `${to}: Pan L`));
      out.push(pan({ type: "SEND", parameterId: "pan", sendId: s.id, channelIndex: 1 }, "sends", `${to}: Pan R`));
    } else out.push(pan({ type: "SEND", parameterId: "pan", sendId: s.id }, "sends", `${to}: Pan`));
    out.push(mute({ type: "SEND", parameterId: "mute", sendId: s.id }, "sends", `${to}: Mute`));
  }
  for (const insert of [...inserts].sort((a, b) => a.slotIndex - b.slotIndex)) for (const id of automatableParameterIds(insert)) out.push(insertParameter(insert, id, parameterNames));
  return out;
}

// A target the track does not offer (a lane restored before its insert
// loaded, say) still gets a range from its kind.
export function fallbackInfo(target: AutomationTarget): AutomationTargetInfo {
  if (target.parameterId === "volume" || (target.type === "SEND" && target.parameterId === "level")) return level(target, target.type === "SEND" ? "sends" : "track", "Level");
  if (target.parameterId === "pan" && target.type !== "INSERT") return pan(target, target.type === "SEND" ? "sends" : "track", "Pan");
  if (target.parameterId === "mute" && target.type !== "INSERT") return mute(target, target.type === "SEND" ? "sends" : "track", "Mute");
  return { target, group: "inserts", label: target.parameterId, min: 0, max: 1, resolution: rangeResolution, format: (v) => v.toFixed(2) };
}
