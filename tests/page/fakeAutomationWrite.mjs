// The fake engine for writing automation: a transport whose play head moves
// with the clock while it plays (the engine reports it every 16 ms; this one
// every few frames), plug-in pages whose "inserts.automationRequest" reaches
// the main page as "insertAutomationRequest", native-editor gestures pushed
// by the test, and a record of the write calls: how many were in flight at
// once and how large each request was.
import { InsertsFakeEngine } from "./fakeInserts.mjs";

const ticksPerBeat = 960;

export class AutomationWriteFakeEngine extends InsertsFakeEngine {
  constructor() {
    super();
    this.writeCalls = []; // {method, bytes, params}
    this.inFlightWrites = 0;
    this.mostWritesAtOnce = 0;
    // Milliseconds each "automation.setLaneDuringWrite" takes, as a busy engine would.
    this.duringWriteDelayMs = 25;
    this.ticker = null;
  }

  async handle(text, ...rest) {
    let method = "";
    try {
      method = JSON.parse(text).method;
    } catch {
      // The base class answers unreadable text.
    }
    const during = method === "automation.setLaneDuringWrite";
    if (method === "automation.setLane" || during || method === "bridge.dispatchResource")
      this.writeCalls.push({ method, bytes: Buffer.byteLength(text) });
    if (!during) return super.handle(text, ...rest);
    this.inFlightWrites++;
    this.mostWritesAtOnce = Math.max(this.mostWritesAtOnce, this.inFlightWrites);
    try {
      await new Promise((r) => setTimeout(r, this.duringWriteDelayMs));
      return await super.handle(text, ...rest);
    } finally {
      this.inFlightWrites--;
    }
  }

  async dispatch(method, p) {
    // Where the play head stood (as last pushed) when the stop came in.
    if (method === "transport.stop") this.stoppedAtTicks = this.transport.ticks;
    const reply = await super.dispatch(method, p);
    if (method === "transport.play") this.startTicking();
    return reply;
  }

  // While playing the play head advances with real time and is pushed.
  startTicking(everyMs = 50) {
    if (this.ticker) return;
    let last = Date.now();
    this.ticker = setInterval(() => {
      const now = Date.now();
      const t = this.transport;
      if (t.playing) {
        t.ticks += ((now - last) / 60000) * t.tempo * ticksPerBeat;
        void this.pushTransport();
      }
      last = now;
    }, everyMs);
  }

  stopTicking() {
    clearInterval(this.ticker);
    this.ticker = null;
  }

  // A gesture on a native editor, as the engine's relay pushes it.
  async nativeGesture(insertId, kind, parameterId, value, previousValue) {
    const data = { insertId, kind, parameterId, value };
    if (previousValue !== undefined) data.previousValue = previousValue;
    await this.push("insertAutomationRequest", data);
  }

  lanesOf(trackId) {
    return JSON.parse(JSON.stringify(this.find(trackId)?.automationLanes ?? []));
  }
}
