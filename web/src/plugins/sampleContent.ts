// Sample content of the sample instruments: the page's instrument catalog
// (read from an address the user sets), each instrument's state on this
// computer, and installs with their progress. An instrument that waits for a
// connection shows as offline.
import { describeError, type BridgeClient } from "../bridge/client";
import { h, setText } from "../ui/dom";

const addressKey = "tarnvelle.instrumentCatalogAddress";

interface CatalogInstrument {
  id: string;
  name: string;
  definition: Record<string, unknown>;
}

export function readInstrumentCatalog(v: unknown): CatalogInstrument[] {
  const list = Array.isArray(v) ? v : v && typeof v === "object" && Array.isArray((v as Record<string, unknown>).instruments) ? ((v as Record<string, unknown>).instruments as unknown[]) : [];
  const out: CatalogInstrument[] = [];
  for (const item of list) {
    if (!item || typeof item !== "object") continue;
    const o = item as Record<string, unknown>;
    if (typeof o.id !== "string" || !o.id || !o.definition || typeof o.definition !== "object") continue;
    out.push({ id: o.id, name: typeof o.name === "string" && o.name ? o.name : o.id, definition: o.definition as Record<string, unknown> });
  }
  return out;
}

export function describeContentState(s: Record<string, unknown> | undefined): string {
  if (!s) return "unknown";
  if (s.needsConnection === true) return "offline: waiting for a connection";
  const state = typeof s.state === "string" ? s.state : "unknown";
  if (state === "downloading") return `downloading ${Math.round((typeof s.progress === "number" ? s.progress : 0) * 100)}%`;
  if (state === "failed") return "failed" + (typeof s.error === "string" && s.error ? `: ${s.error}` : "");
  return state;
}

export function createSampleContent(bridge: BridgeClient) {
  const address = h("input", { class: "plugin-search", type: "url", placeholder: "Instrument catalog address (https://…)", "aria-label": "Instrument catalog address", "data-testid": "instrument-catalog-address", spellcheck: "false" });
  const load = h("button", { class: "btn small", type: "button", "data-testid": "instrument-catalog-load" }, "Load");
  const status = h("div", { class: "plugin-status", "data-testid": "instrument-catalog-status" });
  const list = h("ul", { class: "manager-list", "data-testid": "instrument-list" });
  const el = h("section", { class: "manager-section" }, h("h3", {}, "Sample instruments"), h("div", { class: "manager-actions" }, address, load), status, list);
  try {
    address.value = localStorage.getItem(addressKey) ?? "";
  } catch {
    address.value = "";
  }
  let instruments: CatalogInstrument[] = [];
  const states = new Map<string, Record<string, unknown>>();
  const lines = new Map<string, HTMLElement>();

  // Instruments whose content waits for a network connection: marked with the
  // engine (the plug-in windows then show them offline) until one returns.
  const waiting = new Set<string>();
  const setWaiting = (id: string, needsConnection: boolean) => {
    if (needsConnection === waiting.has(id)) return;
    if (needsConnection) waiting.add(id);
    else waiting.delete(id);
    void bridge.call("instruments.setContentNeedsConnection", { id, needsConnection }).catch(() => undefined);
    const s = states.get(id);
    if (s) {
      const next = { ...s };
      if (needsConnection) next.needsConnection = true;
      else delete next.needsConnection;
      states.set(id, next);
    }
    show(id);
  };
  const lacksContent = (id: string) => {
    const state = states.get(id)?.state;
    return state === "missing" || state === "failed" || state === "downloading";
  };
  window.addEventListener("offline", () => {
    for (const inst of instruments) if (lacksContent(inst.id)) setWaiting(inst.id, true);
  });
  window.addEventListener("online", () => {
    for (const id of [...waiting]) setWaiting(id, false);
  });

  const draw = () => {
    lines.clear();
    list.replaceChildren(
      ...instruments.map((inst) => {
        const name = h("span", { class: "manager-name" });
        name.textContent = inst.name;
        const state = h("span", { class: "manager-detail", "data-testid": "instrument-state" });
        lines.set(inst.id, state);
        const install = h("button", { class: "btn small", type: "button", "data-testid": "instrument-install" }, "Install");
        install.addEventListener("click", async () => {
          try {
            const r = await bridge.call<Record<string, unknown>>("instruments.installContent", { id: inst.id, definition: inst.definition });
            if (r && r.started === true) states.set(inst.id, { id: inst.id, state: "downloading", progress: 0 });
          } catch (e) {
            states.set(inst.id, { id: inst.id, state: "failed", error: describeError(e) });
          }
          show(inst.id);
          if (!navigator.onLine) setWaiting(inst.id, true);
        });
        const li = h("li", { "data-testid": "instrument-row", "data-instrument-id": inst.id }, name, state, install);
        return li;
      }),
    );
    for (const inst of instruments) show(inst.id);
  };
  const show = (id: string) => {
    const line = lines.get(id);
    if (!line) return;
    const s = states.get(id);
    setText(line, describeContentState(s));
    line.dataset.state = s?.needsConnection === true ? "offline" : typeof s?.state === "string" ? s.state : "unknown";
  };

  bridge.on<Record<string, unknown>>("sampleContentStatus", (d) => {
    if (!d || typeof d !== "object" || typeof d.id !== "string") return;
    states.set(d.id, waiting.has(d.id) ? { ...d, needsConnection: true } : d);
    show(d.id);
    if (d.state === "ready") setWaiting(d.id, false);
    else if (d.state === "failed" && !navigator.onLine) setWaiting(d.id, true);
  });

  const loadCatalog = async () => {
    const url = address.value.trim();
    try {
      localStorage.setItem(addressKey, url);
    } catch {
      // The address then lasts for this run.
    }
    if (!/^https?:\/\//i.test(url)) {
      setText(status, url ? "The address must begin with http:// or https://." : "Set the address of an instrument catalog.");
      return;
    }
    setText(status, "Loading…");
    try {
      const response = await fetch(url, { cache: "no-store" });
      if (!response.ok) throw new Error(`The catalog could not be read (${response.status}).`);
      instruments = readInstrumentCatalog(await response.json());
      setText(status, instruments.length ? "" : "The catalog lists no instruments.");
    } catch (e) {
      setText(status, e instanceof Error && e.message ? e.message : "The catalog could not be read.");
      return;
    }
    draw();
    try {
      const r = await bridge.call("instruments.contentStatus", { ids: instruments.slice(0, 64).map((i) => i.id) });
      if (Array.isArray(r)) for (const s of r) if (s && typeof s === "object" && typeof s.id === "string") states.set(s.id, s);
    } catch {
      // States arrive with the next pushes.
    }
    for (const inst of instruments) show(inst.id);
  };
  load.addEventListener("click", () => void loadCatalog());
  address.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") void loadCatalog();
  });
  return { el, loadCatalog };
}
