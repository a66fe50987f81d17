// What the MIDI editor and tool pages share: the published context, the
// region list as the window receives it, edit requests sent to the main page
// (as request files when large), and the window's own chrome calls.
import { describeError, isSnapshotRef, type BridgeClient } from "../bridge/client";
import { callLarge } from "../editing/largeRequests";
import { readRegionList, type Region } from "../regions/regionModel";
import { h } from "../ui/dom";

export interface SurfaceContext {
  bridge: BridgeClient;
  root: HTMLElement;
  status: HTMLElement;
  query: URLSearchParams;
}

export interface EditorContext {
  trackId: string;
  trackName: string;
  regionIds: string[];
  regionId: string;
  noteSelection: string[];
  keepOnTop: boolean;
  lastResult: { requestId: string; ok: boolean; error: string } | null;
  // Names the track's instrument gives its notes, by note number.
  noteNames: Record<number, string>;
  // The song's time signature; null from a main page that did not say it.
  timeSignature: { numerator: number; denominator: number } | null;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export function readContext(v: unknown): EditorContext | null {
  const o = obj(v);
  // getContext answers {context: null} before the main page published one.
  if (!o || (typeof o.trackId !== "string" && typeof o.trackId !== "number")) return null;
  const strings = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : []);
  const r = obj(o.lastResult);
  const noteNames: Record<number, string> = {};
  for (const [k, v] of Object.entries(obj(o.noteNames) ?? {})) {
    const note = Number(k);
    if (Number.isInteger(note) && note >= 0 && note < 128 && typeof v === "string" && v) noteNames[note] = v;
  }
  return {
    trackId: String(o.trackId),
    trackName: typeof o.trackName === "string" ? o.trackName : "",
    regionIds: strings(o.regionIds),
    regionId: typeof o.regionId === "string" ? o.regionId : "",
    noteSelection: strings(o.noteSelection),
    keepOnTop: o.keepOnTop === true,
    lastResult: r && typeof r.requestId === "string" ? { requestId: r.requestId, ok: r.ok === true, error: typeof r.error === "string" ? r.error : "" } : null,
    noteNames,
    timeSignature: signatureOf(o.timeSignature),
  };
}

function signatureOf(v: unknown): { numerator: number; denominator: number } | null {
  const o = obj(v);
  const whole = (x: unknown) => typeof x === "number" && Number.isInteger(x) && x > 0;
  return o && whole(o.numerator) && whole(o.denominator) ? { numerator: o.numerator as number, denominator: o.denominator as number } : null;
}

export class WindowLink {
  context: EditorContext | null = null;
  regions: Region[] = [];
  private readonly listeners = new Set<() => void>();
  private nextRequest = 1;
  private readonly prefix = Math.random().toString(36).slice(2, 8);
  // Requests sent and not yet answered: what to say when one is carried out,
  // and when it was sent, on the clock that also stamps what the window says.
  private readonly sent = new Map<string, { doneText: string; at: number }>();
  private clock = 0;
  private saidAt = 0;
  // What to do when the main page refuses a request, by request.
  private readonly onRefused = new Map<string, () => void>();

  constructor(readonly bridge: BridgeClient, readonly trackId: string, private readonly status: HTMLElement, private readonly requestMethod: string) {
    bridge.on("midiEditorContext", (d) => {
      const c = readContext(d);
      if (c) this.takeContext(c);
    });
    bridge.on("regionList", (d) => {
      // A list of another shape leaves the view as it is.
      const list = readRegionList(d);
      if (list) this.takeRegions(list);
    });
  }

  async load(contextMethod: string, params: Record<string, unknown>): Promise<Record<string, unknown> | null> {
    const [state, regions] = await Promise.all([
      this.bridge.call(contextMethod, params).catch((e) => {
        this.say(describeError(e));
        return null;
      }),
      this.bridge.call("regions.getAll").catch(() => null),
    ]);
    const list = readRegionList(regions);
    if (list) this.regions = list;
    const s = obj(state);
    // A tool window's state holds the context as the engine published it: a
    // snapshot to read, not the context itself.
    let context = s && "context" in s ? s.context : s;
    if (isSnapshotRef(context)) context = await this.bridge.fetchSnapshot(context).catch(() => null);
    const c = readContext(context);
    if (c) this.context = c;
    this.changed();
    return s;
  }

  onChange(listener: () => void): void {
    this.listeners.add(listener);
  }

  region(): Region | null {
    const id = this.context?.regionId;
    return (id && this.regions.find((r) => r.id === id)) || null;
  }

  said(): string {
    return this.status.textContent ?? "";
  }

  say(text: string): void {
    this.saidAt = ++this.clock;
    this.show(text);
  }

  private show(text: string): void {
    this.status.textContent = text;
    this.status.title = text;
  }

  // One edit for the main page to carry out. A refusal is shown once, never
  // retried, and `refused` runs then; once carried out, `doneText` is shown
  // (or the status cleared) unless the window said something newer since.
  async request(request: Record<string, unknown>, doneText = "", refused?: () => void): Promise<boolean> {
    const requestId = `${this.prefix}-${this.nextRequest++}`;
    this.sent.set(requestId, { doneText, at: ++this.clock });
    if (refused) this.onRefused.set(requestId, refused);
    try {
      await callLarge(this.bridge, this.requestMethod, { trackId: this.trackId, request: { ...request, requestId } });
      return true;
    } catch (e) {
      this.onRefused.delete(requestId);
      this.say(describeError(e));
      refused?.();
      return false;
    }
  }

  async call(method: string, params: Record<string, unknown> = {}): Promise<unknown> {
    try {
      return await this.bridge.call(method, params);
    } catch (e) {
      this.say(describeError(e));
      return null;
    }
  }

  private takeContext(c: EditorContext): void {
    const r = c.lastResult;
    const sent = r && this.sent.get(r.requestId);
    if (r && sent) {
      // A late result must not wipe what the user was told meanwhile (a cell's
      // typing error, say); a refusal is always shown.
      if (!r.ok) this.say(r.error);
      else if (this.saidAt < sent.at) {
        this.saidAt = sent.at;
        this.show(sent.doneText);
      }
      this.sent.delete(r.requestId);
      const refused = this.onRefused.get(r.requestId);
      this.onRefused.delete(r.requestId);
      if (!r.ok) refused?.();
    }
    this.context = c;
    this.changed();
  }

  private takeRegions(list: Region[]): void {
    this.regions = list;
    this.changed();
  }

  private changed(): void {
    for (const l of this.listeners) l();
  }
}

// The strip's drag, the corner's resize and forwarding of keys the page does not use.
const chromeMethods = {
  midiEditorWindow: { drag: "midiEditorWindow.beginDrag", resize: "midiEditorWindow.beginResize" },
  midiToolWindow: { drag: "midiToolWindow.beginDrag", resize: "midiToolWindow.beginResize" },
};

export function wireChrome(link: WindowLink, strip: HTMLElement, family: keyof typeof chromeMethods, withTrack: Record<string, unknown>): HTMLElement {
  const methods = chromeMethods[family];
  strip.addEventListener("pointerdown", (e) => {
    if ((e.target as HTMLElement).closest("button, select, input, label")) return;
    void link.call(methods.drag, withTrack);
  });
  const grip = h("div", { class: "resize-grip", title: "Resize", "data-testid": "resize-grip" });
  grip.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    void link.call(methods.resize, { ...withTrack, direction: "bottomRight" });
  });
  return grip;
}

export function keyObject(e: KeyboardEvent): Record<string, unknown> {
  return { key: e.key, code: e.code, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey };
}
