// The page's automation lanes. The engine stores a lane exactly as the page
// sends it and only plays it; drawing, writing and keeping lanes is the
// page's work, so these shapes are the page's own.
import type { Position } from "../state/model";

export type AutomationTargetType = "TRACK" | "SEND" | "INSERT";

// Stepped lanes say how they step; a lane without a kind is continuous.
export type AutomationValueKind = "boolean" | "choice";

export type AutomationMode = "off" | "read" | "touch" | "latch" | "touch_latch" | "write";

export interface AutomationTarget {
  type: AutomationTargetType;
  // TRACK: "volume", "pan", "mute"; SEND: "level", "pan", "mute"; INSERT: a parameter id.
  parameterId: string;
  sendId?: string;
  insertId?: string;
  // Pan of one channel of a two-channel track.
  channelIndex?: number;
  valueKind?: AutomationValueKind;
}

export interface AutomationPoint {
  position: Position;
  // dB for TRACK volume and SEND level, -1..1 for pan, 0/1 for mute, the
  // parameter's own value for INSERT lanes.
  value: number;
}

export interface AutomationLane {
  id: string;
  // "999" is the master track.
  trackId: string;
  target: AutomationTarget;
  points: AutomationPoint[];
  bypassed: boolean;
  // Display keys (name, unit, range, height, shown...) ride along and come back as sent.
  [displayKey: string]: unknown;
}

// What a target offers the lane header, the target menu and the automation window.
export interface AutomationTargetInfo {
  target: AutomationTarget;
  group: "track" | "sends" | "inserts";
  label: string;
  min: number;
  max: number;
  // The smallest change worth a point: 0.1 dB for levels, 0.5 % of the range otherwise.
  resolution: number;
  // Text for a value in the target's unit (dB, L/R, on/off, the parameter's display).
  format(value: number): string;
  // Plug-in parameters: the menu's group (the insert) and entry (the parameter),
  // and whether the parameter is enabled for automation on its insert.
  menuGroup?: string;
  menuLabel?: string;
  enabled?: boolean;
}

// The one keeper of the page's lanes. Everything that changes a lane goes
// through it, so the document, the undo history and the engine agree.
export interface AutomationLaneStore {
  lanes(trackId?: string): readonly AutomationLane[];
  lane(laneId: string): AutomationLane | undefined;
  laneFor(trackId: string, target: AutomationTarget): AutomationLane | undefined;
  targetsOf(trackId: string): AutomationTargetInfo[];
  infoFor(trackId: string, target: AutomationTarget): AutomationTargetInfo | undefined;
  // A new lane with a unique id and its display keys; nothing is sent yet.
  createLane(trackId: string, target: AutomationTarget): AutomationLane;
  // Sends the whole lane (a request file above 16 KiB) as one undo step.
  // True once the engine accepted it; a refusal is shown and the last
  // accepted lane stays.
  commit(lane: AutomationLane, label: string): Promise<boolean>;
  remove(laneId: string, label?: string): Promise<boolean>;
  setBypass(laneId: string, bypassed: boolean): Promise<boolean>;
  // Lanes shown under a track in the arrange view.
  isShown(laneId: string): boolean;
  setShown(laneId: string, shown: boolean): void;
  // Points selected in a lane (indices into its points), for window actions.
  selectedPoints(laneId: string): readonly number[];
  // Targets armed for writing. While a track has any armed target, a write
  // pass records only those; with none armed, every moved control records.
  isArmedForWriting(trackId: string, target: AutomationTarget): boolean;
  setArmedForWriting(trackId: string, target: AutomationTarget, armed: boolean): void;
  subscribe(listener: () => void): () => void;
}
