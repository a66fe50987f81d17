// The parameter pages of an external plug-in: the engine describes them 100
// at a time, each page a resource that can be read once. Pages are fetched as
// the list scrolls to them, each once per search; a page that is gone (404)
// is asked for again; a failed page is tried once more, then explained.
import { describeError, type BridgeClient } from "../bridge/client";
import { h, setText } from "../ui/dom";
import { readInsert } from "./insertModel";
import { tellInsertGesture, type GestureKind } from "./surfaces/parameterControls";

export const schemaPageSize = 100;
const rowHeight = 30;

export interface SchemaParameter {
  id: string;
  index: number;
  name: string;
  kind: "boolean" | "choice" | "continuous";
  normalizedValue: number;
  displayValue: string;
  acceptsDisplayText: boolean;
  automatable: boolean;
  choices: { label: string; normalizedValue: number }[];
}

function readParameter(v: unknown): SchemaParameter | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== "string" || !o.id) return null;
  const kind = o.kind === "boolean" || o.kind === "choice" ? o.kind : "continuous";
  return {
    id: o.id,
    index: typeof o.index === "number" ? o.index : 0,
    name: typeof o.name === "string" && o.name ? o.name : o.id,
    kind,
    normalizedValue: typeof o.normalizedValue === "number" ? Math.max(0, Math.min(1, o.normalizedValue)) : 0,
    displayValue: typeof o.displayValue === "string" ? o.displayValue : "",
    acceptsDisplayText: o.acceptsDisplayText === true,
    automatable: o.automatable !== false,
    choices: Array.isArray(o.choices)
      ? o.choices.filter((c) => c && typeof c === "object").map((c) => ({ label: String((c as Record<string, unknown>).label ?? ""), normalizedValue: Number((c as Record<string, unknown>).normalizedValue) || 0 }))
      : [],
  };
}

export class SchemaPager {
  total = -1;
  private readonly pages = new Map<number, SchemaParameter[]>();
  private readonly inFlight = new Map<number, Promise<void>>();
  private generation = 0;
  error = "";

  // `parameterIds` narrows the list to those parameters.
  constructor(private readonly bridge: BridgeClient, private readonly insertId: string, private query = "", private readonly parameterIds: string[] = []) {}

  setQuery(query: string): void {
    if (query === this.query) return;
    this.query = query;
    this.pages.clear();
    this.inFlight.clear();
    this.total = -1;
    this.generation++;
  }

  parameterAt(index: number): SchemaParameter | undefined {
    return this.pages.get(Math.floor(index / schemaPageSize) * schemaPageSize)?.[index % schemaPageSize];
  }

  has(offset: number): boolean {
    return this.pages.has(offset);
  }

  // Fetches the page starting at `offset` unless it is here or on its way.
  ensure(offset: number): Promise<void> {
    if (this.pages.has(offset)) return Promise.resolve();
    const waiting = this.inFlight.get(offset);
    if (waiting) return waiting;
    const generation = this.generation;
    const job = this.fetchPage(offset, generation).finally(() => {
      if (generation === this.generation) this.inFlight.delete(offset);
    });
    this.inFlight.set(offset, job);
    return job;
  }

  private async fetchPage(offset: number, generation: number): Promise<void> {
    let lastError: unknown = null;
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        const request: Record<string, unknown> = { insertId: this.insertId, query: this.query, offset, limit: schemaPageSize };
        if (this.parameterIds.length) request.parameterIds = this.parameterIds;
        const page = await this.bridge.call<Record<string, unknown>>("inserts.getParameterSchema", request);
        if (!page || typeof page.resourcePath !== "string") throw new Error("The parameter list could not be read.");
        const text = (await this.bridge.fetchSnapshot({ resourcePath: page.resourcePath, byteSize: 0, sequence: 0 })) as Record<string, unknown>;
        if (generation !== this.generation) return;
        const list = Array.isArray(text?.parameters) ? text.parameters.map(readParameter).filter((p): p is SchemaParameter => p !== null) : [];
        this.total = typeof text?.total === "number" ? text.total : typeof page.total === "number" ? page.total : list.length;
        this.pages.set(offset, list);
        this.error = "";
        return;
      } catch (e) {
        lastError = e;
      }
    }
    this.error = `The parameters could not be loaded: ${describeError(lastError)}`;
  }
}

