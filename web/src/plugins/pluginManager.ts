// The plug-in manager: scans with their progress and Cancel, the search
// folders, the scanned, blocked and crash-blocked plug-ins with Unblock, and
// the scan log to copy. The progress follows "pluginScanProgress" and is read
// again with `plugins.getScanStatus` when the page reloads mid-scan.
import { describeError, type BridgeClient } from "../bridge/client";
import type { Store } from "../state/store";
import { ControlError } from "../ui/controlError";
import { h, setText } from "../ui/dom";
import { readScanProgress, type ScanProgress } from "./insertModel";
import type { InsertsController } from "./insertsController";
import type { PluginCatalog } from "./pluginBrowser";

interface Listed {
  id: string;
  name: string;
  detail: string;
}

function rowsOf(v: unknown, idKey: string, detail: (o: Record<string, unknown>) => string): Listed[] {
  if (!Array.isArray(v)) return [];
  const out: Listed[] = [];
  for (const item of v) {
    if (!item || typeof item !== "object") continue;
    const o = item as Record<string, unknown>;
    const id = typeof o[idKey] === "string" ? (o[idKey] as string) : "";
    if (!id) continue;
    out.push({ id, name: typeof o.name === "string" && o.name ? o.name : id, detail: detail(o) });
  }
  return out;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function createPluginManager(bridge: BridgeClient, store: Store, inserts: InsertsController, catalog: PluginCatalog) {
  const error = new ControlError();
  const bar = h("progress", { class: "scan-bar", max: 1, value: 0, "data-testid": "scan-progress" });
  const label = h("span", { class: "scan-label", "data-testid": "scan-label" });
  const cancel = h("button", { class: "btn", type: "button", "data-testid": "scan-cancel", hidden: true }, "Cancel");
  const progress = h("div", { class: "scan-progress", hidden: true }, bar, label, cancel);
  const scan = h("button", { class: "btn primary", type: "button", "data-testid": "scan" }, "Scan for new plug-ins");
  const rescan = h("button", { class: "btn", type: "button", "data-testid": "rescan-all" }, "Rescan all");
  const folders = h("ul", { class: "manager-list", "data-testid": "search-folders" });
  const addFolder = h("button", { class: "btn", type: "button", "data-testid": "add-search-folder" }, "Add folder…");
  const scanned = h("ul", { class: "manager-list", "data-testid": "scanned-list" });
  const blocked = h("ul", { class: "manager-list", "data-testid": "blocked-list" });
  const crashBlocked = h("ul", { class: "manager-list", "data-testid": "crash-blocked-list" });
  const log = h("textarea", { class: "scan-log", readonly: true, "data-testid": "scan-log", "aria-label": "Scan log" });
  const showLog = h("button", { class: "btn", type: "button", "data-testid": "show-scan-log" }, "Show scan log");
  const copyLog = h("button", { class: "btn", type: "button", "data-testid": "copy-scan-log" }, "Copy");
  const close = h("button", { class: "btn", type: "button", "data-testid": "plugin-manager-close" }, "Close");
  const section = (title: string, ...children: Node[]) => h("section", { class: "manager-section" }, h("h3", {}, title), ...children);
  const dialog = h(
    "div",
    { class: "modal plugin-manager", role: "dialog", "aria-modal": "true", "aria-label": "Plug-in manager" },
    h("h2", {}, "Plug-ins"),
    h("div", { class: "manager-actions" }, scan, rescan),
    progress,
    error.el,
    section("Search folders", folders, addFolder),
    section("Scanned", scanned),
    section("Blocked by the scan", blocked),
    section("Blocked after a crash", crashBlocked),
    section("Scan log", h("div", { class: "manager-actions" }, showLog, copyLog), log),
    h("div", { class: "modal-buttons" }, close),
  );
  const el = h("div", { class: "modal-backdrop", hidden: true, "data-testid": "plugin-manager" }, dialog);
  el.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Escape") el.hidden = true;
  });
  close.addEventListener("click", () => (el.hidden = true));

  let scanning = false;
  const showProgress = (p: ScanProgress | null) => {
    scanning = p !== null;
    progress.hidden = !p;
    scan.disabled = scanning;
    rescan.disabled = scanning;
    if (!p) return;
    bar.max = Math.max(1, p.total);
    bar.value = Math.min(p.current, p.total);
    label.textContent = `${p.current}/${p.total}${p.pluginName ? " " + p.pluginName : ""}`;
    cancel.hidden = !p.cancellable;
  };

  const listInto = (ul: HTMLElement, rows: Listed[], unblock?: (row: Listed) => Promise<void>) => {
    ul.replaceChildren(
      ...rows.map((r) => {
        const name = h("span", { class: "manager-name" });
        name.textContent = r.name;
        const detail = h("span", { class: "manager-detail" });
        detail.textContent = r.detail;
        // The name on its own line, the why below it: a long reason never cuts the name short.
        const li = h("li", { "data-testid": "manager-row" }, h("span", { class: "manager-text" }, name, detail));
        if (unblock) {
          const b = h("button", { class: "btn small", type: "button", "data-testid": "unblock" }, "Unblock");
          b.addEventListener("click", () => void unblock(r));
          li.append(b);
        }
        return li;
      }),
    );
    if (!rows.length) ul.append(h("li", { class: "manager-empty" }, "None"));
  };

  const attempt = async <T>(fn: () => Promise<T>): Promise<T | null> => {
    try {
      return await fn();
    } catch (e) {
      error.show(describeError(e));
      return null;
    }
  };

  const reloadLists = async () => {
    const f = await attempt(() => bridge.call<Record<string, unknown>>("plugins.getSearchFolders"));
    if (f) {
      const list = Array.isArray(f.folders) ? (f.folders as Record<string, unknown>[]) : [];
      folders.replaceChildren(
        ...list.map((x) => {
          const path = str(x?.path);
          const name = h("span", { class: "manager-name" });
          name.textContent = path + (x?.exists === false ? " (missing)" : "");
          const remove = h("button", { class: "btn small", type: "button", "data-testid": "remove-search-folder" }, "Remove");
          remove.addEventListener("click", async () => {
            if (await attempt(() => bridge.call("plugins.removeSearchFolder", { path }))) void reloadLists();
          });
          return h("li", {}, name, remove);
        }),
      );
    }
    const s = await attempt(() => bridge.call("plugins.getScanned"));
    listInto(scanned, rowsOf(s, "pluginId", (o) => [str(o.manufacturer), str(o.format), o.isInstrument === true ? "Instrument" : str(o.category)].filter(Boolean).join(" · ")));
    const b = await attempt(() => bridge.call("plugins.getBlocked"));
    listInto(blocked, rowsOf(b, "id", (o) => [str(o.format), str(o.reason)].filter(Boolean).join(" · ")), async (r) => {
      if (await attempt(() => bridge.call("plugins.unblock", { id: r.id }))) void reloadLists();
    });
    const c = await attempt(() => bridge.call("plugins.getInstantiationBlocked"));
    listInto(crashBlocked, rowsOf(c, "id", (o) => [str(o.format), o.blockedFor === "playback" ? "crashed while playing" : o.blockedFor === "measurement" ? "crashed while measuring" : o.blockedFor === "editor" ? "its editor crashed while opening: it opens only when you choose Open Anyway" : "crashed while loading"].filter(Boolean).join(" · ")), async (r) => {
      if (await attempt(() => bridge.call("plugins.unblockInstantiation", { id: r.id }))) void reloadLists();
    });
  };

  // A scan already running (the start-up scan behind the page, or one asked
  // for earlier) is followed to its end instead; one that could not start is said.
  const start = async (method: string) => {
    const r = await attempt(() => bridge.call<Record<string, unknown>>(method));
    if (!r) return;
    if (r.started !== true && r.scanning !== true) {
      error.show("The scan could not start. Try again.");
      return;
    }
    if (r.started !== true) error.show("A scan is already running: its progress shows until it ends.");
    if (!scanning) showProgress({ pluginName: "", current: 0, total: 0, cancellable: r.started === true });
  };
  scan.addEventListener("click", () => void start("plugins.scan"));
  rescan.addEventListener("click", () => void start("plugins.rescanAll"));
  cancel.addEventListener("click", async () => {
    const r = await attempt(() => bridge.call<Record<string, unknown>>("plugins.cancelScan"));
    if (r && r.result === "cancelling") setText(label, label.textContent + " (cancelling…)");
    else if (r && r.result === "not_cancellable") error.show("This scan cannot be cancelled.");
  });
  addFolder.addEventListener("click", async () => {
    const r = await attempt(() => bridge.call<Record<string, unknown>>("plugins.addSearchFolder"));
    if (!r || r.result === "cancelled") return;
    const said: Record<string, string> = { already_listed: "That folder is already listed.", too_many: "No more than 32 folders can be listed.", not_a_folder: "That is not a folder." };
    error.show(said[str(r.result)] ?? null);
    void reloadLists();
  });
  showLog.addEventListener("click", async () => {
    const text = await attempt(() => bridge.call("plugins.getRescanDebugLogs"));
    if (text !== null) log.value = typeof text === "string" ? text : JSON.stringify(text, null, 1);
  });
  copyLog.addEventListener("click", async () => {
    if (!log.value) return;
    await attempt(() => bridge.call("clipboard.setText", { text: log.value }));
  });

  bridge.on("pluginScanProgress", (d) => {
    const p = readScanProgress(d);
    if (p) showProgress(p);
  });
  bridge.on<Record<string, unknown> | null>("pluginScanComplete", (d) => {
    showProgress(null);
    if (d && d.cancelled === true) error.show("The scan was cancelled.");
    void catalog.load(true);
    void inserts.refresh();
    if (!el.hidden) void reloadLists();
  });

  return {
    el,
    open() {
      el.hidden = false;
      void reloadLists();
      requestAnimationFrame(() => scan.focus());
    },
    // After a reload a scan may still run: its progress shows again.
    async resume(): Promise<void> {
      try {
        // {scanning, cancellable, progress: {pluginName, current, total}}; the
        // progress is there only while a scan runs.
        const s = await bridge.call<Record<string, unknown>>("plugins.getScanStatus");
        const p = s && s.scanning === true ? readScanProgress(s.progress) : null;
        if (p) showProgress({ ...p, cancellable: s.cancellable === true });
      } catch {
        // The next progress push shows it.
      }
      try {
        const notices = await bridge.call("app.takeStartupNotices");
        if (Array.isArray(notices))
          for (const n of notices) {
            if (!n || typeof n !== "object") continue;
            const text = [str((n as Record<string, unknown>).title), str((n as Record<string, unknown>).message)].filter(Boolean).join(": ");
            // Why a plug-in is blocked after it closed the program: kept until read.
            if (text) store.notify("warning", text, { staysUntilClosed: true });
          }
      } catch {
        // No notices then.
      }
    },
  };
}
