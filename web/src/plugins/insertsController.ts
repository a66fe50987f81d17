// The page's side of the inserts: the engine's list, the creations still
// loading (each shown as a spinner in its slot until the engine reports the
// outcome) and the calls that change inserts. Views subscribe and redraw.
import { describeError, type BridgeClient } from "../bridge/client";
import { callLarge } from "../editing/largeRequests";
import type { Store } from "../state/store";
import { builtinParameters, shownParameterName } from "./builtinParameters";
import { documentInsert } from "./insertDocument";
import { describeUnavailable, readInsert, readInsertList, type Insert } from "./insertModel";
import { SchemaPager, schemaPageSize } from "./parameterSchema";

export interface PendingInsert {
  insertId: string;
  trackId: string;
  slotIndex: number;
  pluginType: string;
  name: string;
  // Created again by a redo, or as part of a larger step: not a step of its own.
  redone?: boolean;
}

// A refusal or failure meant for one track's rack.
export interface TrackMessage {
  trackId: string;
  text: string;
}

type Listener = () => void;

interface UndoStep {
  label: string;
  undo: () => Promise<void>;
  redo: () => Promise<void>;
}

// Where the user's insert edits go to be undone. An edit still on its way is
// handed over at once, so that an undo pressed before the engine answered
// waits for it and undoes it, not the step before.
export interface UndoSink {
  push(label: string, undo: () => Promise<void>, redo: () => Promise<void>): void;
  pushWhenDone(step: Promise<UndoStep | null>): void;
}

// What a deleted insert needs to come back: its JSON as it was and, for an
// external plug-in, the state file the engine wrote just before the delete.
interface DeletedInsert {
  insert: Insert;
  stateRef: Record<string, unknown> | null;
  // The effect designer's stored conversation, kept outside its parameters.
  chat?: unknown[];
}

const designerType = "TARNVELLE_FX_DESIGNER";

type ParameterValue = number | string;

function isValue(v: unknown): v is ParameterValue {
  return (typeof v === "number" && Number.isFinite(v)) || typeof v === "string";
}

// How long an undone delete waits for the engine to build the insert again.
const restoreTimeoutMs = 60000;

// Creations survive a reload of the page: their outcome may arrive while it reloads.
const pendingKey = "tarnvelle.pendingInserts";

// The engine lists each load it tried; a long list ends with "… and N more".
function attemptCount(v: unknown): number {
  if (!Array.isArray(v)) return 0;
  const last = v[v.length - 1];
  const more = typeof last === "string" ? /^\u2026 and (\d+) more$/.exec(last) : null;
  return more ? v.length - 1 + Number(more[1]) : v.length;
}

function describeCreationFailure(d: Record<string, unknown>): string {
  const message = typeof d.message === "string" && d.message ? d.message : "The plug-in could not be added.";
  const tried = attemptCount(d.attempts);
  const attempts = tried > 1 ? ` (${tried} attempts)` : "";
  const kind = d.failureKind === "plugin" ? "The plug-in failed while loading: " : "";
  return kind + message + attempts;
}

// Names of the parameters one step changed, their common leading words said
// once ("Band 4 Frequency and Gain"), unless what follows them is a number
// ("Band 3 Gain and Band 4 Gain", not "Band 3 Gain and 4 Gain").
function joinNames(names: string[]): string {
  if (names.length < 2) return names[0] ?? "";
  const words = names.map((n) => n.split(" "));
  let shared = 0;
  while (words.every((w) => w.length > shared + 1 && w[shared] === words[0][shared])) shared++;
  while (shared > 0 && words.some((w) => /^\d/.test(w[shared]))) shared--;
  const rests = words.map((w) => w.slice(shared).join(" "));
  const list = `${rests.slice(0, -1).join(", ")} and ${rests[rests.length - 1]}`;
  return shared ? `${words[0].slice(0, shared).join(" ")} ${list}` : list;
}

interface GestureGroup {
  open: Set<string>;
  // `cut`: ended by its window going, with a value that may predate an answer
  // still on its way; the engine's own value counts then.
  members: Map<string, { before: ParameterValue; latest?: ParameterValue; after?: ParameterValue; cut?: boolean }>;
}