// The scrolling list of an external plug-in's parameters with its search.
export function createSchemaView(bridge: BridgeClient, insertId: string, setAutomation?: (ids: string[]) => Promise<void>, automationEnabled: () => string[] = () => []) {
  const pager = new SchemaPager(bridge, insertId);
  const search = h("input", { class: "plugin-search", type: "search", placeholder: "Search parameters", "aria-label": "Search parameters", "data-testid": "schema-search", spellcheck: "false" });
  const status = h("div", { class: "plugin-status", "data-testid": "schema-status" });
  const spacer = h("div", { class: "schema-spacer" });
  const rows = h("div", { class: "schema-rows" });
  const scroller = h("div", { class: "schema-scroller", "data-testid": "schema-list" }, spacer, rows);
  const el = h("div", { class: "schema-view", "data-testid": "schema-view" }, search, status, scroller);
  const errors = new Map<string, string>();
  // Rows are built once and moved while the list scrolls; a change rebuilds its row.
  const rowCache = new Map<string, HTMLElement>();

  // Each change is one gesture to the main page (its undo step), from the
  // value before to the one the engine then holds.
  const tell = (kind: GestureKind, parameterId: string, value: number, previousValue?: number) => tellInsertGesture(bridge, insertId, kind, parameterId, value, previousValue);

  const send = async (p: SchemaParameter, value: number | string, row: HTMLElement) => {
    let sentence: string | null = null;
    const before = p.normalizedValue;
    tell("gestureBegin", p.id, before, before);
    let after = before;
    try {
      const held = readInsert(await bridge.call("inserts.setParameter", { insertId, paramId: p.id, value }))?.parameters[p.id];
      after = typeof held === "number" ? held : typeof value === "number" ? value : before;
      if (typeof value === "string") p.displayValue = value;
      p.normalizedValue = Math.max(0, Math.min(1, after));
      errors.delete(p.id);
    } catch (e) {
      sentence = describeError(e);
      errors.set(p.id, sentence);
    }
    tell("gestureEnd", p.id, after);
    rowCache.delete(p.id);
    if (row.isConnected) draw();
    return sentence;
  };

  const rowFor = (p: SchemaParameter): HTMLElement => {
    const name = h("span", { class: "schema-name" });
    name.textContent = p.name;
    const row = h("div", { class: "schema-row", "data-testid": "schema-row", "data-param-id": p.id }, name);
    if (p.kind === "boolean") {
      const b = h("button", { class: "param-switch", type: "button", role: "switch", "aria-checked": String(p.normalizedValue >= 0.5), "aria-label": p.name });
      b.addEventListener("click", () => void send(p, p.normalizedValue >= 0.5 ? 0 : 1, row));
      row.append(b);
    } else if (p.kind === "choice" && p.choices.length) {
      const select = h("select", { class: "param-menu", "aria-label": p.name });
      p.choices.forEach((c, i) => {
        const o = h("option", { value: String(i) });
        o.textContent = c.label;
        select.append(o);
      });
      let best = 0;
      p.choices.forEach((c, i) => {
        if (Math.abs(c.normalizedValue - p.normalizedValue) < Math.abs(p.choices[best].normalizedValue - p.normalizedValue)) best = i;
      });
      select.value = String(best);
      select.addEventListener("change", () => void send(p, p.choices[Number(select.value)].normalizedValue, row));
      row.append(select);
    } else {
      const range = h("input", { class: "param-slider", type: "range", min: 0, max: 1, step: "any", value: String(p.normalizedValue), "aria-label": p.name });
      range.addEventListener("change", () => void send(p, Number(range.value), row));
      row.append(range);
    }
    const display = h("input", { class: "param-entry", type: "text", "aria-label": `${p.name} value`, "data-testid": "schema-entry", value: p.displayValue, readonly: !p.acceptsDisplayText, spellcheck: "false" });
    display.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter" && p.acceptsDisplayText && display.value.trim()) void send(p, display.value.trim(), row);
      if (e.key === "Escape") display.value = p.displayValue;
    });
    row.append(display);
    if (setAutomation && p.automatable) {
      const auto = h("input", { type: "checkbox", "aria-label": `Automate ${p.name}`, "data-testid": "schema-automate", title: "Offer this parameter for automation" });
      auto.checked = automationEnabled().includes(p.id);
      auto.addEventListener("change", () => {
        const ids = new Set(automationEnabled());
        if (auto.checked) ids.add(p.id);
        else ids.delete(p.id);
        void setAutomation([...ids]);
      });
      row.append(auto);
    }
    const err = errors.get(p.id);
    if (err) {
      const e = h("div", { class: "param-error", role: "alert", "data-testid": "param-error" });
      e.textContent = err;
      row.append(e);
    }
    return row;
  };

  const draw = () => {
    setText(status, pager.error || (pager.total < 0 ? "Loading parameters…" : pager.total === 0 ? "No parameter matches." : ""));
    const total = Math.max(0, pager.total);
    const height = `${total * rowHeight}px`;
    if (spacer.style.height !== height) spacer.style.height = height;
    const first = Math.max(0, Math.floor(scroller.scrollTop / rowHeight) - 5);
    const last = Math.min(total, Math.ceil((scroller.scrollTop + (scroller.clientHeight || 400)) / rowHeight) + 5);
    for (let offset = Math.floor(first / schemaPageSize) * schemaPageSize; offset < last; offset += schemaPageSize)
      if (!pager.has(offset)) void pager.ensure(offset).then(draw);
    const wanted = new Set<HTMLElement>();
    for (let i = first; i < last; i++) {
      const p = pager.parameterAt(i);
      if (!p) continue;
      let row = rowCache.get(p.id);
      if (!row) {
        if (rowCache.size > 600) rowCache.clear();
        row = rowFor(p);
        rowCache.set(p.id, row);
        row.style.top = `${i * rowHeight}px`;
      }
      wanted.add(row);
      if (row.parentElement !== rows) rows.append(row);
    }
    for (const child of [...rows.children] as HTMLElement[]) if (!wanted.has(child)) child.remove();
  };
  let scheduled = false;
  scroller.addEventListener("scroll", () => {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => {
      scheduled = false;
      draw();
    });
  });
  search.addEventListener("input", () => {
    pager.setQuery(search.value.slice(0, 256));
    rowCache.clear();
    rows.replaceChildren();
    scroller.scrollTop = 0;
    void pager.ensure(0).then(draw);
  });
  search.addEventListener("keydown", (e) => e.stopPropagation());
  return {
    el,
    pager,
    async open(): Promise<void> {
      await pager.ensure(0);
      draw();
    },
    draw,
  };
}
