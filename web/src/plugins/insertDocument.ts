// The inserts in the session document. Each entry is what the engine needs
// to rebuild the insert; an external plug-in also carries its description,
// so that it comes back as a placeholder where it cannot be loaded, and the
// reference of its state file. Saving asks the engine to write those files
// first (only the changed ones once the session has been saved there).
import { BridgeError, type BridgeClient } from "../bridge/client";
import type { Session } from "../session/session";
import { readInsertList, type Insert } from "./insertModel";
import type { InsertsController } from "./insertsController";

export interface DocumentInsert {
  id: string;
  trackId: string;
  pluginType: string;
  pluginName: string;
  slotIndex: number;
  bypassed: boolean;
  parameters: Record<string, number | string>;
  automationEnabledParams?: string[];
  keyInput?: { kind: string; trackId: string };
  pluginPath?: string;
  pluginUniqueId?: string;
  externalStateRef?: Record<string, unknown>;
  // The values changed after the state file was written (a kept copy of a
  // session changed since its save): opening, they win over the file.
  parametersAfterState?: boolean;
  keepWhenUnavailable?: Record<string, unknown>;
}

const hydratingRetries = 6;
const hydratingRetryMs = 500;

function folderOf(path: string): string {
  return path.replace(/\/[^/]*$/, "");
}

function sameValues(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.is(a[k], b[k]));
}

export function documentInsert(i: Insert, stateRef: Record<string, unknown> | null): DocumentInsert {
  const entry: DocumentInsert = { id: i.id, trackId: i.trackId, pluginType: i.pluginType, pluginName: i.pluginName, slotIndex: i.slotIndex, bypassed: i.bypassed, parameters: { ...i.parameters } };
  if (i.automationEnabledParams.length) entry.automationEnabledParams = [...i.automationEnabledParams];
  if (i.keyInput) entry.keyInput = { ...i.keyInput };
  if (i.isExternal) {
    if (i.pluginPath) entry.pluginPath = i.pluginPath;
    if (i.pluginUniqueId) entry.pluginUniqueId = i.pluginUniqueId;
    if (stateRef) entry.externalStateRef = stateRef;
    // The engine keeps a placeholder only for a description that says it is external.
    entry.keepWhenUnavailable = { pluginType: i.pluginType, isExternal: true, pluginId: i.pluginId, pluginName: i.pluginName, manufacturer: i.manufacturer, format: i.format, pluginPath: i.pluginPath, pluginUniqueId: i.pluginUniqueId, parameters: { ...i.parameters } };
  }
  return entry;
}

export class InsertDocument {
  // State file references by insert id, as the last save wrote them.
  private readonly refs = new Map<string, Record<string, unknown>>();
  // The values each of those state files was written with.
  private readonly stateValues = new Map<string, Record<string, unknown>>();
  // The project file whose folder holds every reference above.
  private savedFor = "";

  constructor(private readonly bridge: BridgeClient, session: Session, private readonly inserts: InsertsController) {
    session.pageParts.push(() => ({ inserts: this.entries() }));
    session.beforeSave.push((path, previousPath) => this.persistStates(path, previousPath));
    // An opened document's references are the ones its folder holds.
    session.openedListeners.push((doc, projectPath) => {
      this.refs.clear();
      this.stateValues.clear();
      const list = Array.isArray(doc.inserts) ? (doc.inserts as Record<string, unknown>[]) : [];
      for (const e of list)
        if (e && typeof e === "object" && typeof e.id === "string" && e.externalStateRef && typeof e.externalStateRef === "object") {
          this.refs.set(e.id, e.externalStateRef as Record<string, unknown>);
          if (e.parametersAfterState !== true && e.parameters && typeof e.parameters === "object") this.stateValues.set(e.id, e.parameters as Record<string, unknown>);
        }
      this.savedFor = projectPath || (typeof doc.projectPath === "string" ? doc.projectPath : "");
    });
  }

  entries(): DocumentInsert[] {
    return this.inserts.inserts().map((i) => {
      const entry = documentInsert(i, this.refs.get(i.id) ?? i.externalStateRef ?? null);
      const written = this.stateValues.get(i.id);
      if (entry.externalStateRef && !(written && sameValues(written, i.parameters))) entry.parametersAfterState = true;
      return entry;
    });
  }

  // Writes the external plug-ins' states beside the project file and keeps their references.
  async persistStates(path: string, previousPath: string): Promise<void> {
    if (!this.inserts.inserts().some((i) => i.isExternal)) return;
    const movedFolder = !!previousPath && folderOf(previousPath) !== folderOf(path);
    if (movedFolder && this.refs.size) {
      // States of plug-ins that cannot load now exist only as files: they move with the session.
      await this.bridge.call("session.copyExternalPluginStateSidecars", { references: [...this.refs.values()], sourceRoot: folderOf(previousPath), destinationRoot: folderOf(path) });
    }
    const scope = this.savedFor === path ? "dirty" : "all";
    let list: Insert[] | null = null;
    for (let attempt = 0; ; attempt++) {
      try {
        list = readInsertList(await this.bridge.call("inserts.getAll", { includeExternalState: true, externalStateScope: scope }));
        break;
      } catch (e) {
        if (!(e instanceof BridgeError && e.code === "HYDRATING") || attempt >= hydratingRetries) throw e;
        await new Promise((r) => setTimeout(r, hydratingRetryMs));
      }
    }
    for (const i of list ?? [])
      if (i.externalStateRef) {
        this.refs.set(i.id, i.externalStateRef);
        this.stateValues.set(i.id, { ...i.parameters });
      }
    // A value changed in a plug-in's own editor reached the engine but maybe
    // not this page's list, and a reopened session sets the saved values over
    // the state file: the document takes the engine's values.
    if (list) this.inserts.setList(list);
    this.savedFor = path;
  }
}
