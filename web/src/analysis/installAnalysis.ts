// Bounces, measurements and analysis on the main page: the bounce dialog
// (File menu, Ctrl+B), the analysis drawer (loudness, spectrum, mastering),
// the region tools of the context menu and "Play selection once".
import "./analysis.css";
import type { BridgeClient } from "../bridge/client";
import type { Session } from "../session/session";
import type { Store } from "../state/store";
import type { RegionTools } from "../timelineEditing";
import type { Timeline } from "../ui/timeline";
import { h, isTyping } from "../ui/dom";
import { shortcutHandler } from "../shell/shortcuts";
import { menuEntryContent } from "../shell/titleMenu";
import { BounceDialog } from "../bounce/bounceDialog";
import { RenderSaver } from "../bounce/renderSaver";
import { wavPeaks } from "../bounce/wavPeaks";
import { createAudition } from "./audition";
import { LoudnessPanel } from "./loudnessPanel";
import { MasteringPanel } from "./masteringPanel";
import { RegionAnalysis } from "./regionAnalysis";
import { SpectrumPanel } from "./spectrumPanel";

type Tab = "loudness" | "spectrum" | "mastering";

export function installAnalysis(deps: { bridge: BridgeClient; store: Store; timeline: Timeline; regionTools: RegionTools; app: HTMLElement; log: (line: string) => void; session?: Session }): { bounce: BounceDialog } {
  const { bridge, store, timeline, regionTools, app, log } = deps;
  const saver = new RenderSaver(bridge);
  const bounce = new BounceDialog(bridge, store, saver);
  // The choices of a bounce belong to its session: another one starts from the mix.
  deps.session?.openedListeners.push(() => bounce.resetChoices());
  const loudness = new LoudnessPanel(bridge, store, timeline);
  const spectrum = new SpectrumPanel(bridge, store);
  const mastering = new MasteringPanel(bridge, store);
  const regionAnalysis = new RegionAnalysis(bridge, store, regionTools, timeline, saver);
  const audition = createAudition(bridge, store, log);

  // ---------------------------------------------------------------- drawer
  const panels: Record<Tab, HTMLElement> = { loudness: loudness.el, spectrum: spectrum.el, mastering: mastering.el };
  const tabs = h("div", { class: "tabs analysis-tabs", role: "tablist" });
  const body = h("div", { class: "analysis-body" }, ...Object.values(panels));
  const drawer = h("section", { class: "analysis-drawer", hidden: true, "data-testid": "analysis-drawer", "aria-label": "Analysis" },
    h("header", {}, tabs, h("button", { class: "btn", type: "button", "data-testid": "analysis-close", onclick: () => (drawer.hidden = true) }, "Close")), body);
  const show = (tab: Tab) => {
    drawer.hidden = false;
    for (const [k, el] of Object.entries(panels)) el.hidden = k !== tab;
    for (const b of tabs.querySelectorAll<HTMLElement>("button")) b.classList.toggle("active", b.dataset.tab === tab);
    if (tab === "loudness") loudness.requestDraw();
  };
  for (const [tab, label] of [["loudness", "Loudness"], ["spectrum", "Spectrum"], ["mastering", "Mastering"]] as [Tab, string][])
    tabs.append(h("button", { class: "tab", type: "button", role: "tab", "data-tab": tab, "data-testid": "analysis-tab-" + tab, onclick: () => show(tab) }, label));
  const opener = h("button", { class: "title-action", type: "button", "data-testid": "analysis-open", title: "Loudness, spectrum and mastering analysis", onclick: () => {
    if (drawer.hidden) show("loudness");
    else drawer.hidden = true;
  } }, "Analysis");
  document.querySelector('[data-testid="file-menu"]')?.parentElement?.after(opener);
  const status = app.querySelector(".statusbar");
  status ? app.insertBefore(drawer, status) : app.append(drawer);
  app.append(bounce.el);
  bounce.sessionEndTicks = () => regionTools.regions.all().reduce((end, r) => Math.max(end, r.endTicks), 0);
  bounce.onAnalyse = (path, sha256) => {
    show("mastering");
    void mastering.analyse(path, sha256);
  };

  // ---------------------------------------------------------------- menu, keys, transport
  const fileMenu = document.querySelector<HTMLElement>('[data-testid="file-menu-panel"]');
  fileMenu?.append(h("button", { type: "button", role: "menuitem", "data-testid": "bounce-open", title: "Bounce the mix, stems or a track to WAV", "aria-keyshortcuts": "Control+B", onclick: () => {
    fileMenu.hidden = true;
    bounce.open();
  } }, ...menuEntryContent("Bounce…", "bounce")));
  const keys = shortcutHandler("global", {
    // Ctrl+B opens the dialog, and closes it again (a bounce under way keeps it).
    bounce: () => (bounce.isOpen() ? bounce.close() : bounce.open()),
  });
  document.addEventListener("keydown", (e) => {
    if (isTyping(e.target)) return;
    const s = store.get();
    if (s.quitAsked || s.confirmNewSession || s.shutdown || s.hydration) return;
    keys(e);
  });
  const transportGroups = document.querySelectorAll(".transport > .transport-group");
  transportGroups[transportGroups.length - 1]?.after(audition.el);

  // For tests and diagnostics.
  (window as unknown as Record<string, unknown>).__tarnvelleAnalysis = {
    beatTicks: (regionId: string) => {
      const r = regionTools.regions.get(regionId);
      return r ? regionAnalysis.beatTicks(r) : [];
    },
    loudness,
    spectrum,
    regionAnalysis,
    bounce,
    saver,
    wavPeaks,
  };
  return { bounce };
}
