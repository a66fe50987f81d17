// The fake engine with the account, update, diagnostics, live-stream and
// preview replies in the engine's shapes, and the outside services (token
// endpoint, report intake, support storage, generation service) as routes of
// the page's own origin, so no network is involved.
import { RegionsFakeEngine, makePeaks } from "./fakeRegions.mjs";

// A queued report as the engine lists it: the tests give the parts they look
// at, the rest is what every report carries.
function fullReport(r) {
  if (!r || typeof r !== "object") return r;
  return { schemaVersion: 3, reportId: "", incidentType: "frontend_diagnostic", occurredAt: "2026-01-01T00:00:00.000Z", appVersion: "1.1.3", operatingSystem: "Linux", cpuVendor: "", cpuModel: "", logicalCpuCount: 8, previousRunId: "", lastAction: "", lastActionDetails: null, nativeStack: "", details: {}, diagnosticLogTail: "", sessionLogTail: "", nativeTraceTail: "", appState: "", recentEvents: [], runDurationSeconds: 0, ...r };
}

export class ServicesFakeEngine extends RegionsFakeEngine {
  constructor() {
    super();
    this.stored = { authenticated: false };
    this.update = { status: "idle", currentVersion: "1.1.3", availableVersion: "", releaseNotes: "", error: "", progress: 0, installOnNextLaunch: false };
    this.fullNotes = "";
    this.queued = [];
    this.acknowledged = [];
    this.uploadFailures = [];
    this.enqueued = [];
    this.uploads = [];
    this.discarded = [];
    this.streams = 0;
    this.caseAnswer = null;
    this.downloads = [];
    this.downloadAnswer = null;
  }

  async dispatch(method, p) {
    switch (method) {
      case "auth.getStoredState":
        return this.stored;
      case "auth.startGoogleOAuth":
        return { started: true };
      case "auth.saveState": {
        // The engine keeps these keys and no others.
        const kept = ["userId", "email", "displayName", "refreshToken", "idToken", "tokenExpiresAt", "canChangePassword"];
        this.stored = { authenticated: true, userId: "", email: "", displayName: "", refreshToken: "", idToken: "", tokenExpiresAt: 0, ...Object.fromEntries(kept.filter((k) => k in p).map((k) => [k, p[k]])) };
        return { success: true };
      }
      case "auth.clearState":
        this.stored = { authenticated: false, lastSignOutReason: { code: String(p.reason ?? ""), at: Date.now(), email: String(p.email ?? "") } };
        return { success: true };
      case "openExternalUrl":
        return null;
      case "update.getState":
        return { ...this.update, releaseNotes: this.fullNotes || this.update.releaseNotes };
      case "update.check":
      case "update.updateNow":
      case "update.updateOnNextLaunch":
      case "update.dismiss":
      case "update.copyDebugData":
        return true;
      case "diagnostics.getQueuedReports":
        return this.snapshot(this.queued.map(fullReport));
      case "diagnostics.getQueuedReport":
        return this.snapshot(fullReport(this.queued.find((r) => r && r.reportId === p.reportId) ?? null));
      case "diagnostics.acknowledgeQueuedReport": {
        const before = this.queued.length;
        this.queued = this.queued.filter((r) => r?.reportId !== p.reportId);
        this.acknowledged.push(p.reportId);
        return this.queued.length < before;
      }
      case "diagnostics.reportUploadFailed":
        this.uploadFailures.push(p);
        return { found: true, quarantined: p.kind !== "server_error", countedFailures: 1, reason: String(p.kind ?? "") };
      case "diagnostics.enqueueReport":
        this.enqueued.push(p);
        return this.snapshot(true);
      case "diagnostics.breadcrumb":
      case "diagnostics.profileBegin":
      case "diagnostics.profilePhase":
      case "diagnostics.profileContext":
      case "diagnostics.profileEnd":
        return true;
      case "diagnostics.prepareCaseUpload":
        return this.caseAnswer ?? { status: "ready", tvsPath: "/cfg/Diagnostics/case-uploads/case.tvs.gz", breadcrumbsPath: "/cfg/Diagnostics/case-uploads/breadcrumbs.json", tvsBytes: 100, breadcrumbsBytes: 20 };
      case "diagnostics.discardCaseUpload":
        this.discarded.push(...p.paths);
        return p.paths.length;
      case "fs.uploadFile":
        this.uploads.push(p);
        return { success: true, size: 10, statusCode: 200 };
      case "fs.downloadFile": {
        this.downloads.push(p);
        if (this.downloadAnswer) return this.downloadAnswer;
        this.audioFiles.set(p.destPath, { durationSec: 2, sampleRate: 48000, channels: 1, peaks: makePeaks({ durationMs: 2000, shape: () => [-0.5, 0.5] }) });
        return { success: true, path: p.destPath, size: 1000, statusCode: 200 };
      }
      case "liveStream.open": {
        const url = String(p.url ?? p.pcmUrl ?? "");
        if (!/^https:\/\//i.test(url) && !/^http:\/\/(127\.0\.0\.1|localhost)([:/]|$)/i.test(url)) return { error: "Live streams must use https." };
        this.streams++;
        return { streamId: `ls-${this.streams}` };
      }
      case "liveStream.play":
        setTimeout(() => this.push("previewState", { playing: true, currentTimeSec: p.startSec ?? 0, durationSec: 0, ended: false, buffering: true }), 0);
        return { started: true };
      case "liveStream.close":
      case "preview.pause":
      case "preview.resume":
      case "preview.seek":
        return true;
    }
    return super.dispatch(method, p);
  }
}

// Every call the page made, its own background calls included.
export function allCalls(engine) {
  return [...engine.calls, ...engine.background];
}

// The outside services as routes of the page's origin; each answers from a
// function the test sets, and every request is kept.
export async function routeServices(page, origin, handlers) {
  const seen = [];
  await page.route(`${origin}/svc/**`, async (route) => {
    const req = route.request();
    const name = new URL(req.url()).pathname.replace(/^\/svc\//, "");
    const entry = { name, method: req.method(), body: req.postData() ?? "", headers: req.headers() };
    seen.push(entry);
    const handler = handlers[name.split("/")[0]];
    if (!handler) return route.fulfill({ status: 404, body: "" });
    const answer = await handler(entry);
    if (answer === "abort") return route.abort("connectionrefused");
    return route.fulfill({ status: answer.status ?? 200, contentType: answer.contentType ?? "application/json", body: typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body ?? {}) });
  });
  return seen;
}

export function serviceSettings(origin) {
  return { oauthClientId: "client-1", tokenEndpoint: `${origin}/svc/token`, reportIntake: `${origin}/svc/intake`, supportStorage: `${origin}/svc/storage`, generationService: `${origin}/svc/generate` };
}

// An identity token with the given claims (not signed: the page only reads it).
export function idToken(claims) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
  return `${part({ alg: "none" })}.${part(claims)}.sig`;
}
