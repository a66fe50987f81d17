// Where the outside services live: the identity token endpoint and client
// id for sign-in, the report intake, the support-case storage and the audio
// generation service. All are page settings, empty until configured; a
// feature whose address is empty says so instead of calling anything.
export interface ServiceSettings {
  oauthClientId: string;
  tokenEndpoint: string;
  reportIntake: string;
  supportStorage: string;
  generationService: string;
}

export const serviceSettingsKey = "tarnvelle.services.v1";

const empty: ServiceSettings = { oauthClientId: "", tokenEndpoint: "", reportIntake: "", supportStorage: "", generationService: "" };

// Addresses must be http or https; anything else counts as not set.
function address(v: unknown): string {
  if (typeof v !== "string" || !v) return "";
  try {
    const u = new URL(v);
    return u.protocol === "https:" || u.protocol === "http:" ? v : "";
  } catch {
    return "";
  }
}

export function readServiceSettings(): ServiceSettings {
  try {
    const o = JSON.parse(localStorage.getItem(serviceSettingsKey) ?? "{}") as Record<string, unknown>;
    if (!o || typeof o !== "object") return { ...empty };
    return {
      oauthClientId: typeof o.oauthClientId === "string" ? o.oauthClientId : "",
      tokenEndpoint: address(o.tokenEndpoint),
      reportIntake: address(o.reportIntake),
      supportStorage: address(o.supportStorage),
      generationService: address(o.generationService),
    };
  } catch {
    return { ...empty };
  }
}
