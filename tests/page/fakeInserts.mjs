// The fake engine with inserts, the plug-in catalog, scans, parameter pages,
// telemetry and the plug-in window pages: each window page talks to it
// through its own source key (the insert id) and may call only the plug-in
// window allow-list, as the engine's windows do.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { RegionsFakeEngine } from "./fakeRegions.mjs";

// The page's table of built-in parameters, read from its source: the fake's
// built-in inserts carry exactly those parameters at their defaults.
export function builtinTable() {
  const text = readFileSync(fileURLToPath(new URL("../../web/src/plugins/builtinParameters.ts", import.meta.url)), "utf8");
  const begin = text.indexOf("/* table-begin */") + "/* table-begin */".length;
  return JSON.parse(text.substring(begin, text.indexOf("/* table-end */")));
}

const builtinNames = {
  EQ: ["EQ", "EQ"], COMPRESSOR: ["Compressor", "Dynamics"], LIMITER: ["Limiter", "Dynamics"], REVERB: ["Reverb", "Reverb"],
  DELAY: ["Delay", "Delay"], GATE: ["Noise Gate", "Dynamics"], CHORUS: ["Chorus", "Modulation"], PHASER: ["Phaser", "Modulation"],
  FLANGER: ["Flanger", "Modulation"], OVERDRIVE: ["Overdrive", "Distortion"], TREMOLO: ["Tremolo", "Modulation"], VIBRATO: ["Vibrato", "Modulation"],
  AUTO_PAN: ["Auto Pan", "Modulation"], BITCRUSHER: ["Bitcrusher", "Distortion"], UTILITY: ["Utility", "Utility"],
  TAPE_SATURATION: ["Tape Saturation", "Distortion"], AUTO_FILTER: ["Auto Filter", "Filter"], DE_ESSER: ["De-Esser", "Dynamics"],
  STEREO_IMAGER: ["Stereo Imager", "Stereo"], STEREO_SPREADER: ["Stereo Spreader", "Stereo"], EXPANDER: ["Expander", "Dynamics"],
  TARNVELLE_FX_DESIGNER: ["FX Designer", "AI"], SYNTH: ["Synth", "Instrument"], DRUM_MACHINE: ["Drum Machine", "Instrument"],
  INSTRUMENT_SAMPLER: ["Instrument Sampler", "Instrument"], DRUM_SAMPLER: ["Drum Sampler", "Instrument"], GUITAR_AMP: ["Guitar Amp", "Amp"], BASS_AMP: ["Bass Amp", "Amp"],
};

export const windowAllowList = new Set([
  "app.getResourceProviderRoot", "app.log", "auth.getStoredState", "bridge.beginRequestResource", "bridge.appendRequestResourceChunk",
  "bridge.commitRequestResource", "bridge.abortRequestResource", "bridge.writeRequestResource", "bridge.dispatchResource", "clipboard.getText",
  "clipboard.setText", "inserts.getAll", "inserts.setAutomationEnabledParams", "inserts.automationRequest", "inserts.subscribeTelemetry",
  "inserts.unsubscribeTelemetry", "inserts.setBypass", "inserts.setParameter", "inserts.getAvailablePluginsPage", "inserts.getParameterSchema",
  "midi.previewNote", "midi.previewNoteOn", "midi.previewNoteOff", "pluginWindow.forwardKey", "sends.getAll", "tarnvelleFx.getChain",
  "tarnvelleFx.setChain", "tarnvelleFx.getChat", "tarnvelleFx.setChat", "tracks.getAll", "transport.getState", "getCapabilities",
  "pluginWindow.close", "pluginWindow.beginDrag", "pluginWindow.beginResize", "pluginWindow.ready", "pluginWindow.presentReady",
  "pluginWindow.openAnyway", "instruments.contentStatus",
]);
const ownInsertMethods = new Set(["inserts.setParameter", "inserts.setBypass", "inserts.setAutomationEnabledParams", "tarnvelleFx.setChain", "tarnvelleFx.setChat", "inserts.automationRequest", "pluginWindow.forwardKey"]);

