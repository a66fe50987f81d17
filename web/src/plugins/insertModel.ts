// Inserts, catalog rows and scan reports as the engine sends them, read
// defensively: an entry of an unexpected shape is skipped, never shown half.

export const maxInsertSlots = 20;

export interface Insert {
  id: string;
  trackId: string;
  pluginType: string;
  pluginName: string;
  bypassed: boolean;
  slotIndex: number;
  isExternal: boolean;
  manufacturer: string;
  format: string;
  pluginId: string;
  pluginPath: string;
  pluginUniqueId: string;
  parameters: Record<string, number | string>;
  supportsKeyInput: boolean;
  keyInput: { kind: string; trackId: string } | null;
  externalStateRef: Record<string, unknown> | null;
  automationEnabledParams: string[];
  unavailable: { reason: string; detail: string } | null;
}

export interface CatalogRow {
  type: string;
  name: string;
  category: string;
  manufacturer: string;
  format: string;
  isBuiltIn: boolean;
  isExternal: boolean;
  isInstrument: boolean;
  pluginId: string;
  filePath: string;
  uniqueId: string;
  pluginUniqueId: string;
}

export interface ScanProgress {
  pluginName: string;
  current: number;
  total: number;
  cancellable: boolean;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function text(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : fallback;
}

function int(v: unknown, fallback: number): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? Math.trunc(n) : fallback;
}

export function readInsert(v: unknown): Insert | null {
  const o = obj(v);
  if (!o) return null;
  const id = text(o.id);
  const trackId = text(o.trackId);
  const pluginType = text(o.pluginType);
  const slotIndex = int(o.slotIndex, -1);
  if (!id || !trackId || !pluginType || slotIndex < 0 || slotIndex >= maxInsertSlots) return null;
  const parameters: Record<string, number | string> = {};
  const p = obj(o.parameters);
  if (p)
    for (const [k, value] of Object.entries(p))
      if ((typeof value === "number" && Number.isFinite(value)) || typeof value === "string") parameters[k] = value;
  const key = obj(o.keyInput);
  const unavailable = obj(o.unavailable);
  return {
    id,
    trackId,
    pluginType,
    pluginName: text(o.pluginName, pluginType),
    bypassed: o.bypassed === true,
    slotIndex,
    isExternal: o.isExternal === true,
    manufacturer: text(o.manufacturer),
    format: text(o.format),
    pluginId: text(o.pluginId),
    pluginPath: text(o.pluginPath),
    pluginUniqueId: text(o.pluginUniqueId),
    parameters,
    supportsKeyInput: o.supportsKeyInput === true,
    keyInput: key && text(key.trackId) ? { kind: text(key.kind, "track"), trackId: text(key.trackId) } : null,
    externalStateRef: obj(o.externalStateRef),
    automationEnabledParams: Array.isArray(o.automationEnabledParams) ? o.automationEnabledParams.filter((x): x is string => typeof x === "string") : [],
    unavailable: unavailable ? { reason: text(unavailable.reason, "unavailable"), detail: text(unavailable.detail) } : null,
  };
}

// Entries that are not inserts are left out; the rest stays usable.
export function readInsertList(v: unknown): Insert[] | null {
  if (!Array.isArray(v)) return null;
  const out: Insert[] = [];
  for (const item of v) {
    const insert = readInsert(item);
    if (insert) out.push(insert);
  }
  return out;
}

export function readCatalog(v: unknown): CatalogRow[] | null {
  if (!Array.isArray(v)) return null;
  const rows: CatalogRow[] = [];
  for (const item of v) {
    const o = obj(item);
    if (!o) continue;
    const type = text(o.type);
    if (!type) continue;
    rows.push({
      type,
      name: text(o.name, type),
      category: text(o.category),
      manufacturer: text(o.manufacturer, o.isBuiltIn === true ? "Tarnvelle" : ""),
      format: text(o.format, o.isBuiltIn === true ? "Built-in" : ""),
      isBuiltIn: o.isBuiltIn === true,
      isExternal: o.isExternal === true,
      isInstrument: o.isInstrument === true,
      pluginId: text(o.pluginId),
      filePath: text(o.filePath),
      uniqueId: text(o.uniqueId),
      pluginUniqueId: text(o.pluginUniqueId),
    });
  }
  return rows;
}

export function readScanProgress(v: unknown): ScanProgress | null {
  const o = obj(v);
  if (!o) return null;
  const current = int(o.current, -1);
  const total = int(o.total, -1);
  if (current < 0 || total < 0) return null;
  // The start-up scan's reports carry no flag: it cannot be cancelled.
  return { pluginName: text(o.pluginName), current, total, cancellable: o.cancellable === true };
}

// What a placeholder's reason means to a user.
export function describeUnavailable(u: { reason: string; detail: string }): string {
  const reasons: Record<string, string> = {
    missing: "The plug-in is not installed on this computer.",
    not_installed: "The plug-in is not installed on this computer.",
    not_scanned_yet: "The plug-in has not been scanned yet; it starts once the scan reaches it.",
    blocked: "The plug-in is blocked.",
    crashed: "The plug-in is blocked because it crashed Tarnvelle Pro.",
    failed: "The plug-in could not be loaded.",
    failed_to_load: "The plug-in could not be loaded.",
    unsupported_by_this_version: "This version of Tarnvelle Pro cannot run this plug-in.",
  };
  const base = reasons[u.reason] ?? "The plug-in is not available.";
  if (!u.detail) return base;
  // The engine's details are short phrases ("crashed while loading").
  return `${base.replace(/\.$/, "")}: ${u.detail}${/[.!?]$/.test(u.detail) ? "" : "."}`;
}
