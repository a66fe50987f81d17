// Promise-based calls to the engine on top of the transport script.
//
// A reply comes back in one of the forms the engine uses: the result itself,
// {error: {code, message}}, a plain "error: ..." text, or a snapshot
// reference {resourcePath, byteSize, sequence} whose JSON text is fetched from
// the resource provider. Callers get the result or a BridgeError.

export interface Transport {
  callRaw(text?: string): Promise<unknown>;
  on(event: string, listener: (data: unknown, event: string) => void): () => void;
  isAvailable(): boolean;
}

export class BridgeError extends Error {
  // `result`: a failure object's other members (a failed render's file) travel with it.
  constructor(public readonly code: string, message: string, public readonly method = "", public readonly result: Record<string, unknown> | null = null) {
    super(message);
    this.name = "BridgeError";
  }
}

export interface SnapshotRef {
  resourcePath: string;
  byteSize: number;
  sequence: number;
}

// The answer of `callLeavingAnswer`: the result, or the snapshot it is in, not yet read.
export type LeftAnswer = { value: unknown } | { unread: SnapshotRef; method: string };

export function isSnapshotRef(value: unknown): value is SnapshotRef {
  if (!value || typeof value !== "object" || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return typeof v.resourcePath === "string" && typeof v.sequence === "number" && Object.keys(v).length <= 3;
}

// The error inside a result, if it is one: the bridge error object, a plain
// error text, or a failure object of the file service.
export function errorOf(result: unknown, method = ""): BridgeError | null {
  if (typeof result === "string" && result.startsWith("error: "))
    return new BridgeError("UNKNOWN", result.substring(7), method);
  if (result && typeof result === "object" && !Array.isArray(result)) {
    const r = result as Record<string, unknown>;
    const e = r.error;
    if (e && typeof e === "object") {
      const o = e as Record<string, unknown>;
      return new BridgeError(String(o.code ?? "UNKNOWN"), String(o.message ?? "The engine reported an error."), method);
    }
    if ((r.success === false || r.ok === false || r.started === false) && typeof e === "string")
      return new BridgeError("FAILED", e, method, r);
  }
  return null;
}

const friendlyCodes: Record<string, string> = {
  SHUTTING_DOWN: "The application is shutting down.",
  TIMEOUT: "The engine did not answer in time.",
};
// Codes whose engine text speaks of the engine's own workings: the user reads these instead.
const userTexts: Record<string, string> = {
  PAYLOAD_TOO_LARGE: "It is more than the engine takes at once.",
};

// One sentence for the user.
export function describeError(error: unknown): string {
  if (error instanceof BridgeError) {
    const text = userTexts[error.code] || error.message || friendlyCodes[error.code] || "The engine reported an error.";
    return /[.!?]$/.test(text) ? text : text + ".";
  }
  if (error instanceof Error && error.message) return error.message;
  return "Something went wrong.";
}

export interface CallInfo {
  id: string;
  method: string;
  startedAt: number;
}

export interface PendingReport {
  running: { id: string; ms: number }[];
  queued: { behind: string; ids: string[] }[];
  held: string[];
}

type Listener = () => void;

// A held event is read once its pushes have paused this long (the drag
// stopped moving), and at the latest `pushHoldMs` after the first one waiting
// came: reading a whole list costs the frame it lands in, so a drag in motion
// meets it once a second rather than twice.
export const pushQuietMs = 150;
export const pushHoldMs = 1000;

// The newest reference pushed to each subscriber of a held event.
class PushHold {
  holders = 0;
  private readonly waiting = new Map<(ref: SnapshotRef) => void, SnapshotRef>();
  private timer: number | undefined;
  private firstAt = 0;
  private lastAt = 0;

  keep(read: (ref: SnapshotRef) => void, ref: SnapshotRef): void {
    const now = performance.now();
    if (!this.waiting.size) this.firstAt = now;
    this.lastAt = now;
    this.waiting.set(read, ref);
    // One timer: when it fires it looks whether the pushes paused since.
    if (this.timer === undefined) this.timer = window.setTimeout(() => this.due(), pushQuietMs);
  }

  private due(): void {
    this.timer = undefined;
    const wait = Math.min(this.lastAt + pushQuietMs, this.firstAt + pushHoldMs) - performance.now();
    if (wait > 1) this.timer = window.setTimeout(() => this.due(), wait);
    else this.flush();
  }

  flush(): void {
    window.clearTimeout(this.timer);
    this.timer = undefined;
    const waiting = [...this.waiting];
    this.waiting.clear();
    for (const [read, ref] of waiting) read(ref);
  }
}

// Told when a call starts and when it ends (with whether it succeeded).
export type CallListener = (method: string, phase: "start" | "end", ok: boolean, params: Record<string, unknown>) => void;

// How long a call may run before the page shows that it is waiting.
export const busyAfterMs = 700;
// Calls that wait on the user (file choosers) never count as the engine being busy.
export const quietMethods = new Set(["fs.chooseAudioFiles", "fs.chooseMidiFiles"]);
// A "bridgePending" report stays shown this long unless a newer one replaces it.
const pendingReportLifetimeMs = 6000;

export class BridgeClient {
  private readonly inFlight = new Map<string, CallInfo>();
  private nextId = 1;
  private readonly idPrefix: string;
  private readonly busyListeners = new Set<Listener>();
  private lastReport: PendingReport | null = null;
  private lastReportAt = 0;
  private busyTimer: number | undefined;
  private readonly heldPushes = new Map<string, PushHold>();
  private readonly errorListeners = new Set<(error: BridgeError) => void>();
  private readonly callListeners = new Set<CallListener>();

  constructor(private readonly transport: Transport, private readonly resourceBase: string = document.baseURI) {
    this.idPrefix = "p" + Date.now().toString(36) + "-";
    transport.on("bridgePending", (data) => this.takePendingReport(data));
  }

  get available(): boolean {
    return this.transport.isAvailable();
  }

  async call<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<T> {
    return (await this.send(method, params, false)) as T;
  }

  // A call whose answer may not be wanted by the time it comes (a fader step
  // the next one replaces): a refusal given inline still throws, but an answer
  // the engine left as a snapshot comes back unread, for `readAnswer` to read
  // only if it is still wanted. Fetching each would cost the page a request
  // and a parse in every frame of a drag.
  async callLeavingAnswer(method: string, params: Record<string, unknown> = {}): Promise<LeftAnswer> {
    return (await this.send(method, params, true)) as LeftAnswer;
  }

  async readAnswer(answer: LeftAnswer): Promise<unknown> {
    if (!("unread" in answer)) return answer.value;
    try {
      const result = await this.fetchSnapshot(answer.unread);
      const error = errorOf(result, answer.method);
      if (error) throw error;
      return result;
    } catch (e) {
      if (e instanceof BridgeError) for (const l of this.errorListeners) l(e);
      throw e;
    }
  }

  private async send(method: string, params: Record<string, unknown>, leaveAnswer: boolean): Promise<unknown> {
    const id = this.idPrefix + this.nextId++;
    const text = JSON.stringify({ method, id, params });
    this.inFlight.set(id, { id, method, startedAt: performance.now() });
    this.scheduleBusyCheck();
    this.tellCall(method, "start", true, params);
    let ok = false;
    try {
      const raw = await this.transport.callRaw(text);
      const result = await this.unwrapReply(raw, method, leaveAnswer);
      ok = true;
      return result;
    } catch (e) {
      if (e instanceof BridgeError) for (const l of this.errorListeners) l(e);
      throw e;
    } finally {
      this.inFlight.delete(id);
      this.notifyBusy();
      this.tellCall(method, "end", ok, params);
    }
  }

  // Subscribe to a pushed event; snapshot references are fetched first, and an
  // older reference that resolves after a newer one was handed on is dropped.
  // Dropped only then, not when a newer one has merely come: while the engine
  // pushes faster than a busy page reads (a list during a take), every read
  // would otherwise be overtaken and the page would show nothing new at all.
  on<T = unknown>(event: string, handler: (data: T) => void): () => void {
    let handed = -Infinity;
    const read = (ref: SnapshotRef) => {
      const seq = ref.sequence;
      this.fetchSnapshot(ref).then(
        (value) => {
          if (handed > seq) return;
          handed = seq;
          handler(value as T);
        },
        (e) => console.warn("could not read the data of", event, e),
      );
    };
    return this.transport.on(event, (data) => {
      if (!isSnapshotRef(data)) {
        handler(data as T);
        return;
      }
      const hold = this.heldPushes.get(event);
      if (hold) hold.keep(read, data);
      else read(data);
    });
  }

  // Subscribe to a pushed event whose every push counts (requests, keys):
  // each is read, snapshot or not, and handed on in the order it came; none
  // is dropped for a newer one, as `on` does for lists and states.
  onEach<T = unknown>(event: string, handler: (data: T) => void): () => void {
    let delivered: Promise<void> = Promise.resolve();
    return this.transport.on(event, (data) => {
      const value = isSnapshotRef(data) ? this.fetchSnapshot(data) : Promise.resolve(data);
      delivered = delivered.then(() =>
        value.then(
          (v) => {
            try {
              handler(v as T);
            } catch (e) {
              console.warn("handling", event, "failed", e);
            }
          },
          (e) => console.warn("could not read the data of", event, e),
        ),
      );
    });
  }

  // While the page itself changes something many times a second (a fader
  // held and dragged), the engine answers every change with a whole list it
  // pushes; each would be fetched and read, though the page already shows
  // the change and the calls' own answers confirm it. Held, such pushes wait:
  // only the newest is read, when the last hold ends, when the pushes pause
  // or at the latest `pushHoldMs` after the first one waiting came, so the
  // engine's other changes still show during a long drag. Returns the
  // release (idempotent).
  holdPushes(event: string): () => void {
    let hold = this.heldPushes.get(event);
    if (!hold) this.heldPushes.set(event, (hold = new PushHold()));
    const h = hold;
    h.holders++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--h.holders > 0) return;
      this.heldPushes.delete(event);
      h.flush();
    };
  }

  // Every refused call, for page-wide reactions (the device recovery notice).
  onError(listener: (error: BridgeError) => void): () => void {
    this.errorListeners.add(listener);
    return () => this.errorListeners.delete(listener);
  }

  // Every call's start and end, for breadcrumbs and profiles.
  onCall(listener: CallListener): () => void {
    this.callListeners.add(listener);
    return () => this.callListeners.delete(listener);
  }

  // The engine's last report of requests it has not answered, and when it came.
  lastPendingReport(): { report: PendingReport; receivedAt: number } | null {
    return this.lastReport ? { report: this.lastReport, receivedAt: this.lastReportAt } : null;
  }

  // The method of a call still waiting for its answer.
  methodOf(id: string): string | undefined {
    return this.inFlight.get(id)?.method;
  }

  busy(): boolean {
    const now = performance.now();
    for (const c of this.inFlight.values()) if (now - c.startedAt >= busyAfterMs && !quietMethods.has(c.method)) return true;
    return this.reportActive(now);
  }

  // What the page is waiting for, for the busy indicator's tooltip.
  waitingFor(): string[] {
    const now = performance.now();
    return [...this.inFlight.values()].filter((c) => now - c.startedAt >= busyAfterMs && !quietMethods.has(c.method)).map((c) => c.method);
  }

  onBusyChange(listener: Listener): () => void {
    this.busyListeners.add(listener);
    return () => this.busyListeners.delete(listener);
  }

  async fetchSnapshot(ref: SnapshotRef): Promise<unknown> {
    const url = new URL(ref.resourcePath, this.resourceBase).toString();
    let response: Response;
    try {
      response = await fetch(url, { cache: "no-store" });
    } catch {
      throw new BridgeError("IO", "The engine's answer could not be read.");
    }
    if (!response.ok) throw new BridgeError("NOT_FOUND", "The engine's answer is no longer available. Please try again.");
    const text = await response.text();
    try {
      return JSON.parse(text);
    } catch {
      throw new BridgeError("IO", "The engine's answer could not be read.");
    }
  }

  private async unwrapReply(raw: unknown, method: string, leaveAnswer = false): Promise<unknown> {
    let reply: unknown = raw;
    if (typeof raw === "string") {
      if (raw.startsWith("error: ")) throw new BridgeError("UNKNOWN", raw.substring(7), method);
      try {
        reply = JSON.parse(raw);
      } catch {
        throw new BridgeError("UNKNOWN", "The engine's answer could not be read.", method);
      }
    }
    if (raw === undefined || raw === null) throw new BridgeError("UNKNOWN", "The engine did not answer.", method);
    let result: unknown = reply;
    if (reply && typeof reply === "object" && !Array.isArray(reply) && "result" in (reply as object))
      result = (reply as { result: unknown }).result;
    else if (reply && typeof reply === "object" && "error" in (reply as object))
      result = reply; // a refusal of the envelope itself (empty id)
    if (isSnapshotRef(result)) {
      if (leaveAnswer) return { unread: result, method };
      result = await this.fetchSnapshot(result);
    }
    const error = errorOf(result, method);
    if (error) throw error;
    return leaveAnswer ? { value: result } : result;
  }

  private takePendingReport(data: unknown): void {
    if (!data || typeof data !== "object") return;
    const d = data as Record<string, unknown>;
    this.lastReport = {
      running: Array.isArray(d.running) ? (d.running as PendingReport["running"]) : [],
      queued: Array.isArray(d.queued) ? (d.queued as PendingReport["queued"]) : [],
      held: Array.isArray(d.held) ? (d.held as string[]) : [],
    };
    this.lastReportAt = performance.now();
    this.notifyBusy();
    window.setTimeout(() => this.notifyBusy(), pendingReportLifetimeMs + 50);
  }

  private reportActive(now: number): boolean {
    if (!this.lastReport || now - this.lastReportAt > pendingReportLifetimeMs) return false;
    const r = this.lastReport;
    // Only the page's own requests count: a reload leaves older ids behind.
    const mine = (id: unknown) => typeof id === "string" && id.startsWith(this.idPrefix) && this.inFlight.has(id);
    return r.running.some((x) => mine(x.id)) || r.held.some(mine) || r.queued.some((q) => (q.ids || []).some(mine));
  }

  private scheduleBusyCheck(): void {
    if (this.busyTimer !== undefined) return;
    this.busyTimer = window.setTimeout(() => {
      this.busyTimer = undefined;
      this.notifyBusy();
      if (this.inFlight.size > 0) this.scheduleBusyCheck();
    }, busyAfterMs / 2);
  }

  private tellCall(method: string, phase: "start" | "end", ok: boolean, params: Record<string, unknown>): void {
    for (const l of this.callListeners) {
      try {
        l(method, phase, ok, params);
      } catch {
        // An observer's fault never fails the call.
      }
    }
  }

  private notifyBusy(): void {
    for (const l of this.busyListeners) l();
  }
}