// An external plug-in whose parameter pages the fake describes.
export function externalParameters(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `p${i}`, index: i, name: `Parameter ${i}`, kind: i % 50 === 1 ? "boolean" : "continuous", currentValue: 0.5, normalizedValue: 0.5,
    displayValue: "0.50", acceptsDisplayText: true, defaultValue: 0.5, min: 0, max: 1, automatable: true,
  }));
}

// The engine names a schema's revision by a digest of it.
const schemaRevision = (insertId) => createHash("sha256").update(String(insertId)).digest("hex");

export class InsertsFakeEngine extends RegionsFakeEngine {
  constructor() {
    super();
    this.table = builtinTable();
    this.inserts = []; // {id, trackId, pluginType, pluginName, bypassed, slotIndex, isExternal, parameters, ...}
    this.insertCounter = 0;
    this.catalogRevision = 1;
    this.externalCatalog = [];
    this.catalogServed = new Map(); // path -> times served
    this.catalogFailures = 0; // catalog fetches to answer with 404
    this.createFailure = null; // the next creation fails with these fields
    this.creationDelayMs = 30;
    this.holdCreations = false;
    this.pendingCreations = [];
    this.scan = { scanning: false, cancellable: false, current: 0, total: 0, pluginName: "" };
    this.schemaParameters = new Map(); // insert id -> parameters
    this.schemaPages = new Map(); // path -> text (served once)
    this.schemaServed = [];
    this.refusedParameters = new Map(); // paramId -> message
    this.windows = new Map(); // source key -> window link
    this.chains = new Map();
    this.chats = new Map();
    this.overlays = [];
    this.telemetrySource = "";
    this.mirror = [];
  }

  // ------------------------------------------------------------ windows
  // What `openPage` needs for a plug-in window of this engine.
  windowFor(insertId) {
    const engine = this;
    const link = {
      source: insertId,
      calls: [],
      push: async () => {},
      handle: (text) => engine.handleFrom(link.source, text),
      resource: (rel) => engine.resource(rel),
      snapshotText: (rel) => engine.snapshotText(rel),
      // The same page shows another insert's window next.
      retarget(id) {
        engine.windows.delete(link.source);
        link.source = id;
        link.calls = [];
        engine.windows.set(id, link);
      },
    };
    this.windows.set(insertId, link);
    return link;
  }

  async handleFrom(source, text) {
    const request = JSON.parse(text);
    const { method, id, params = {} } = request;
    const link = this.windows.get(source);
    link?.calls.push({ method, params });
    const reply = (result) => JSON.stringify({ id, result });
    if (!windowAllowList.has(method)) return reply({ error: { code: "UNSUPPORTED", message: "This command is not available from a plugin window." } });
    if (ownInsertMethods.has(method) && String(params.insertId ?? "") !== source)
      return reply({ error: { code: "VALIDATION", message: "insertId must name the plug-in window's own insert" } });
    if (method.startsWith("pluginWindow.")) {
      if (method === "pluginWindow.ready") setTimeout(() => link?.push("pluginWindowState", { insertId: source, status: this.windowState?.[source] ?? "ready" }), 0);
      if (method === "pluginWindow.forwardKey") {
        if (!params.key || typeof params.key !== "object" || typeof params.key.key !== "string") return reply({ error: { code: "VALIDATION", message: "key must be an object with a key" } });
        setTimeout(() => this.push("pluginWindowKey", params.key), 0);
      }
      return reply(true);
    }
    this.telemetrySource = source;
    try {
      return await this.handle(text);
    } finally {
      this.telemetrySource = "";
    }
  }

  async pushToWindows(event, data) {
    for (const link of this.windows.values()) await link.push(event, data);
  }

  // ------------------------------------------------------------ resources
  resource(rel) {
    if (rel.startsWith("tarnvelle/plugin-catalog/")) {
      const served = (this.catalogServed.get(rel) ?? 0) + 1;
      this.catalogServed.set(rel, served);
      if (this.catalogFailures > 0) {
        this.catalogFailures--;
        return { status: 404, body: "" };
      }
      if (rel !== `tarnvelle/plugin-catalog/available-${this.catalogRevision}.json`) return { status: 404, body: "" };
      return { status: 200, contentType: "application/json", body: JSON.stringify(this.catalogRows()) };
    }
    if (rel.startsWith("tarnvelle/plugin-parameter-schema/")) {
      const text = this.schemaPages.get(rel);
      this.schemaServed.push(rel);
      if (this.schemaFailures > 0) {
        this.schemaFailures--;
        this.schemaPages.delete(rel);
        return { status: 404, body: "" };
      }
      // Each page is served once.
      this.schemaPages.delete(rel);
      return text === undefined ? { status: 404, body: "" } : { status: 200, contentType: "application/json", body: text };
    }
    return super.resource(rel);
  }

