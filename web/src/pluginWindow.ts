// The page of every secondary window. It reads which surface it shows from
// its address, reports ready to the engine and shows a slim title strip;
// the surfaces themselves grow in later versions.
import "./styles.css";
import { BridgeClient, describeError, type Transport } from "./bridge/client";
import { h } from "./ui/dom";
import { mountBuiltinSurface } from "./plugins/surfaces/builtinSurface";
import { mountExternalChrome } from "./plugins/surfaces/externalChrome";
import type { SurfaceContext } from "./plugins/surfaces/windowFrame";

// Surfaces with a page of their own that report ready themselves, once drawn.
const selfReadySurfaces: Record<string, (ctx: SurfaceContext) => Promise<void>> = {
  "builtin-plugin": mountBuiltinSurface,
  "external-plugin-chrome": mountExternalChrome,
};

// Surfaces with a page of their own, mounted once the window reported ready;
// the others show the title strip only.
type SurfaceMount = (ctx: { bridge: BridgeClient; root: HTMLElement; status: HTMLElement; query: URLSearchParams }) => Promise<void>;
const surfaces: Record<string, () => Promise<SurfaceMount>> = {
  "midi-editor": () => import("./midiEditor/editorPage").then((m) => m.mountMidiEditor),
  "midi-tool": () => import("./midiEditor/toolPage").then((m) => m.mountMidiTool),
  automation: () => import("./automation/window/automationWindowPage").then((m) => m.mountAutomationWindow),
};

const readyMethods: Record<string, string> = {
  "external-plugin-chrome": "pluginWindow.ready",
  "builtin-plugin": "pluginWindow.ready",
  "midi-editor": "midiEditorWindow.ready",
  "midi-tool": "midiToolWindow.ready",
  automation: "automationWindowPage.ready",
};

const titles: Record<string, string> = {
  "builtin-plugin": "Plug-in",
  "midi-editor": "MIDI Editor",
  "midi-tool": "MIDI Tool",
  automation: "Automation",
  prewarm: "",
};

// A MIDI tool's window says which tool it is.
const midiToolTitles: Record<string, string> = {
  eventOperations: "Event Operations",
  eventList: "MIDI Event List",
  notationTrackSettings: "Notation Display Track Settings",
};

function boot(): void {
  const query = new URLSearchParams(location.search);
  const surface = query.get("tarnvelleSurface") ?? "";
  const root = document.getElementById("window") ?? document.body;
  const status = h("span", { class: "floating-status", id: "floating-status" }, "");
  // The strip takes the place of the one the page file drew before any script
  // ran; a native editor's chrome is a strip of its own, naming plug-in and
  // track, and the only one its window shows.
  const placeholder = document.getElementById("window-placeholder");
  if (surface === "external-plugin-chrome") placeholder?.remove();
  else {
    const title = (surface === "midi-tool" ? midiToolTitles[query.get("tool") ?? ""] : undefined) ?? titles[surface] ?? surface;
    const surfaceLabel = h("span", { id: "surface", class: "floating-title" }, title);
    const strip = h("header", { class: "floating-strip", "data-surface": surface }, surfaceLabel, h("span", { class: "spacer" }), status);
    if (placeholder) placeholder.replaceWith(strip);
    else root.append(strip);
  }
  document.body.dataset.surface = surface;

  const link = (window as unknown as { tarnvelle?: Transport }).tarnvelle;
  const method = readyMethods[surface];
  // The hidden prewarm view has no bridge of its own; it only warms the page.
  if (!method || !link || !link.isAvailable()) {
    document.body.dataset.ready = "true";
    return;
  }
  const bridge = new BridgeClient(link);
  const selfReady = selfReadySurfaces[surface];
  if (selfReady) {
    selfReady({ root, bridge, insertId: query.get("insertId") ?? "", status }).then(
      () => (document.body.dataset.ready = "true"),
      (e) => {
        status.textContent = describeError(e);
        document.body.dataset.ready = "true";
      },
    );
    return;
  }
  const params: Record<string, unknown> = {};
  const trackId = query.get("trackId");
  if (trackId) params.trackId = trackId;
  bridge.call(method, params).then(
    async () => {
      const mount = surfaces[surface];
      if (mount) await (await mount())({ bridge, root, status, query }).catch((e) => (status.textContent = describeError(e)));
      document.body.dataset.ready = "true";
    },
    (e) => {
      status.textContent = describeError(e);
      document.body.dataset.ready = "true";
    },
  );
}

boot();
