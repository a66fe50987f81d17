// Inserts on the main page: a rack in every mixer strip, the plug-in browser
// and manager, the in-page overlays the floating windows keep out of, the
// storage mirror of the plug-in windows and the keys those windows forward.
import "./plugins.css";
import { describeError, type BridgeClient } from "../bridge/client";
import type { History } from "../editing/history";
import type { Session } from "../session/session";
import type { Store } from "../state/store";
import { keysToWorkspace } from "../shell/shortcuts";
import { h } from "../ui/dom";
import { InsertDocument } from "./insertDocument";
import { followInstrumentNames, instrumentOf } from "./instrumentNames";
import { InsertRack } from "./insertRack";
import { InsertsController } from "./insertsController";
import { watchOverlays } from "./overlayReporter";
import { createPluginBrowser, PluginCatalog } from "./pluginBrowser";
import { createPluginManager } from "./pluginManager";
import { createSampleContent } from "./sampleContent";
import { mirrorLocalStorage } from "./storageMirror";

export interface PluginsHost {
  bridge: BridgeClient;
  store: Store;
  app: HTMLElement;
  session: Session;
  history?: History;
  // Marks the session as changed where the engine alone knows it changed.
  markEdited?: () => void;
}

export function installPlugins({ bridge, store, app, session, history, markEdited }: PluginsHost) {
  const inserts = new InsertsController(bridge, store);
  inserts.history = history ?? null;
  const document_ = new InsertDocument(bridge, session, inserts);
  // The user's changes to inserts change the session. The list that arrives
  // with an opened session is where the session starts, not a change.
  let shownInserts = "";
  let baselinePending = true;
  let baselineTimer: number | undefined;
  session.openedListeners.push(() => {
    baselinePending = true;
    window.clearTimeout(baselineTimer);
    baselineTimer = window.setTimeout(() => (baselinePending = false), 3000);
  });
  inserts.subscribe(() => {
    const text = JSON.stringify(document_.entries());
    if (text === shownInserts) return;
    shownInserts = text;
    if (session.isOpening()) return;
    if (baselinePending) {
      baselinePending = false;
      return;
    }
    markEdited?.();
    // The kept copy of the document is written after store changes.
    store.update({});
  });
  const catalog = new PluginCatalog(bridge);
  const browser = createPluginBrowser({ bridge, store, inserts, catalog });
  const names = followInstrumentNames({
    store,
    inserts,
    isInstrument: (type) => catalog.find(type)?.isInstrument,
    rename: (trackId, name) => void bridge.call("tracks.setName", { trackId, name }).catch((e) => store.notify("error", `Renaming the track: ${describeError(e)}`)),
    renaming: () => !session.isOpening(),
  });
  session.openedListeners.push(() => names.reseed());
  const manager = createPluginManager(bridge, store, inserts, catalog);
  app.append(browser.el, manager.el);
  const content = createSampleContent(bridge);
  manager.el.querySelector(".plugin-manager > .modal-buttons")?.before(content.el);

  // Beside the track buttons in the arrangement, and in the mixer's tool bar.
  const button = (testId: string, label: string, title: string, run: () => void) => h("button", { class: "add-btn", type: "button", "data-testid": testId, title, onclick: run }, label);
  app.querySelector('[data-testid="add-instrument-track"]')?.after(button("open-plugin-browser", "Plug-ins", "Plug-ins: drag one onto a track or a mixer slot", () => browser.toggle()));
  app.querySelector(".mixer-toolbar")?.append(
    button("mixer-plugin-browser", "Plug-ins", "Plug-ins: drag one onto a mixer slot", () => browser.toggle()),
    button("mixer-plugin-manager", "Manage plug-ins", "Scan for plug-ins, search folders, blocked plug-ins, sample instruments", () => manager.open()),
  );
  browser.el.querySelector(".plugin-browser-foot")?.append(button("open-plugin-manager", "Manage…", "Scan for plug-ins, search folders, blocked plug-ins, sample instruments", () => manager.open()));

  // One rack per mixer strip, kept in the strip below its sends.
  const racks = new Map<HTMLElement, InsertRack>();
  const mixer = app.querySelector<HTMLElement>('[data-testid="mixer"]');
  const syncRacks = () => {
    if (!mixer) return;
    const strips = mixer.querySelectorAll<HTMLElement>('[data-testid="strip"]');
    const live = new Set<HTMLElement>();
    for (const strip of strips) {
      const trackId = strip.dataset.trackId;
      if (!trackId) continue;
      live.add(strip);
      let rack = racks.get(strip);
      if (!rack) {
        rack = new InsertRack(trackId, inserts, () => store.get().tracks);
        racks.set(strip, rack);
      }
      if (rack.el.parentElement !== strip) {
        const pan = strip.querySelector(".pan");
        strip.insertBefore(rack.el, pan);
      }
      rack.update(trackId);
    }
    for (const strip of [...racks.keys()]) if (!live.has(strip)) racks.delete(strip);
    mixer.style.setProperty("--insert-rows", String(Math.max(1, ...[...racks.values()].map((r) => r.rowCount))));
  };
  // The strips follow the list of track ids; a fader or a name changing
  // leaves every rack as it is, so only a changed list syncs them.
  let syncedIds: string[] = [];
  store.subscribe((s) => {
    if (s.tracks.length === syncedIds.length && s.tracks.every((t, i) => t.id === syncedIds[i])) return;
    syncedIds = s.tracks.map((t) => t.id);
    syncRacks();
  });
  inserts.subscribe(syncRacks);
  inserts.onMessage((m) => {
    for (const [strip, rack] of racks) if (strip.dataset.trackId === m.trackId) return rack.error.show(m.text);
    store.notify("error", m.text);
  });

  // The engine saw a plug-in change inside its own editor.
  bridge.on("nativeSessionStateChanged", () => markEdited?.());

  // A key pressed in a plug-in window runs as it would here; its release too.
  bridge.on<Record<string, unknown>>("pluginWindowKey", (d) => {
    if (!d || typeof d !== "object" || typeof d.key !== "string") return;
    const released = d.type === "keyup";
    const init: KeyboardEventInit = {
      key: d.key,
      code: typeof d.code === "string" ? d.code : d.key === " " ? "Space" : "",
      ctrlKey: d.ctrlKey === true,
      shiftKey: d.shiftKey === true,
      altKey: d.altKey === true,
      metaKey: d.metaKey === true,
      bubbles: true,
      cancelable: true,
    };
    if (released) return void document.dispatchEvent(new KeyboardEvent("keyup", init));
    // Sent to the page itself, not to whatever control has the focus here.
    (document.activeElement as HTMLElement | null)?.blur?.();
    keysToWorkspace();
    document.dispatchEvent(new KeyboardEvent("keydown", init));
  });

  watchOverlays(bridge);

  // Once the engine answered: the list, creations begun before a reload, a running scan.
  let started = false;
  store.subscribe((s) => {
    if (started || !s.connected) return;
    started = true;
    mirrorLocalStorage(bridge);
    void inserts.resumePending().then(() => manager.resume());
  });

  return {
    inserts,
    catalog,
    browser,
    manager,
    hasInstrument: (trackId: string) => instrumentOf(inserts, (type) => catalog.find(type)?.isInstrument, trackId) !== undefined,
  };
}