  catalogRows() {
    const builtins = Object.keys(this.table).map((type) => ({ type, name: builtinNames[type]?.[0] ?? type, category: builtinNames[type]?.[1] ?? "", isBuiltIn: true, isExternal: false, isInstrument: builtinNames[type]?.[1] === "Instrument" }));
    return [...builtins, ...this.externalCatalog];
  }

  // ------------------------------------------------------------ inserts
  insertJson(i) {
    const o = { id: i.id, trackId: Number(i.trackId), pluginType: i.pluginType, bypassed: i.bypassed, slotIndex: i.slotIndex, isExternal: i.isExternal, pluginName: i.pluginName, parameters: { ...i.parameters }, supportsKeyInput: !!i.supportsKeyInput };
    if (i.isExternal) Object.assign(o, { manufacturer: i.manufacturer ?? "Test", format: "VST3", pluginId: i.pluginType, pluginPath: i.pluginPath ?? "", pluginUniqueId: "00000001" });
    if (i.automationEnabledParams) o.automationEnabledParams = i.automationEnabledParams;
    // The engine writes the keying track's id as a number.
    if (i.keyInput) o.keyInput = { kind: i.keyInput.kind ?? "track", trackId: Number(i.keyInput.trackId) };
    if (i.unavailable) o.unavailable = i.unavailable;
    if (i.externalStateRef) o.externalStateRef = i.externalStateRef;
    return o;
  }

  insertList() {
    const order = [...this.tracks.map((t) => String(t.id)), "999"];
    return this.inserts.slice().sort((a, b) => order.indexOf(a.trackId) - order.indexOf(b.trackId) || a.slotIndex - b.slotIndex).map((i) => this.insertJson(i));
  }

  async pushInserts() {
    const list = this.snapshot(this.insertList());
    await this.push("insertList", list);
    for (const link of this.windows.values()) await link.push("insertList", this.snapshot(this.insertList()));
  }

  // Slots of a track kept contiguous, in order.
  renumber(trackId) {
    this.inserts.filter((i) => i.trackId === trackId).sort((a, b) => a.slotIndex - b.slotIndex).forEach((i, n) => (i.slotIndex = n));
  }

  addInsert({ trackId, pluginType, slotIndex = -1, id, parameters, pluginName, isExternal = false, ...rest }) {
    const trackInserts = this.inserts.filter((i) => i.trackId === String(trackId));
    const at = slotIndex < 0 || slotIndex > trackInserts.length ? trackInserts.length : slotIndex;
    for (const i of trackInserts) if (i.slotIndex >= at) i.slotIndex++;
    const defaults = Object.fromEntries((this.table[pluginType] ?? []).map((p) => [p.id, p.default]));
    const insert = { id: id ?? `ins-${++this.insertCounter}`, trackId: String(trackId), pluginType, pluginName: pluginName ?? builtinNames[pluginType]?.[0] ?? pluginType, bypassed: false, slotIndex: at, isExternal, parameters: parameters ?? defaults, ...rest };
    this.inserts.push(insert);
    this.renumber(insert.trackId);
    return insert;
  }

  async finishCreation(c) {
    if (this.createFailure) {
      const failure = this.createFailure;
      this.createFailure = null;
      // A failed load names the plug-in and lists what was tried (null when the
      // failure was not the plug-in's); a cancelled creation says only that.
      const failed = failure.status === "cancelled" ? {} : { failureKind: "internal", pluginName: null, requestedPluginId: null, attempts: null };
      await this.push("insertCreationFailed", { insertId: c.insertId, status: "failed", pluginType: c.pluginType, ...failed, ...failure });
      return;
    }
    const external = !this.table[c.pluginType];
    const described = c.keepWhenUnavailable && typeof c.keepWhenUnavailable === "object" ? c.keepWhenUnavailable : {};
    this.addInsert({
      trackId: c.trackId, pluginType: c.pluginType, slotIndex: c.slotIndex, id: c.insertId, isExternal: external,
      // A loaded plug-in starts from its defaults (or its state file), not from the saved description.
      ...(external ? { pluginName: described.pluginName, pluginPath: c.resolveHints?.pluginPath, parameters: {} } : {}),
      ...(c.externalStateRef ? { externalStateRef: c.externalStateRef } : {}),
    });
    await this.push("insertCreationSucceeded", { insertId: c.insertId, status: "created" });
    await this.pushInserts();
  }

