// The help panel: contents, search and topics, read from the topic files the
// page carries under "help/". Topics are shown as text only (never as
// markup); links leave through the engine's external-link call.
import "./help.css";
import type { BridgeClient } from "../bridge/client";
import { h } from "../ui/dom";
import { HelpSearch, type HelpTopic } from "./helpSearch";

export const missingTopicText = "This help topic is not available.";
const topicId = /^[a-z0-9-]+\.[a-z0-9-]+$/;
const imageName = /^[A-Za-z0-9_.-]+\.(svg|png|jpe?g)$/;

interface NavSection {
  id: string;
  title: string;
  topics: string[];
}

interface ShortcutEntry {
  keys: string[];
  label: string;
  group: string;
}

// Only addresses the engine would open anyway are offered as links.
export function isOpenableUrl(url: string): boolean {
  try {
    return ["http:", "https:", "mailto:"].includes(new URL(url).protocol);
  } catch {
    return false;
  }
}

function helpUrl(name: string): string {
  return new URL("help/" + name, document.baseURI).toString();
}

async function readJson(name: string): Promise<unknown> {
  const r = await fetch(helpUrl(name), { cache: "no-store" });
  if (!r.ok) throw new Error(`${name}: ${r.status}`);
  return JSON.parse(await r.text());
}

export class HelpPanel {
  readonly el: HTMLElement;
  private readonly searchBox: HTMLInputElement;
  private readonly contents = h("nav", { class: "help-contents", "data-testid": "help-contents", "aria-label": "Help contents" });
  private readonly results = h("ul", { class: "help-results", "data-testid": "help-results", hidden: true });
  private readonly topicView = h("article", { class: "help-topic", "data-testid": "help-topic", "aria-live": "polite" });
  private loaded: Promise<void> | null = null;
  private readonly search = new HelpSearch();
  private shortcuts: ShortcutEntry[] = [];
  private legacy: Record<string, string> = {};
  private shownId = "";