export class InsertsController {
  private list: Insert[] = [];
  private readonly pending = new Map<string, PendingInsert>();
  // Outcomes that arrived before the reply naming their insert.
  private readonly early = new Map<string, Record<string, unknown>>();
  private readonly listeners = new Set<Listener>();
  private readonly messageListeners = new Set<(m: TrackMessage) => void>();
  // Callers waiting for the outcome of a creation they asked for (an undone delete).
  private readonly outcomeWaiters = new Map<string, (d: Record<string, unknown>) => void>();
  // Gestures under way, by insert: the ones still open and, for each
  // parameter touched, its value before the group, the last one told during
  // it and its value at its end.
  private readonly openGestures = new Map<string, GestureGroup>();
  history: UndoSink | null = null;

  constructor(private readonly bridge: BridgeClient, private readonly store: Store) {
    bridge.on("insertList", (d) => {
      const list = readInsertList(d);
      if (list) this.setList(list);
    });
    bridge.on<Record<string, unknown>>("insertCreationSucceeded", (d) => this.takeOutcome(d));
    bridge.on<Record<string, unknown>>("insertCreationFailed", (d) => this.takeOutcome(d));
    // Gestures from the plug-in windows' controls and from native editors:
    // gestures of one insert that overlap are one undo step, however many values they sent.
    bridge.on<Record<string, unknown>>("insertAutomationRequest", (d) => this.takeGesture(d));
    // A chain the engine took (from the designer's window or an undo here)
    // is what the insert saves: its stored chain is read again.
    bridge.onEach<Record<string, unknown>>("tarnvelleFxChain", (d) => {
      if (d && typeof d === "object" && typeof d.insertId === "string" && Array.isArray(d.chain)) void this.reread(d.insertId);
    });
  }

  private async reread(insertId: string): Promise<void> {
    try {
      const now = readInsert(await this.bridge.call("inserts.getById", { insertId }));
      if (now && now.id === insertId && this.byId(insertId)) this.replace(now);
    } catch {
      // Gone meanwhile: the list says so.
    }
  }

  inserts(): Insert[] {
    return this.list;
  }

  insertsOf(trackId: string): Insert[] {
    return this.list.filter((i) => i.trackId === trackId).sort((a, b) => a.slotIndex - b.slotIndex);
  }

  pendingOf(trackId: string): PendingInsert[] {
    return [...this.pending.values()].filter((p) => p.trackId === trackId);
  }

