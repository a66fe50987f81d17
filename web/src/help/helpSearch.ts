// Search over every help topic: each topic's words are gathered once, and a
// query scores a topic by where its words occur (title, keywords, summary,
// text). Runs on every keystroke, so it does no allocation per topic beyond
// the result list.
export interface HelpTopic {
  id: string;
  title: string;
  section?: string;
  summary?: string;
  keywords?: string[];
  body?: unknown[];
  related?: unknown[];
}

interface Indexed {
  topic: HelpTopic;
  title: string;
  keywords: string;
  summary: string;
  text: string;
}

function bodyText(body: unknown[] | undefined): string {
  const out: string[] = [];
  for (const b of Array.isArray(body) ? body : []) {
    if (!b || typeof b !== "object") continue;
    const o = b as Record<string, unknown>;
    if (typeof o.p === "string") out.push(o.p);
    if (typeof o.h === "string") out.push(o.h);
    if (Array.isArray(o.list)) out.push(o.list.map(String).join(" "));
    if (typeof o.text === "string") out.push(o.text);
  }
  return out.join(" ").toLowerCase();
}

export class HelpSearch {
  private indexed: Indexed[] = [];
  private titles = new Map<string, string>();

  setTopics(topics: HelpTopic[]): void {
    this.indexed = topics
      .filter((t) => t && typeof t.id === "string" && typeof t.title === "string")
      .map((t) => ({
        topic: t,
        title: t.title.toLowerCase(),
        keywords: (Array.isArray(t.keywords) ? t.keywords : []).join(" ").toLowerCase(),
        summary: String(t.summary ?? "").toLowerCase(),
        text: bodyText(t.body),
      }));
    this.titles = new Map(this.indexed.map((i) => [i.topic.id, i.topic.title]));
  }

  title(id: string): string | undefined {
    return this.titles.get(id);
  }

  // The whole topic as the bundle carries it.
  topic(id: string): HelpTopic | undefined {
    return this.indexed.find((i) => i.topic.id === id)?.topic;
  }

  get size(): number {
    return this.indexed.length;
  }

  // A topic is found by any word of the query; those holding more of its
  // words come first ("tempo change" still finds the tempo topic), then
  // those holding them in more telling places.
  find(query: string): HelpTopic[] {
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) return [];
    const scored: { topic: HelpTopic; matched: number; score: number }[] = [];
    for (const i of this.indexed) {
      let matched = 0;
      let score = 0;
      for (const w of words) {
        const s = (i.title.includes(w) ? 8 : 0) + (i.keywords.includes(w) ? 4 : 0) + (i.summary.includes(w) ? 2 : 0) + (i.text.includes(w) ? 1 : 0);
        if (s) matched++;
        score += s;
      }
      if (matched) scored.push({ topic: i.topic, matched, score });
    }
    scored.sort((a, b) => b.matched - a.matched || b.score - a.score || a.topic.title.localeCompare(b.topic.title));
    return scored.map((s) => s.topic);
  }
}
