// Breadcrumbs and performance profiles of what the user does, taken from the
// calls the page makes: opening, saving, importing, recording, bouncing and
// adding inserts leave a breadcrumb (the action and the method, never a file's
// contents or a path), and opening, saving, importing and bouncing are timed
// as profiles with the calls inside them as phases. Breadcrumbs are limited to
// a few per second; the surplus is counted in the next one.
import type { BridgeClient } from "../bridge/client";

const breadcrumbsPerSecond = 4;

// The user action a call starts, if it starts one.
export function actionOf(method: string): string | null {
  if (method === "session.prepareReplacement") return "open";
  if (method === "session.setProjectPath") return "save";
  if (method === "clips.import") return "import";
  if (method === "recording.start") return "record";
  if (method === "bounce.mix" || method === "bounce.tracks" || method === "bounce.trackRegion") return "bounce";
  if (method === "inserts.create") return "insert";
  return null;
}

const profileTypes: Record<string, string> = { open: "session_open", save: "session_save", import: "media_import", bounce: "bounce" };
// An opening ends when the page enters the editing screen, a save when its
// document is written, the others with the call that began them; the calls
// named as failing end their profile when they fail.
const endingMethods: Record<string, Set<string>> = { open: new Set(["app.enterDaw"]), save: new Set(["fs.writeFileAtomic", "fs.commitAtomicWrite"]) };
const failingMethods: Record<string, Set<string>> = { open: new Set(["session.hydrate"]), save: new Set(["session.setProjectPath", "fs.writeFileAtomic", "fs.commitAtomicWrite"]) };
// A profile whose end never came (a save that stopped half-way) is closed after this.
const profileLimitMs = 120000;
const maxPhaseMessages = 200;

export class ActivityTrail {
  private windowStart = 0;
  private sentInWindow = 0;
  private dropped = 0;
  private profile: { action: string; startMethod: string; phases: Map<string, number>; startedAt: number; messages: number } | null = null;

  constructor(private readonly bridge: BridgeClient, private readonly now: () => number = () => performance.now()) {
    bridge.onCall((method, phase, ok) => this.onCall(method, phase, ok));
  }

  private quiet(method: string, params: Record<string, unknown>): void {
    this.bridge.call(method, params).catch(() => undefined);
  }

  breadcrumb(action: string, details: Record<string, unknown>): void {
    const t = this.now();
    if (t - this.windowStart >= 1000) {
      this.windowStart = t;
      this.sentInWindow = 0;
    }
    if (this.sentInWindow >= breadcrumbsPerSecond) {
      this.dropped++;
      return;
    }
    this.sentInWindow++;
    const extra = this.dropped ? { droppedBefore: this.dropped } : {};
    this.dropped = 0;
    this.quiet("diagnostics.breadcrumb", { action, details: { ...details, ...extra } });
  }

  private endProfile(outcome: string, detail: string): void {
    this.profile = null;
    this.quiet("diagnostics.profileEnd", { outcome, detail });
  }

  private onCall(method: string, phase: "start" | "end", ok: boolean): void {
    if (method.startsWith("diagnostics.")) return;
    if (this.profile && this.now() - this.profile.startedAt > profileLimitMs) this.endProfile("timeout", this.profile.startMethod);
    const p = this.profile;
    if (phase === "start") {
      const action = actionOf(method);
      // What an opening does (setting the project path, importing its clips,
      // restoring inserts) belongs to the opening, not to the user.
      const nested = !!p && (p.action === "open" || p.action === action);
      if (action && !nested) {
        this.breadcrumb(action, { method });
        if (!p && profileTypes[action]) {
          this.profile = { action, startMethod: method, phases: new Map(), startedAt: this.now(), messages: 0 };
          this.quiet("diagnostics.profileBegin", { profileType: profileTypes[action], context: { method } });
        }
      }
      // A method called many times inside one profile is one phase while any of its calls runs.
      const q = this.profile;
      if (q) {
        const open = q.phases.get(method) ?? 0;
        q.phases.set(method, open + 1);
        if (open === 0 && q.messages++ < maxPhaseMessages) this.quiet("diagnostics.profilePhase", { phase: method, state: "begin" });
      }
      return;
    }
    if (!p) return;
    const open = p.phases.get(method) ?? 0;
    if (open > 0) {
      p.phases.set(method, open - 1);
      if (open === 1 && p.messages++ < maxPhaseMessages) this.quiet("diagnostics.profilePhase", { phase: method, state: "end", details: { ok } });
    }
    const ends = endingMethods[p.action];
    const failed = !ok && (method === p.startMethod || !!failingMethods[p.action]?.has(method));
    if (failed) this.endProfile("failed", method);
    else if (ends ? ends.has(method) : method === p.startMethod) this.endProfile(ok ? "completed" : "failed", method);
  }
}