  async releaseCreations() {
    const waiting = this.pendingCreations.splice(0);
    for (const c of waiting) await this.finishCreation(c);
  }

  insertById(id) {
    return this.inserts.find((i) => i.id === String(id)) ?? null;
  }

  schemaPage(insertId, query, offset, limit) {
    const all = (this.schemaParameters.get(insertId) ?? []).filter((p) => !query || p.name.toLowerCase().includes(query.toLowerCase()));
    const parameters = all.slice(offset, offset + limit);
    const hex = Math.random().toString(16).slice(2).padEnd(32, "0").slice(0, 32);
    const path = `tarnvelle/plugin-parameter-schema/schema-${hex}.json`;
    const text = JSON.stringify({ insertId, schemaRevision: schemaRevision(insertId), total: all.length, offset, limit, parameters });
    this.schemaPages.set(path, text);
    return { resourcePath: path, byteSize: Buffer.byteLength(text), insertId, schemaRevision: schemaRevision(insertId), total: all.length, offset, limit };
  }

  // Inserts of a hydrated document; an external plug-in named in `missingPlugins`
  // comes back as a placeholder when the entry keeps its description.
  restoreInserts(doc) {
    this.inserts = [];
    const entries = Array.isArray(doc?.inserts) ? doc.inserts : [];
    for (const e of entries) {
      if (!e || !e.trackId || !e.pluginType) continue;
      const missing = this.missingPlugins?.has(e.pluginType);
      // As the engine does: only a description that says it is external is kept.
      if (missing && e.keepWhenUnavailable?.isExternal !== true) continue;
      this.addInsert({ trackId: String(e.trackId), pluginType: e.pluginType, slotIndex: e.slotIndex ?? -1, id: e.id, pluginName: e.pluginName, isExternal: !this.table[e.pluginType], parameters: { ...(e.parameters ?? {}) }, bypassed: e.bypassed === true, externalStateRef: e.externalStateRef, unavailable: missing ? { reason: "missing", detail: "" } : undefined });
    }
  }

