// The lowest layer of the page's link to the engine, loaded as a classic
// script before anything else so that pushes arriving early are not lost.
//
// Calls: the page emits "__juce__invoke" {name, params, resultId} through
// window.__JUCE__.backend and the engine answers with "__juce__complete"
// {promiseId, result}. Pushes: the engine runs window.__tarnvelle_push__({event, data}).
//
// window.tarnvelle is the small surface other layers (and test harnesses) use.

interface JuceBackend {
  emitEvent(id: string, payload: unknown): void;
  addEventListener(id: string, fn: (payload: any) => void): unknown;
}

type PushListener = (data: unknown, event: string) => void;

interface PendingEntry {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

const maxRememberedEvents = 4096;

function backend(): JuceBackend | undefined {
  const w = window as unknown as { __JUCE__?: { backend?: JuceBackend } };
  return w.__JUCE__?.backend;
}

const pending = new Map<number, PendingEntry>();
const pushListeners = new Map<string, PushListener[]>();
const receivedEvents: string[] = [];
let nextPromiseId = 1;
let nextRequestId = 1;
let completionHooked = false;

function hookCompletions(): boolean {
  if (completionHooked) return true;
  const b = backend();
  if (!b) return false;
  b.addEventListener("__juce__complete", (message: { promiseId?: number; result?: unknown }) => {
    if (!message || typeof message.promiseId !== "number") return;
    const entry = pending.get(message.promiseId);
    if (!entry) return;
    pending.delete(message.promiseId);
    entry.resolve(message.result);
  });
  completionHooked = true;
  return true;
}

function getNativeFunction(name: string): (...params: unknown[]) => Promise<unknown> {
  return (...params: unknown[]) =>
    new Promise((resolve, reject) => {
      if (!hookCompletions()) {
        reject(new Error("The native bridge is not available."));
        return;
      }
      const promiseId = nextPromiseId++;
      pending.set(promiseId, { resolve, reject });
      try {
        backend()!.emitEvent("__juce__invoke", { name, params, resultId: promiseId });
      } catch (e) {
        pending.delete(promiseId);
        reject(e);
      }
    });
}

const nativeBridge = getNativeFunction("tarnvelleBridge");

// Sends {method, id, params}; resolves with the reply parsed as JSON when it is JSON.
function call(method: string, params?: unknown): Promise<unknown> {
  const id = "req-" + nextRequestId++;
  const text = JSON.stringify({ method, id, params: params ?? {} });
  return nativeBridge(text).then((reply) => {
    if (typeof reply !== "string") return reply;
    try {
      return JSON.parse(reply);
    } catch {
      return reply;
    }
  });
}

function on(event: string, listener: PushListener): () => void {
  const list = pushListeners.get(event) ?? [];
  list.push(listener);
  pushListeners.set(event, list);
  return () => {
    const current = pushListeners.get(event);
    if (!current) return;
    const i = current.indexOf(listener);
    if (i >= 0) current.splice(i, 1);
  };
}

function deliver(message: unknown): void {
  if (!message || typeof message !== "object") return;
  const { event, data } = message as { event?: unknown; data?: unknown };
  if (typeof event !== "string") return;
  receivedEvents.push(event);
  if (receivedEvents.length > maxRememberedEvents) receivedEvents.splice(0, receivedEvents.length - maxRememberedEvents);
  const listeners = [...(pushListeners.get(event) ?? []), ...(pushListeners.get("*") ?? [])];
  for (const listener of listeners) {
    try {
      listener(data, event);
    } catch (e) {
      // One faulty listener must not keep the others from the event.
      console.warn("push listener failed for", event, e);
    }
  }
}

const w = window as unknown as Record<string, unknown>;
w.__tarnvelle_push__ = deliver;
w.tarnvelle = {
  getNativeFunction,
  callRaw: nativeBridge,
  call,
  on,
  receivedEvents,
  pendingCalls: () => pending.size,
  isAvailable: () => !!backend(),
};
