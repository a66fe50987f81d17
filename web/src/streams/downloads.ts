// Audio from an address, downloaded by the engine into the session's
// "audio-files" folder under a name of our own making, ready to import.
import { describeError, type BridgeClient } from "../bridge/client";

const audioExtensions = new Set(["wav", "wave", "aif", "aiff", "flac", "mp3", "ogg"]);

export function downloadName(url: string, title: string): string {
  let ext = "wav";
  try {
    const last = new URL(url).pathname.split("/").pop() ?? "";
    const e = last.includes(".") ? last.split(".").pop()!.toLowerCase() : "";
    if (audioExtensions.has(e)) ext = e;
  } catch {
    // Not an address: the caller refuses it.
  }
  const stem = title.replace(/[^A-Za-z0-9 _-]/g, "_").trim().slice(0, 80) || "Generated audio";
  return `${stem}.${ext}`;
}

export type DownloadResult = { ok: true; path: string; name: string } | { ok: false; text: string };

export async function downloadIntoProject(bridge: BridgeClient, url: string, projectFolder: string, title: string): Promise<DownloadResult> {
  let scheme = "";
  try {
    scheme = new URL(url).protocol;
  } catch {
    // Refused below.
  }
  if (scheme !== "https:" && scheme !== "http:") return { ok: false, text: "The audio's address is not a web address." };
  if (!projectFolder) return { ok: false, text: "Save the session first: downloaded audio goes into its folder." };
  const folder = `${projectFolder}/audio-files`;
  const name = downloadName(url, title);
  try {
    const made = await bridge.call<{ success?: unknown; error?: unknown }>("fs.ensureDir", { path: folder });
    if (!made || made.success === false) return { ok: false, text: `The folder for downloads could not be made: ${String(made?.error ?? "unknown error")}.` };
    // A name no file has yet: the download replaces whatever is at its path.
    let path = `${folder}/${name}`;
    let free = false;
    for (let n = 2; n <= 100 && !free; n++) {
      const exists = await bridge.call<{ exists?: unknown }>("fs.fileExists", { path });
      free = !exists || exists.exists !== true;
      if (!free) path = `${folder}/${name.replace(/(\.[^.]+)$/, ` (${n})$1`)}`;
    }
    if (!free) return { ok: false, text: `The session's audio-files folder already holds ${name} and 98 more of its name; nothing was downloaded.` };
    // A refused download arrives as an error carrying the engine's sentence.
    const r = await bridge.call<{ path?: unknown }>("fs.downloadFile", { url, destPath: path });
    return { ok: true, path: typeof r?.path === "string" ? r.path : path, name: path.split("/").pop() ?? name };
  } catch (e) {
    const text = describeError(e);
    // The engine's own sentence for a cut-short download says it best.
    return { ok: false, text: text.startsWith("Download") ? text : "The download failed: " + text };
  }
}
