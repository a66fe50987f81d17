// Page work per frame from a Chromium trace of the renderer's main thread.
// Timing only the page's own callbacks misses what the browser does for them
// in the same frame (style, layout, paint, the canvas's raster and the commit)
// and the tasks between frames (pushes and replies arriving). Here every task
// the main thread runs counts: a frame is the time from one mark the page sets
// at the start of a frame to the next, and its work is the part of that time
// the thread spent in tasks, as thread (CPU) time and as wall time.

// `run(mark)` drives the page; the page calls `performance.mark(mark + i)` at
// the start of frame i (i = 0, 1, ...). Returns the work of each frame in ms:
// `cpu` (the thread's CPU time) and `wall` (time inside tasks, waits included).
// With TARNVELLE_BENCH_BREAKDOWN=1 the trace also records the browser's own
// phases (style, layout, paint, layering, commit) and `breakdown` lists where
// the frames' CPU went, by trace event, as its own time per frame, and
// `dearest` the same over the twentieth of the frames that cost the most; the extra
// recording costs a little, so compare figures taken the same way.
// TARNVELLE_BENCH_TRACE=path keeps the trace for a closer look.
export async function traceFrameWork(context, page, mark, run) {
  const breakdownWanted = process.env.TARNVELLE_BENCH_BREAKDOWN === "1";
  const categories = "toplevel,blink.user_timing" + (breakdownWanted ? ",devtools.timeline,cc" : "");
  const { events } = await recordTrace(context, page, categories, () => run(mark));
  const marks = events.filter((e) => e.cat?.includes("blink.user_timing") && typeof e.name === "string" && e.name.startsWith(mark) && /^\d+$/.test(e.name.slice(mark.length)));
  if (marks.length < 2) throw new Error("the trace holds no frame marks");
  const { pid, tid } = marks[0];
  const starts = marks
    .filter((e) => e.pid === pid)
    .map((e) => ({ i: Number(e.name.slice(mark.length)), ts: e.ts }))
    .sort((a, b) => a.i - b.i)
    .map((m) => m.ts);
  // The tasks of that thread, overlaps (nested tasks) merged, each with the
  // thread time (CPU) it used beside its wall time: on a loaded machine the
  // thread waits for a core inside its tasks, and only the thread time is the
  // page's work.
  const spans = [];
  for (const e of events
    .filter((e) => e.ph === "X" && e.pid === pid && e.tid === tid && (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask"))
    .sort((a, b) => a.ts - b.ts)) {
    const last = spans[spans.length - 1];
    if (last && e.ts <= last.to) {
      if (e.ts + e.dur > last.to) {
        last.cpu += (e.tdur ?? e.dur) * ((e.ts + e.dur - last.to) / Math.max(1, e.dur));
        last.to = e.ts + e.dur;
      }
    } else spans.push({ from: e.ts, to: e.ts + e.dur, cpu: e.tdur ?? e.dur });
  }
  const wall = [];
  const cpu = [];
  let k = 0;
  for (let f = 0; f + 1 < starts.length; f++) {
    const from = starts[f];
    const to = starts[f + 1];
    while (k < spans.length && spans[k].to <= from) k++;
    let busy = 0;
    let used = 0;
    for (let j = k; j < spans.length && spans[j].from < to; j++) {
      const part = Math.max(0, Math.min(to, spans[j].to) - Math.max(from, spans[j].from));
      busy += part;
      used += spans[j].cpu * (part / Math.max(1, spans[j].to - spans[j].from));
    }
    wall.push(busy / 1000);
    cpu.push(used / 1000);
  }
  return { wall, cpu, breakdown: breakdownWanted ? selfTimes(events, pid, tid, starts) : [], dearest: breakdownWanted ? dearestTimes(events, pid, tid, starts, cpu) : [] };
}

// Hands each slice's own time (its children's taken off) to `add`, by name;
// the slices come in start order, a parent before its children.
function forEachOwnTime(slices, add) {
  const open = [];
  const close = (slice) => add(slice.name, slice.own);
  for (const e of slices) {
    while (open.length && open[open.length - 1].end <= e.ts) close(open.pop());
    const slice = { name: e.name, end: e.ts + e.dur, own: e.tdur ?? e.dur };
    if (open.length) open[open.length - 1].own -= slice.own;
    open.push(slice);
  }
  while (open.length) close(open.pop());
}

// Each event's own CPU time, summed by name over the frames whose CPU is among
// the highest twentieth (those that set the 95th percentile), per such frame.
function dearestTimes(events, pid, tid, starts, cpu) {
  const count = Math.ceil(cpu.length / 20);
  if (!count) return [];
  const dearest = new Set(cpu.map((c, i) => [c, i]).sort((a, b) => b[0] - a[0]).slice(0, count).map(([, i]) => i));
  const frameAt = (ts) => {
    let lo = 0;
    let hi = starts.length - 1;
    if (ts < starts[0] || ts >= starts[hi]) return -1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (starts[mid] <= ts) lo = mid;
      else hi = mid;
    }
    return lo;
  };
  const slices = events.filter((e) => e.ph === "X" && e.pid === pid && e.tid === tid && dearest.has(frameAt(e.ts))).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const totals = new Map();
  forEachOwnTime(slices, (name, own) => totals.set(name, (totals.get(name) ?? 0) + own));
  return [...totals].map(([name, t]) => ({ name, cpuMs: t / 1000 / count })).sort((a, b) => b.cpuMs - a.cpuMs);
}

// Each event's own CPU time (its children's taken off), summed by name over
// the frames after the first ten, per frame, largest first.
function selfTimes(events, pid, tid, starts) {
  if (starts.length < 12) return [];
  const from = starts[10];
  const to = starts[starts.length - 1];
  const frames = starts.length - 11;
  const slices = events
    .filter((e) => e.ph === "X" && e.pid === pid && e.tid === tid && e.ts >= from && e.ts < to)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const totals = new Map();
  forEachOwnTime(slices, (name, own) => {
    const t = totals.get(name) ?? { cpu: 0, count: 0 };
    t.cpu += own;
    t.count++;
    totals.set(name, t);
  });
  return [...totals]
    .map(([name, t]) => ({ name, cpuMs: t.cpu / 1000 / frames, perFrame: t.count / frames }))
    .sort((a, b) => b.cpuMs - a.cpuMs);
}

// Runs `run()` under a trace of the given categories and returns the trace's
// events with what `run` returned: { events, result }.
export async function recordTrace(context, page, categories, run) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Tracing.start", { categories, transferMode: "ReturnAsStream" });
  let result;
  let text = "";
  try {
    result = await run();
  } finally {
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    const { stream } = await complete;
    const chunks = [];
    for (;;) {
      const c = await cdp.send("IO.read", { handle: stream, size: 1 << 22 });
      chunks.push(c.base64Encoded ? Buffer.from(c.data, "base64").toString() : c.data);
      if (c.eof) break;
    }
    await cdp.send("IO.close", { handle: stream });
    await cdp.detach();
    text = chunks.join("");
    if (process.env.TARNVELLE_BENCH_TRACE) (await import("node:fs")).writeFileSync(process.env.TARNVELLE_BENCH_TRACE, text);
  }
  const parsed = JSON.parse(text);
  return { events: Array.isArray(parsed) ? parsed : parsed.traceEvents, result };
}