  constructor(private readonly bridge: BridgeClient) {
    this.searchBox = h("input", { type: "search", class: "help-search", placeholder: "Search the help", "aria-label": "Search the help", "data-testid": "help-search" });
    this.searchBox.addEventListener("input", () => this.showResults(this.searchBox.value));
    const close = h("button", { class: "icon-btn help-close", type: "button", "aria-label": "Close the help", "data-testid": "help-close", onclick: () => this.close() }, "×");
    this.el = h(
      "aside",
      { class: "help-panel", hidden: true, role: "dialog", "aria-label": "Help", "data-testid": "help-panel" },
      h("header", { class: "help-head" }, h("h2", {}, "Help"), this.searchBox, close),
      h("div", { class: "help-body" }, h("div", { class: "help-side" }, this.results, this.contents), this.topicView),
    );
    this.el.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        this.close();
      }
    });
  }

  get isOpen(): boolean {
    return !this.el.hidden;
  }

  // How long the last opening took, from the request to the frame that shows the topic (ms).
  openedInMs = NaN;

  async open(topic = "start.introduction"): Promise<void> {
    const started = performance.now();
    this.el.hidden = false;
    await this.load();
    // Words typed in the search while the topics loaded are looked for now.
    if (this.searchBox.value.trim()) this.showResults(this.searchBox.value);
    await this.show(topic);
    requestAnimationFrame(() => {
      this.searchBox.focus();
      this.openedInMs = performance.now() - started;
    });
  }

  close(): void {
    this.el.hidden = true;
  }

  toggle(): void {
    if (this.isOpen) this.close();
    else void this.open(this.shownId || undefined);
  }

  // The topics a query finds, best first (for the search list and for timing).
  find(query: string): HelpTopic[] {
    return this.search.find(query);
  }

  load(): Promise<void> {
    this.loaded ??= this.readIndexes();
    return this.loaded;
  }

  private async readIndexes(): Promise<void> {
    const [nav, bundle, shortcuts, legacy] = await Promise.all(["navigation.json", "bundle.json", "shortcuts.json", "legacy-topics.json"].map((n) => readJson(n).catch(() => null)));
    const sections = Array.isArray((nav as { sections?: unknown })?.sections) ? ((nav as { sections: NavSection[] }).sections) : [];
    const topics = Array.isArray((bundle as { topics?: unknown })?.topics) ? ((bundle as { topics: HelpTopic[] }).topics) : [];
    this.search.setTopics(topics);
    this.shortcuts = Array.isArray((shortcuts as { shortcuts?: unknown })?.shortcuts) ? (shortcuts as { shortcuts: ShortcutEntry[] }).shortcuts : [];
    const l = (legacy as { topics?: unknown })?.topics;
    if (l && typeof l === "object") this.legacy = l as Record<string, string>;
    const titles = new Map(topics.map((t) => [t.id, String(t.title ?? t.id)]));
    this.contents.replaceChildren();
    for (const s of sections) {
      if (!s || !Array.isArray(s.topics)) continue;
      const list = h("ul", {});
      for (const id of s.topics) list.append(h("li", {}, this.topicLink(String(id), titles.get(String(id)) ?? String(id))));
      this.contents.append(h("h3", {}, String(s.title ?? s.id)), list);
    }
  }

  async show(requested: string): Promise<void> {
    const id = this.legacy[requested] ?? requested;
    this.shownId = id;
    let topic: HelpTopic | null = null;
    // The bundle read with the contents holds every topic: no second read when it has this one.
    if (topicId.test(id)) topic = this.search.topic(id) ?? ((await readJson(id + ".json").catch(() => null)) as HelpTopic | null);
    if (this.shownId !== id) return; // another topic was asked for meanwhile
    this.topicView.replaceChildren();
    this.topicView.dataset.topic = id;
    if (!topic || typeof topic !== "object" || typeof topic.title !== "string") {
      this.topicView.append(h("p", { class: "help-missing", "data-testid": "help-missing" }, missingTopicText));
      return;
    }
    this.topicView.append(h("h2", { "data-testid": "help-topic-title" }, topic.title));
    for (const block of Array.isArray(topic.body) ? topic.body : []) this.renderBlock(block);
    const related = Array.isArray(topic.related) ? topic.related.filter((r): r is string => typeof r === "string") : [];
    if (related.length) {
      const list = h("ul", { class: "help-related" });
      for (const r of related) list.append(h("li", {}, this.topicLink(r, this.search.title(r) ?? r)));
      this.topicView.append(h("h3", {}, "See also"), list);
    }
  }

  private renderBlock(block: unknown): void {
    if (!block || typeof block !== "object") return;
    const b = block as Record<string, unknown>;
    const v = this.topicView;
    if (typeof b.p === "string") v.append(h("p", {}, b.p));
    else if (typeof b.h === "string") v.append(h("h3", {}, b.h));
    else if (Array.isArray(b.list)) v.append(h("ul", {}, ...b.list.map((x) => h("li", {}, String(x)))));
    else if (typeof b.image === "string" && imageName.test(b.image)) v.append(h("img", { src: helpUrl(b.image), alt: String(b.alt ?? ""), class: "help-image" }));
    else if (typeof b.topic === "string") v.append(h("p", {}, this.topicLink(b.topic, String(b.text ?? b.topic))));
    else if (b.link && typeof b.link === "object") {
      const l = b.link as Record<string, unknown>;
      const url = String(l.url ?? "");
      if (isOpenableUrl(url)) v.append(h("p", {}, h("a", { href: "#", class: "help-link", "data-url": url, onclick: (e: Event) => { e.preventDefault(); this.bridge.call("openExternalUrl", { url }).catch(() => undefined); } }, String(l.text ?? url))));
    } else if (b.shortcuts === true) v.append(this.shortcutTable());
  }

  private shortcutTable(): HTMLElement {
    const table = h("table", { class: "help-shortcuts", "data-testid": "help-shortcuts" });
    // One heading per group, in the order the groups first appear, however the table is ordered.
    const groups = new Map<string, ShortcutEntry[]>();
    for (const s of this.shortcuts) {
      const group = String(s.group ?? "");
      groups.set(group, [...(groups.get(group) ?? []), s]);
    }
    for (const [group, entries] of groups) {
      table.append(h("tr", {}, h("th", { colspan: 2 }, group)));
      for (const s of entries) table.append(h("tr", {}, h("td", {}, h("kbd", {}, (s.keys ?? []).join(" or "))), h("td", {}, String(s.label ?? ""))));
    }
    return table;
  }

  private topicLink(id: string, title: string): HTMLElement {
    return h("a", { href: "#", class: "help-topic-link", "data-topic": id, onclick: (e: Event) => { e.preventDefault(); void this.show(id); } }, title);
  }

  private showResults(query: string): void {
    const found = query.trim() ? this.find(query) : [];
    this.results.hidden = !query.trim();
    this.results.replaceChildren(...found.slice(0, 30).map((t) => h("li", { "data-topic": t.id }, this.topicLink(t.id, t.title))));
    if (query.trim() && !found.length) this.results.append(h("li", { class: "help-none" }, "No topic matches."));
  }
}
