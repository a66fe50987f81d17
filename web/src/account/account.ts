// The account: sign-in through the system browser (the engine runs the
// loopback redirect and hands back the code and its verifier), the code
// exchanged at the identity service's token endpoint, the name and email read
// from the identity token, and the result kept by the engine. Tokens are
// refreshed before they expire; signing out clears what the engine keeps.
import { describeError, type BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";

export interface AccountState {
  signedIn: boolean;
  userId: string;
  email: string;
  displayName: string;
  refreshToken: string;
  idToken: string;
  tokenExpiresAt: number;
  lastSignOutReason: string;
}

export const signedOut: AccountState = { signedIn: false, userId: "", email: "", displayName: "", refreshToken: "", idToken: "", tokenExpiresAt: 0, lastSignOutReason: "" };

// Refresh this long before the identity token runs out.
const refreshLeadMs = 5 * 60 * 1000;
const refreshRetryMs = 60 * 1000;

// The claims of an identity token (its middle part); null when it is not one.
export function readIdToken(token: string): Record<string, unknown> | null {
  const parts = token.split(".");
  if (parts.length !== 3 || !parts[1]) return null;
  try {
    const b64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    const bytes = Uint8Array.from(atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    return claims && typeof claims === "object" && !Array.isArray(claims) ? claims : null;
  } catch {
    return null;
  }
}

export function signInErrorText(error: string): string {
  if (error === "OAuth cancelled") return "Sign-in was cancelled.";
  if (error === "OAuth timed out") return "Sign-in timed out: the browser did not come back to Tarnvelle Pro within ten minutes.";
  return `Sign-in failed: ${error.replace(/\.$/, "")}.`;
}

function readStored(v: unknown): AccountState {
  if (!v || typeof v !== "object") return { ...signedOut };
  const o = v as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  if (o.authenticated !== true) return { ...signedOut, lastSignOutReason: text(o.lastSignOutReason) };
  const expires = Number(o.tokenExpiresAt);
  return { signedIn: true, userId: text(o.userId), email: text(o.email), displayName: text(o.displayName), refreshToken: text(o.refreshToken), idToken: text(o.idToken), tokenExpiresAt: Number.isFinite(expires) ? expires : 0, lastSignOutReason: "" };
}

interface TokenAnswer {
  idToken: string;
  refreshToken: string;
  expiresInSec: number;
}

class TokenRefused extends Error {
  constructor(readonly status: number, message: string) {
    super(message);
  }
}

async function postToken(endpoint: string, form: Record<string, string>): Promise<TokenAnswer> {
  let response: Response;
  try {
    response = await fetch(endpoint, { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: new URLSearchParams(form).toString() });
  } catch {
    throw new Error("the account service could not be reached");
  }
  let body: Record<string, unknown> = {};
  try {
    body = (await response.json()) as Record<string, unknown>;
  } catch {
    // Judged by its status below.
  }
  if (!response.ok) {
    const reason = typeof body.error_description === "string" ? body.error_description : typeof body.error === "string" ? body.error : `status ${response.status}`;
    throw new TokenRefused(response.status, `the account service refused the sign-in (${reason})`);
  }
  if (typeof body.id_token !== "string" || !readIdToken(body.id_token)) throw new Error("the account service's answer held no identity");
  const expires = Number(body.expires_in);
  return { idToken: body.id_token, refreshToken: typeof body.refresh_token === "string" ? body.refresh_token : "", expiresInSec: Number.isFinite(expires) && expires > 0 ? expires : 3600 };
}

export class Account {
  private state: AccountState = { ...signedOut };
  private attempt = false;
  private refreshTimer: number | undefined;
  private readonly listeners = new Set<(s: AccountState) => void>();

  constructor(
    private readonly bridge: BridgeClient,
    private readonly store: Store,
    private readonly settings: () => { oauthClientId: string; tokenEndpoint: string },
  ) {
    bridge.on("authCallback", (d) => void this.onCallback(d));
  }

  get current(): AccountState {
    return this.state;
  }

  onChange(listener: (s: AccountState) => void): void {
    this.listeners.add(listener);
    listener(this.state);
  }

  async load(): Promise<void> {
    const v = await this.bridge.call("auth.getStoredState").catch(() => null);
    this.set(readStored(v));
  }

  async signIn(): Promise<void> {
    const { oauthClientId, tokenEndpoint } = this.settings();
    if (!oauthClientId || !tokenEndpoint) {
      this.store.notify("warning", "Sign-in is not set up on this computer.");
      return;
    }
    if (this.attempt) return;
    this.attempt = true;
    this.emit();
    try {
      await this.bridge.call("auth.startGoogleOAuth", { clientId: oauthClientId });
      this.store.notify("info", "Continue in your browser to sign in.");
    } catch (e) {
      this.attempt = false;
      this.emit();
      this.store.notify("error", "Sign-in could not start: " + describeError(e));
    }
  }

  get signingIn(): boolean {
    return this.attempt;
  }

  async signOut(reason = ""): Promise<void> {
    const email = this.state.email;
    window.clearTimeout(this.refreshTimer);
    try {
      // The engine answers {success: false} without a reason when the stored
      // sign-in could not be removed: it would sign the user in again at the
      // next start, so the page does not say signed out.
      const r = await this.bridge.call<{ success?: unknown }>("auth.clearState", { reason, email });
      if (!r || r.success !== true) throw new Error("the sign-in kept on this computer could not be removed.");
    } catch (e) {
      this.store.notify("error", "Signing out: " + describeError(e));
      return;
    }
    this.set({ ...signedOut, lastSignOutReason: reason });
  }

  private async onCallback(d: unknown): Promise<void> {
    // Only the attempt this page started is answered; anything else is ignored.
    if (!this.attempt || !d || typeof d !== "object") return;
    const o = d as Record<string, unknown>;
    if (typeof o.error === "string" && o.error) {
      this.attempt = false;
      this.emit();
      this.store.notify("warning", signInErrorText(o.error));
      return;
    }
    if (typeof o.code !== "string" || !o.code || typeof o.codeVerifier !== "string" || typeof o.redirectUri !== "string") return;
    const { oauthClientId, tokenEndpoint } = this.settings();
    try {
      const t = await postToken(tokenEndpoint, { grant_type: "authorization_code", code: o.code, code_verifier: o.codeVerifier, redirect_uri: o.redirectUri, client_id: oauthClientId });
      await this.keep(t, "");
      this.store.notify("info", `Signed in as ${this.state.displayName || this.state.email}.`);
    } catch (e) {
      this.store.notify("error", signInErrorText(describeError(e)));
    } finally {
      this.attempt = false;
      this.emit();
    }
  }

  // Saves the tokens with the engine; only a saved sign-in counts as signed in.
  private async keep(t: TokenAnswer, previousRefresh: string): Promise<void> {
    const claims = readIdToken(t.idToken) ?? {};
    const next: AccountState = {
      signedIn: true,
      userId: typeof claims.sub === "string" ? claims.sub : "",
      email: typeof claims.email === "string" ? claims.email : "",
      displayName: typeof claims.name === "string" ? claims.name : typeof claims.email === "string" ? claims.email : "",
      refreshToken: t.refreshToken || previousRefresh,
      idToken: t.idToken,
      tokenExpiresAt: Date.now() + t.expiresInSec * 1000,
      lastSignOutReason: "",
    };
    const saved = await this.bridge.call<{ success?: unknown }>("auth.saveState", {
      userId: next.userId,
      email: next.email,
      displayName: next.displayName,
      refreshToken: next.refreshToken,
      idToken: next.idToken,
      tokenExpiresAt: next.tokenExpiresAt,
      canChangePassword: false,
    });
    if (!saved || saved.success !== true) throw new Error("the sign-in could not be kept on this computer");
    this.set(next);
  }

  private async refresh(): Promise<void> {
    const { oauthClientId, tokenEndpoint } = this.settings();
    const s = this.state;
    if (!s.signedIn || !s.refreshToken || !tokenEndpoint) return;
    try {
      const t = await postToken(tokenEndpoint, { grant_type: "refresh_token", refresh_token: s.refreshToken, client_id: oauthClientId });
      await this.keep(t, s.refreshToken);
    } catch (e) {
      if (e instanceof TokenRefused && (e.status === 400 || e.status === 401)) {
        this.store.notify("warning", "Your sign-in has expired. Please sign in again.");
        await this.signOut("Session expired");
      } else {
        window.clearTimeout(this.refreshTimer);
        this.refreshTimer = window.setTimeout(() => void this.refresh(), refreshRetryMs);
      }
    }
  }

  private set(next: AccountState): void {
    this.state = next;
    window.clearTimeout(this.refreshTimer);
    if (next.signedIn && next.refreshToken) {
      const expiresAt = next.tokenExpiresAt < 1e12 ? next.tokenExpiresAt * 1000 : next.tokenExpiresAt;
      // Timers cap at about 24 days; a later expiry is looked at again then.
      const wait = Math.min(2 ** 31 - 1, Math.max(0, expiresAt - refreshLeadMs - Date.now()));
      this.refreshTimer = window.setTimeout(() => void this.refresh(), wait);
    }
    this.emit();
  }

  private emit(): void {
    for (const l of this.listeners) l(this.state);
  }
}