  byId(id: string): Insert | undefined {
    return this.list.find((i) => i.id === id);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  onMessage(listener: (m: TrackMessage) => void): () => void {
    this.messageListeners.add(listener);
    return () => this.messageListeners.delete(listener);
  }

  setList(list: Insert[]): void {
    // An insert gone from the engine without the page's delete (its track
    // deleted, which cannot be undone) leaves nothing a step could set again:
    // its gestures end without one.
    for (const id of [...this.openGestures.keys()]) if (!list.some((i) => i.id === id)) this.openGestures.delete(id);
    this.list = list;
    // A creation whose insert is listed has finished, whatever its push said.
    for (const id of [...this.pending.keys()]) if (list.some((i) => i.id === id)) this.pending.delete(id);
    this.keepPending();
    this.changed();
  }

  async refresh(): Promise<void> {
    try {
      const list = readInsertList(await this.bridge.call("inserts.getAll"));
      if (list) this.setList(list);
    } catch {
      // The next "insertList" brings the list.
    }
  }

  // After a reload: creations the engine still runs keep their spinners; the rest are dropped.
  async resumePending(): Promise<void> {
    let kept: PendingInsert[] = [];
    try {
      const parsed = JSON.parse(sessionStorage.getItem(pendingKey) ?? "[]");
      if (Array.isArray(parsed)) kept = parsed.filter((p) => p && typeof p.insertId === "string" && typeof p.trackId === "string");
    } catch {
      kept = [];
    }
    for (const p of kept) {
      try {
        const status = await this.bridge.call<Record<string, unknown>>("inserts.getCreateStatus", { insertId: p.insertId });
        if (status && (status.status === "queued" || status.status === "creating")) this.pending.set(p.insertId, p);
      } catch {
        // Unknown: not shown as loading.
      }
    }
    this.keepPending();
    await this.refresh();
  }

  // Answers the new insert's id ("" when it was refused). `insertId` names it
  // (a redo makes it again under its old id); `ownStep` false leaves its undo
  // to the caller's step.
  async create(trackId: string, pluginType: string, slotIndex: number, name: string, options: { insertId?: string; ownStep?: boolean } = {}): Promise<string> {
    let reply: Record<string, unknown>;
    try {
      const params: Record<string, unknown> = { trackId, pluginType, slotIndex };
      if (options.insertId) params.insertId = options.insertId;
      reply = await this.bridge.call<Record<string, unknown>>("inserts.create", params);
    } catch (e) {
      this.message(trackId, describeError(e));
      return "";
    }
    const insertId = reply && typeof reply.insertId === "string" ? reply.insertId : "";
    if (!insertId || reply.loading !== true) {
      this.message(trackId, "The plug-in could not be added.");
      return "";
    }
    const taken = this.insertsOf(trackId).map((i) => i.slotIndex);
    const at = slotIndex >= 0 ? slotIndex : taken.length ? Math.max(...taken) + 1 : 0;
    this.pending.set(insertId, { insertId, trackId, slotIndex: at, pluginType, name, redone: options.ownStep === false });
    this.keepPending();
    this.changed();
    const early = this.early.get(insertId);
    if (early) {
      this.early.delete(insertId);
      this.takeOutcome(early);
    }
    return insertId;
  }

  async setBypass(insert: Insert, bypassed: boolean): Promise<void> {
    const id = insert.id;
    await this.undoable(this.edit(insert.trackId, "inserts.setBypass", { insertId: id, bypassed }), () => ({
      label: `${bypassed ? "Bypass" : "Switch on"} ${insert.pluginName}`,
      undo: () => this.apply("inserts.setBypass", { insertId: id, bypassed: !bypassed }),
      redo: () => this.apply("inserts.setBypass", { insertId: id, bypassed }),
    }));
  }

  async move(insert: Insert, newSlotIndex: number): Promise<void> {
    const { id, slotIndex } = insert;
    await this.undoable(this.edit(insert.trackId, "inserts.move", { insertId: id, newSlotIndex }), () => ({
      label: `Move ${insert.pluginName}`,
      undo: () => this.apply("inserts.move", { insertId: id, newSlotIndex: slotIndex }),
      redo: () => this.apply("inserts.move", { insertId: id, newSlotIndex }),
    }));
  }

  async transfer(insert: Insert, newTrackId: string, newSlotIndex: number): Promise<void> {
    const { id, trackId, slotIndex } = insert;
    await this.undoable(this.edit(newTrackId, "inserts.transfer", { insertId: id, newTrackId, newSlotIndex }), () => ({
      label: `Move ${insert.pluginName} to another track`,
      undo: () => this.apply("inserts.transfer", { insertId: id, newTrackId: trackId, newSlotIndex: slotIndex }),
      redo: () => this.apply("inserts.transfer", { insertId: id, newTrackId, newSlotIndex }),
    }));
  }

  // Hands an edit under way to the history; it becomes a step if it succeeds.
  private async undoable(done: Promise<boolean>, step: () => UndoStep): Promise<void> {
    const outcome = done.then((ok) => (ok ? step() : null));
    this.history?.pushWhenDone(outcome);
    await outcome;
  }

  // An undo or redo: a refusal is the history's to report.
  private async apply(method: string, params: Record<string, unknown>): Promise<void> {
    const updated = readInsert(await this.bridge.call(method, params));
    if (updated) this.replace(updated);
  }

  async remove(insert: Insert): Promise<void> {
    // A drag still held in its window ends here, its step before the delete's,
    // so that undoing the delete brings back the values the drag left.
    this.endGestures(insert.id);
    const removed = (async (): Promise<UndoStep | null> => {
      const deleted = await this.captureForRestore(insert);
      if (!(await this.edit(insert.trackId, "inserts.delete", { insertId: insert.id }, false))) return null;
      this.dropFromList(insert.id);
      return {
        label: `Delete ${insert.pluginName}`,
        undo: () => this.restore(deleted),
        redo: async () => {
          await this.bridge.call("inserts.delete", { insertId: insert.id });
          this.dropFromList(insert.id);
        },
      };
    })();
    this.history?.pushWhenDone(removed);
    await removed;
  }

  private dropFromList(id: string): void {
    this.list = this.list.filter((i) => i.id !== id);
    this.changed();
  }

  // An external plug-in's state can only come back from a file; the engine
  // writes one when asked for the insert with its state. Without a project
  // folder it cannot, and the parameters the insert lists are all there is.
  // The engine is asked for the insert as it is now: changes made in a plug-in
  // window may not have reached this page's list yet.
  private async captureForRestore(shown: Insert): Promise<DeletedInsert> {
    const deleted = await this.captureInsert(shown);
    if (deleted.insert.pluginType === designerType)
      try {
        const chat = await this.bridge.call<unknown>("tarnvelleFx.getChat", { trackId: deleted.insert.trackId, insertId: deleted.insert.id });
        if (Array.isArray(chat) && chat.length) deleted.chat = chat;
      } catch {
        // The conversation cannot come back; the chain still does.
      }
    return deleted;
  }

  private async captureInsert(shown: Insert): Promise<DeletedInsert> {
    const known = this.byId(shown.id) ?? shown;
    const copy = (i: Insert): Insert => ({ ...i, parameters: { ...i.parameters }, automationEnabledParams: [...i.automationEnabledParams] });
    const external = known.isExternal && !known.unavailable;
    try {
      const now = readInsert(await this.bridge.call("inserts.getById", external ? { insertId: known.id, includeExternalState: true } : { insertId: known.id }));
      if (now && now.id === known.id) return { insert: copy(now), stateRef: now.externalStateRef ?? known.externalStateRef };
    } catch {
      // No state file (no project folder yet): the last one saved, if any, and the listed values.
    }
    if (external) {
      try {
        const now = readInsert(await this.bridge.call("inserts.getById", { insertId: known.id }));
        if (now && now.id === known.id) return { insert: copy(now), stateRef: known.externalStateRef };
      } catch {
        // The listed values, then.
      }
    }
    return { insert: copy(known), stateRef: known.externalStateRef };
  }

  // Builds a deleted insert again under its own id, in its slot, then gives
  // it back what the insert JSON held: parameters, bypass, key input and the
  // parameters offered for automation.
  private async restore({ insert: i, stateRef, chat }: DeletedInsert): Promise<void> {
    const params: Record<string, unknown> = { trackId: i.trackId, pluginType: i.pluginType, slotIndex: i.slotIndex, insertId: i.id };
    if (i.isExternal) {
      if (stateRef) params.externalStateRef = stateRef;
      const hints: Record<string, string> = {};
      if (i.pluginPath) hints.pluginPath = i.pluginPath;
      if (i.pluginUniqueId) hints.pluginUniqueId = i.pluginUniqueId;
      if (Object.keys(hints).length) params.resolveHints = hints;
      params.keepWhenUnavailable = documentInsert(i, stateRef).keepWhenUnavailable;
    }
    const outcome = this.waitForOutcome(i.id);
    const reply = await callLarge<Record<string, unknown>>(this.bridge, "inserts.create", params);
    if (!reply || reply.loading !== true) {
      this.outcomeWaiters.delete(i.id);
      throw new Error(`${i.pluginName} could not be added again.`);
    }
    this.pending.set(i.id, { insertId: i.id, trackId: i.trackId, slotIndex: i.slotIndex, pluginType: i.pluginType, name: i.pluginName, redone: true });
    this.keepPending();
    this.changed();
    const early = this.early.get(i.id);
    if (early) {
      this.early.delete(i.id);
      this.takeOutcome(early);
    }
    const d = await outcome;
    await this.refresh();
    // A plug-in that cannot load comes back as its placeholder, which keeps its saved values itself.
    if (d.status !== "created") {
      if (this.byId(i.id)?.unavailable) return;
      throw new Error(describeCreationFailure(d));
    }
    const failed: string[] = [];
    const set = async (method: string, p: Record<string, unknown>, what: string) => {
      try {
        const updated = readInsert(await callLarge(this.bridge, method, { insertId: i.id, ...p }));
        if (updated) this.replace(updated);
      } catch {
        failed.push(what);
      }
    };
    // The state file already holds an external plug-in's values.
    if (!(i.isExternal && stateRef))
      for (const [paramId, value] of Object.entries(i.parameters)) {
        if (i.pluginType === designerType && paramId === "chainJson") await this.restoreChain(i, value, failed);
        else await set("inserts.setParameter", { paramId, value }, paramId);
      }
    if (chat)
      try {
        if ((await callLarge<unknown>(this.bridge, "tarnvelleFx.setChat", { trackId: i.trackId, insertId: i.id, messages: chat })) !== true) failed.push("conversation");
      } catch {
        failed.push("conversation");
      }
    if (i.bypassed) await set("inserts.setBypass", { bypassed: true }, "bypass");
    if (i.keyInput) await set("inserts.setKeyInput", { keyInput: i.keyInput }, "key input");
    if (i.automationEnabledParams.length) await set("inserts.setAutomationEnabledParams", { parameterIds: i.automationEnabledParams }, "automation choice");
    if (failed.length) this.message(i.trackId, `${i.pluginName} is back, but not all of its settings could be restored (${failed.slice(0, 5).join(", ")}${failed.length > 5 ? ", …" : ""}).`);
  }

  // The effect designer's chain goes through its own method, which checks it.
  private async restoreChain(i: Insert, value: ParameterValue, failed: string[]): Promise<void> {
    let chain: unknown;
    try {
      chain = typeof value === "string" && value.trim() ? JSON.parse(value) : [];
    } catch {
      failed.push("chain");
      return;
    }
    if (!Array.isArray(chain) || !chain.length) return;
    try {
      const r = await callLarge<unknown>(this.bridge, "tarnvelleFx.setChain", { trackId: i.trackId, insertId: i.id, chain });
      if (!Array.isArray(r)) failed.push("chain");
    } catch {
      failed.push("chain");
    }
  }

  private waitForOutcome(insertId: string): Promise<Record<string, unknown>> {
    return new Promise((resolve) => {
      const timer = window.setTimeout(() => {
        this.outcomeWaiters.delete(insertId);
        resolve({ insertId, status: "failed", message: "The engine did not report the plug-in as added." });
      }, restoreTimeoutMs);
      this.outcomeWaiters.set(insertId, (d) => {
        window.clearTimeout(timer);
        this.outcomeWaiters.delete(insertId);
        resolve(d);
      });
    });
  }

  // A gesture opens a group of its insert, or joins the one already open
  // there: a handle that moves two parameters, or two controls held at once,
  // is one change to the musician. The group becomes a step when its last
  // open gesture ends, or when its window or its insert goes first.
  private takeGesture(d: Record<string, unknown>): void {
    if (d && typeof d === "object" && d.kind === "bypassChange") return this.takeWindowBypass(d);
    if (!d || typeof d !== "object" || typeof d.insertId !== "string" || typeof d.parameterId !== "string" || !d.parameterId) return;
    const insert = this.byId(d.insertId);
    if (!insert) return;
    const paramId = d.parameterId;
    let group = this.openGestures.get(insert.id);
    if (d.kind === "gestureBegin") {
      const before = isValue(d.previousValue) ? d.previousValue : insert.parameters[paramId];
      if (!isValue(before)) return;
      if (!group) this.openGestures.set(insert.id, (group = { open: new Set(), members: new Map() }));
      group.open.add(paramId);
      // Begun again within the group: the step still goes back to where the group started.
      const member = group.members.get(paramId);
      if (member) {
        member.after = undefined;
        member.cut = false;
      } else group.members.set(paramId, { before });
      return;
    }
    if (!group?.open.has(paramId)) return;
    const member = group.members.get(paramId);
    if (d.kind === "gestureChange") {
      if (member && isValue(d.value)) member.latest = d.value;
      return;
    }
    if (d.kind !== "gestureEnd") return;
    group.open.delete(paramId);
    if (member && isValue(d.value)) {
      member.after = d.value;
      member.cut = d.cut === true;
    }
    if (!group.open.size) this.closeGroup(insert, group);
  }

  // A bypass switched in the insert's window, which the engine already holds:
  // a step as the rack's switch makes one.
  private takeWindowBypass(d: Record<string, unknown>): void {
    const insert = typeof d.insertId === "string" ? this.byId(d.insertId) : undefined;
    if (!insert || typeof d.bypassed !== "boolean") return;
    const { id, pluginName } = insert;
    const bypassed = d.bypassed;
    this.history?.push(
      `${bypassed ? "Bypass" : "Switch on"} ${pluginName}`,
      () => this.apply("inserts.setBypass", { insertId: id, bypassed: !bypassed }),
      () => this.apply("inserts.setBypass", { insertId: id, bypassed }),
    );
  }

  // Ends every gesture still open on an insert, as if its controls were let
  // go now: a window closed, or its page torn down, while a control was held
  // tells no end. What changed so far is one step; a later edit is a step of
  // its own.
  endGestures(insertId: string): void {
    const insert = this.byId(insertId);
    const group = this.openGestures.get(insertId);
    if (!insert || !group) return;
    for (const paramId of group.open) {
      const member = group.members.get(paramId);
      if (!member) continue;
      // The engine's value, which the list brings after every set; else the last one told.
      const now = insert.parameters[paramId];
      member.after = isValue(now) ? now : member.latest;
    }
    group.open.clear();
    this.closeGroup(insert, group);
  }

  private closeGroup(insert: Insert, group: GestureGroup): void {
    this.openGestures.delete(insert.id);
    const cut = [...group.members.values()].some((m) => m.cut);
    const external = insert.isExternal && !insert.unavailable;
    if (!cut && !external) {
      const step = this.stepOf(insert, group);
      if (step) this.history?.push(step.label, step.undo, step.redo);
      return;
    }
    const step = (async (): Promise<UndoStep | null> => {
      // The engine's answer: a window that went with a value unanswered had
      // every value it sent before its end taken, so it holds what the drag
      // left; and a plug-in's own editor sets values this list has not seen,
      // which the session kept for the next start must hold.
      try {
        const now = readInsert(await this.bridge.call("inserts.getById", { insertId: insert.id }));
        if (now) {
          for (const [id, m] of group.members) if (m.cut && isValue(now.parameters[id])) m.after = now.parameters[id];
          this.replace(now);
        }
      } catch {
        // Unread, the values the window told stand.
      }
      return this.stepOf(insert, group, external ? await this.parameterNames(insert.id, [...group.members.keys()]) : undefined);
    })();
    this.history?.pushWhenDone(step);
  }

  // An external plug-in's parameters are known here by id only: a step is
  // named with the names its parameter list gives (the id where it gives none).
  private async parameterNames(insertId: string, ids: string[]): Promise<Map<string, string>> {
    const names = new Map<string, string>();
    const pager = new SchemaPager(this.bridge, insertId, "", ids);
    await pager.ensure(0);
    for (let i = 0; i < Math.min(pager.total, schemaPageSize); i++) {
      const p = pager.parameterAt(i);
      if (p?.name) names.set(p.id, p.name);
    }
    return names;
  }

  private stepOf(insert: Insert, group: GestureGroup, externalNames?: Map<string, string>): UndoStep | null {
    const changed = [...group.members].filter(([, m]) => m.after !== undefined && m.after !== m.before) as [string, { before: ParameterValue; after: ParameterValue }][];
    if (!changed.length) return null;
    const insertId = insert.id;
    const table = builtinParameters[insert.pluginType];
    const names = changed.map(([id]) => externalNames?.get(id) ?? shownParameterName(insert.pluginType, table?.find((p) => p.id === id)?.name || id));
    // Every value is tried, so that one refusal leaves no other behind; the first is the history's to report.
    const setAll = async (values: [string, ParameterValue][]) => {
      const failures: unknown[] = [];
      for (const [id, value] of values)
        try {
          await this.apply("inserts.setParameter", { insertId, paramId: id, value });
        } catch (e) {
          failures.push(e);
        }
      if (failures.length) throw failures[0];
    };
    return {
      label: `Change ${joinNames(names)} of ${insert.pluginName}`,
      undo: () => setAll(changed.map(([id, m]) => [id, m.before] as [string, ParameterValue]).reverse()),
      redo: () => setAll(changed.map(([id, m]) => [id, m.after])),
    };
  }

  async openEditor(insert: Insert): Promise<void> {
    // A control cannot be held in the window while the rack is clicked: a
    // gesture still open here lost its window without an end, and the
    // window's next edit must not join it.
    this.endGestures(insert.id);
    // An inactive insert has no plug-in to show: the rack says why instead.
    if (insert.unavailable) {
      this.message(insert.trackId, `${insert.pluginName} is inactive. ${describeUnavailable(insert.unavailable)}`);
      return;
    }
    try {
      const r = await this.bridge.call<Record<string, unknown>>("inserts.openEditor", { insertId: insert.id });
      if (r && r.opened === false) this.message(insert.trackId, `The editor of ${insert.pluginName} could not be opened.`);
    } catch (e) {
      this.message(insert.trackId, describeError(e));
    }
  }

  async setParameter(insert: Insert, paramId: string, value: number | string): Promise<string | null> {
    try {
      const updated = readInsert(await this.bridge.call("inserts.setParameter", { insertId: insert.id, paramId, value }));
      if (updated) this.replace(updated);
      return null;
    } catch (e) {
      return describeError(e);
    }
  }

  // Adds a parameter to the ones the insert's gestures write automation for.
  async enableAutomation(insertId: string, parameterId: string): Promise<boolean> {
    const insert = this.byId(insertId);
    if (!insert) return false;
    if (insert.automationEnabledParams.includes(parameterId)) return true;
    return this.edit(insert.trackId, "inserts.setAutomationEnabledParams", { insertId, parameterIds: [...insert.automationEnabledParams, parameterId] });
  }

  async setKeyInput(insert: Insert, trackId: string | null): Promise<void> {
    await this.edit(insert.trackId, "inserts.setKeyInput", { insertId: insert.id, keyInput: trackId ? { kind: "track", trackId } : null });
  }

  // The calls answering the insert's JSON: the answer replaces the insert at once.
  private async edit(trackId: string, method: string, params: Record<string, unknown>, answersInsert = true): Promise<boolean> {
    try {
      const result = await this.bridge.call(method, params);
      if (answersInsert) {
        const updated = readInsert(result);
        if (updated) this.replace(updated);
      }
      return true;
    } catch (e) {
      this.message(trackId, describeError(e));
      return false;
    }
  }

  private replace(updated: Insert): void {
    const others = this.list.filter((i) => i.id !== updated.id);
    this.list = [...others, updated];
    this.changed();
  }

  private takeOutcome(d: Record<string, unknown>): void {
    if (!d || typeof d !== "object" || typeof d.insertId !== "string") return;
    const p = this.pending.get(d.insertId);
    const waiter = this.outcomeWaiters.get(d.insertId);
    if (!p) {
      // The list may have shown the insert before its push came.
      if (waiter) waiter(d);
      else if (this.early.size < 64) this.early.set(d.insertId, d);
      return;
    }
    this.pending.delete(d.insertId);
    this.keepPending();
    // A creation cancelled by a session change goes away without a word;
    // a waiting caller says itself what went wrong.
    if (d.status === "failed" && d.cancelled !== true && !waiter) this.message(p.trackId, `${p.name}: ${describeCreationFailure(d)}`);
    waiter?.(d);
    if (d.status === "created" && !p.redone) {
      // What the insert came to hold without steps of its own (a designer's
      // chain, a plug-in's own state) is taken at the undo and given back by the redo.
      let undone: DeletedInsert | null = null;
      this.history?.push(
        `Add ${p.name}`,
        async () => {
          const shown = this.byId(p.insertId);
          undone = shown ? await this.captureForRestore(shown) : null;
          await this.bridge.call("inserts.delete", { insertId: p.insertId });
          this.list = this.list.filter((i) => i.id !== p.insertId);
          this.changed();
        },
        // The same id again, so that later steps still name it.
        async () => {
          if (undone) return this.restore(undone);
          const r = await this.bridge.call<Record<string, unknown>>("inserts.create", { trackId: p.trackId, pluginType: p.pluginType, slotIndex: p.slotIndex, insertId: p.insertId });
          if (r && r.loading === true) {
            this.pending.set(p.insertId, { ...p, redone: true });
            this.keepPending();
            this.changed();
          }
        },
      );
    }
    this.changed();
    void this.refresh();
  }

  private message(trackId: string, text: string): void {
    for (const l of this.messageListeners) l({ trackId, text });
    if (!this.messageListeners.size) this.store.notify("error", text);
  }

  private keepPending(): void {
    try {
      if (this.pending.size) sessionStorage.setItem(pendingKey, JSON.stringify([...this.pending.values()]));
      else sessionStorage.removeItem(pendingKey);
    } catch {
      // Storage unavailable: a reload then forgets the spinners.
    }
  }

  private changed(): void {
    for (const l of this.listeners) l();
  }
}