  async dispatch(method, p) {
    const notFound = { error: { code: "NOT_FOUND", message: "Insert not found" } };
    if (method === "session.hydrate") {
      const doc = typeof p.resourceFile === "string" && this.files.get(p.resourceFile) ? JSON.parse(this.files.get(p.resourceFile).contents) : p;
      this.hydratedDocuments = [...(this.hydratedDocuments ?? []), doc];
      const reply = await super.dispatch(method, p);
      this.restoreInserts(doc);
      return reply;
    }
    if (method === "session.hydrateFinalize") {
      const reply = await super.dispatch(method, p);
      if (reply && reply.pending === false) setTimeout(() => void this.pushInserts(), 0);
      return reply;
    }
    if (method === "inserts.getAll" && p.includeExternalState === true) {
      if (this.hydratingSaves > 0) {
        this.hydratingSaves--;
        return { error: { code: "HYDRATING", message: "The session is still loading; save again once it has opened." } };
      }
      for (const i of this.inserts)
        if (i.isExternal && !i.unavailable && (p.externalStateScope !== "dirty" || !i.externalStateRef || i.stateDirty)) {
          const digest = (++this.insertCounter).toString(16).padStart(64, "0");
          i.externalStateRef = { version: 1, path: `plugin-state/sha256-${digest}.tvs-plugin-state`, sha256: digest, size: 42 };
          i.stateDirty = false;
        }
      return this.snapshot(this.insertList());
    }
    switch (method) {
      // A track goes with its inserts.
      case "tracks.delete": {
        const reply = await super.dispatch(method, p);
        if (reply && reply.success) {
          this.inserts = this.inserts.filter((i) => i.trackId !== String(p.trackId));
          await this.pushInserts();
        }
        return reply;
      }
      case "app.takeStartupNotices":
        return this.startupNotices ?? [];
      case "app.setInAppOverlays":
        this.overlays.push(p);
        return true;
      case "app.mirrorLocalStorage":
        this.mirror.push(p);
        return true;
      case "inserts.getAll":
        return this.snapshot(this.insertList());
      case "inserts.getById": {
        const i = this.insertById(p.insertId);
        // Asked with its state, an external insert gets a fresh state file.
        if (i && i.isExternal && p.includeExternalState === true) {
          if (this.noProjectPath) return { error: { code: "IO", message: "No active project path for external plugin state." } };
          const digest = (++this.insertCounter).toString(16).padStart(64, "0");
          i.externalStateRef = { version: 1, path: `plugin-state/sha256-${digest}.tvs-plugin-state`, sha256: digest, size: 42 };
        }
        return this.snapshot(i ? this.insertJson(i) : null);
      }
      case "inserts.getAvailablePluginsPage":
        return { revision: this.catalogRevision, resourcePath: `tarnvelle/plugin-catalog/available-${this.catalogRevision}.json`, total: this.catalogRows().length };
      case "inserts.create": {
        const insertId = p.insertId || `ins-${Date.now()}-${(++this.insertCounter).toString(16)}`;
        const c = { insertId, trackId: String(p.trackId), pluginType: String(p.pluginType), slotIndex: Number(p.slotIndex ?? -1), externalStateRef: p.externalStateRef, resolveHints: p.resolveHints, keepWhenUnavailable: p.keepWhenUnavailable };
        if (this.holdCreations) this.pendingCreations.push(c);
        else setTimeout(() => void this.finishCreation(c), this.creationDelayMs);
        return { loading: true, pluginType: c.pluginType, insertId };
      }
      case "inserts.getCreateStatus":
        return { insertId: String(p.insertId ?? ""), status: this.pendingCreations.some((c) => c.insertId === p.insertId) ? "queued" : "none" };
      case "inserts.delete": {
        const i = this.insertById(p.insertId);
        if (!i) return notFound;
        this.inserts = this.inserts.filter((x) => x !== i);
        this.renumber(i.trackId);
        await this.pushInserts();
        return { success: true, insertId: i.id };
      }
      case "inserts.move": {
        const i = this.insertById(p.insertId);
        if (!i) return this.snapshot(notFound);
        const slot = Number(p.newSlotIndex ?? 0);
        if (!(slot >= 0 && slot <= 19)) return this.snapshot({ error: { code: "VALIDATION", message: "Insert slot must be between 0 and 19." } });
        const others = this.inserts.filter((x) => x.trackId === i.trackId && x !== i).sort((a, b) => a.slotIndex - b.slotIndex);
        others.splice(Math.min(slot, others.length), 0, i);
        others.forEach((x, n) => (x.slotIndex = n));
        await this.pushInserts();
        return this.snapshot(this.insertJson(i));
      }
      case "inserts.transfer": {
        const i = this.insertById(p.insertId);
        if (!i || !this.find(p.newTrackId)) return this.snapshot({ error: { code: "NOT_FOUND", message: "Insert or target track not found" } });
        const from = i.trackId;
        this.inserts = this.inserts.filter((x) => x !== i);
        this.renumber(from);
        const moved = this.addInsert({ ...i, trackId: String(p.newTrackId), slotIndex: Number(p.newSlotIndex ?? 0) });
        await this.pushInserts();
        return this.snapshot(this.insertJson(moved));
      }
      case "inserts.setBypass": {
        const i = this.insertById(p.insertId);
        if (!i) return this.snapshot(notFound);
        i.bypassed = p.bypassed === true;
        await this.pushInserts();
        return this.snapshot(this.insertJson(i));
      }
      case "inserts.setParameter": {
        const i = this.insertById(p.insertId);
        if (!i) return this.snapshot({ error: { code: "VALIDATION", message: "Insert or parameter not found" } });
        if (this.refusedParameters.has(p.paramId)) return this.snapshot({ error: { code: "VALIDATION", message: this.refusedParameters.get(p.paramId) } });
        if (i.isExternal) {
          const known = (this.schemaParameters.get(i.id) ?? []).some((x) => x.id === p.paramId);
          if (!known) return this.snapshot({ error: { code: "VALIDATION", message: "Insert or parameter not found" } });
          i.parameters[p.paramId] = typeof p.value === "string" ? 0.25 : Number(p.value);
        } else {
          const def = (this.table[i.pluginType] ?? []).find((x) => x.id === p.paramId);
          if (!def) return this.snapshot({ error: { code: "VALIDATION", message: "Insert or parameter not found" } });
          i.parameters[p.paramId] = def.kind === "string" ? String(p.value) : Math.min(def.max, Math.max(def.min, Number(p.value)));
        }
        // As the engine does, the list goes out after every set.
        if (this.pushListOnSet) await this.pushInserts();
        return this.snapshot(this.insertJson(i));
      }
      case "inserts.setAutomationEnabledParams": {
        const i = this.insertById(p.insertId);
        if (!i) return notFound;
        i.automationEnabledParams = Array.isArray(p.parameterIds) ? p.parameterIds.map(String) : [];
        return this.insertJson(i);
      }
      case "inserts.setKeyInput": {
        const i = this.insertById(p.insertId);
        if (!i) return notFound;
        i.keyInput = p.keyInput && typeof p.keyInput === "object" ? { kind: "track", trackId: String(p.keyInput.trackId) } : null;
        await this.pushInserts();
        return this.insertJson(i);
      }
      case "inserts.automationRequest":
        if (!p.insertId) return { error: { code: "VALIDATION", message: "insertId must name the plug-in window's own insert" } };
        setTimeout(() => void this.push("insertAutomationRequest", p), 0);
        return true;
      case "inserts.openEditor":
        return { opened: !!this.insertById(p.insertId) };
      case "inserts.getParameterSchema": {
        const i = this.insertById(p.insertId);
        if (!i || !i.isExternal) return { error: { code: "NOT_FOUND", message: "Loaded external insert not found" } };
        return this.schemaPage(i.id, String(p.query ?? "").slice(0, 256), Number(p.offset ?? 0), Math.min(500, Number(p.limit) || 100));
      }
      case "inserts.subscribeTelemetry":
        if (!p.insertId || !Array.isArray(p.kinds) || !p.kinds.length) return { error: { code: "VALIDATION", message: "insertId and at least one telemetry kind are required" } };
        this.telemetry = { subscriptionId: `telemetry-${++this.insertCounter}`, insertId: String(p.insertId), kinds: p.kinds, source: this.telemetrySource };
        return { subscriptionId: this.telemetry.subscriptionId };
      case "inserts.unsubscribeTelemetry":
        if (this.telemetry?.subscriptionId === p.subscriptionId) this.telemetry = null;
        return true;
      case "inserts.getNoteNames":
        return { error: { code: "NOT_FOUND", message: "Loaded external insert not found" } };
      case "plugins.scan":
      case "plugins.rescanAll":
        // A request made while a scan runs, or whose scan thread failed, starts nothing: {started: false, scanning}.
        if (this.scanRefusal) return { started: false, scanning: this.scanRefusal === "running" };
        this.scan = { scanning: true, cancellable: true, current: 0, total: 3, pluginName: "" };
        return { started: true, scanning: true };
      case "plugins.cancelScan":
        if (!this.scan.scanning) return { result: "no_scan" };
        return { result: this.scan.cancellable ? "cancelling" : "not_cancellable" };
      case "plugins.getScanStatus":
        // The progress is nested, and there only while a scan runs.
        if (!this.scan.scanning) return { scanning: false, cancellable: false };
        return { scanning: true, cancellable: this.scan.cancellable, progress: { pluginName: this.scan.pluginName, current: this.scan.current, total: this.scan.total } };
      case "plugins.getScanned":
        return this.snapshot(this.externalCatalog.map((r) => ({ pluginId: r.type, filePath: r.filePath, name: r.name, manufacturer: r.manufacturer, format: r.format, category: r.category, isInstrument: r.isInstrument, isExternal: true })));
      case "plugins.getBlocked":
        return this.snapshot(this.blocked ?? []);
      case "plugins.getInstantiationBlocked":
        return this.snapshot(this.crashBlocked ?? []);
      case "plugins.unblock":
      case "plugins.unblockInstantiation":
        return { ok: true };
      case "plugins.getSearchFolders":
        return { folders: [{ path: "/home/user/.vst3", exists: true }], standardFolders: ["/usr/lib/vst3"], formats: ["VST3"] };
      case "plugins.addSearchFolder":
        return { result: "cancelled" };
      case "plugins.removeSearchFolder":
        return { removed: true };
      case "plugins.getRescanDebugLogs":
        return this.snapshot("scan log");
      case "tarnvelleFx.getChain":
        return this.snapshot(this.chains.get(String(p.insertId)) ?? []);
      case "tarnvelleFx.setChain": {
        const chain = p.chain;
        let reply;
        if (!Array.isArray(chain)) reply = { ok: false, error: "The chain must be an array of blocks" };
        else if (chain.some((b) => !Array.isArray(b.modules) || b.modules.length < 1 || b.modules.length > 8)) reply = { ok: false, error: "A block needs 1 to 8 modules" };
        else {
          // As the engine writes a chain: "bypassed" only when set, each module's parameters filled from its defaults.
          const defaults = { gain: { gainDb: 0, mix: 1 }, eq: { lowCutHz: 20, lowGainDb: 0, lowFreqHz: 160, midGainDb: 0, midFreqHz: 1200, midQ: 1, highGainDb: 0, highFreqHz: 8000 } };
          const flag = (o) => (o.bypassed === true ? { bypassed: true } : {});
          reply = chain.map((b) => ({ id: String(b.id ?? ""), name: b.name ?? "", description: "", volumeDb: 0, pan: 0, ...flag(b), modules: b.modules.map((m) => ({ type: m.type, name: m.name ?? "", description: "", ...flag(m), params: { ...(defaults[m.type] ?? {}), ...(m.params ?? {}) } })) }));
          this.chains.set(String(p.insertId), reply);
          const designer = this.insertById(p.insertId);
          if (designer) designer.parameters.chainJson = JSON.stringify(reply);
        }
        await this.push("tarnvelleFxChain", this.snapshot({ trackId: Number(p.trackId), insertId: p.insertId, chain: reply }));
        return this.snapshot(reply);
      }
      case "tarnvelleFx.getChat":
        return this.snapshot(this.chats.get(String(p.insertId)) ?? []);
      case "tarnvelleFx.setChat":
        this.chats.set(String(p.insertId), p.messages);
        return this.snapshot(true);
      case "instruments.contentStatus":
        return (Array.isArray(p.ids) ? p.ids : []).slice(0, 64).map((id) => this.contentStates?.get(id) ?? { id, state: "ready", progress: 1 });
      case "instruments.setContentNeedsConnection":
        return {};
      case "instruments.installContent":
        if (!p.id) return { started: false, error: "No instrument id" };
        if (!Array.isArray(p.definition?.zones) || !p.definition.zones.length) return { started: false, error: "The instrument has no samples to download" };
        return { started: true };
      case "midi.previewNote":
      case "midi.previewNoteOn":
      case "midi.previewNoteOff":
        return true;
      default:
        return super.dispatch(method, p);
    }
  }

  // ------------------------------------------------------------ scans
  async scanProgress(current, total, pluginName, cancellable = true) {
    Object.assign(this.scan, { scanning: true, current, total, pluginName, cancellable });
    await this.push("pluginScanProgress", cancellable === undefined ? { pluginName, current, total } : { pluginName, current, total, cancellable });
  }

  async scanComplete(cancelled = false) {
    this.scan = { scanning: false, cancellable: false, current: 0, total: 0, pluginName: "" };
    await this.push("pluginScanComplete", { cancelled, filesDone: 3, filesTotal: 3 });
  }

  // A telemetry frame to the page that subscribed.
  async telemetryFrame(data) {
    if (!this.telemetry) return false;
    const frame = { subscriptionId: this.telemetry.subscriptionId, insertId: this.telemetry.insertId, timestamp: Date.now(), ...data };
    const link = this.windows.get(this.telemetry.source);
    if (link) await link.push("insertTelemetry", frame);
    else await this.push("insertTelemetry", frame);
    return true;
  }
}
