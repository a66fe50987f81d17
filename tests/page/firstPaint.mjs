// The first paint of a full region list, from a trace of the renderer's main
// thread: from the push that hands the parsed list to the page to the end of
// the task that runs the frame drawing it (its script, style, layout, paint
// and commit), beside JSON.parse of the same text in the same page and run.
// Both are taken as the thread's CPU time (wall time beside): on a loaded
// machine, and with the wait for the next frame, wall time says more about
// the machine than about the page.
import { recordTrace } from "./frameTrace.mjs";

const parses = 3;

export async function measureFirstPaint(context, page, text) {
  const { events } = await recordTrace(context, page, "toplevel,blink.user_timing", () =>
    page.evaluate(
      async ([t, parses]) => {
        // The list as a push brings it: the web view reads it before the page runs.
        performance.mark("first-paint:parse-0-from");
        const data = JSON.parse(t);
        performance.mark("first-paint:parse-0-to");
        // Which list the timeline last drew, to be sure of the frame measured.
        const tl = window.__tarnvelleTimeline;
        const draw = tl.draw;
        let drawnSeq = -1;
        tl.draw = function () {
          draw.call(this);
          drawnSeq = window.__tarnvelleRegions.sequence();
        };
        performance.mark("first-paint:push");
        window.__tarnvelle_push__({ event: "regionListV2", data });
        // Asked for after the push, this callback runs in the frame that
        // draws the list, after the timeline's own; one frame more lets the
        // trace hold that frame's end.
        let shown = false;
        await new Promise((r) =>
          requestAnimationFrame(() => {
            performance.mark("first-paint:frame");
            shown = drawnSeq === data.seq;
            requestAnimationFrame(() => r());
          }),
        );
        tl.draw = draw;
        if (!shown) throw new Error("the frame measured did not draw the list");
        // The same text parsed again, after the paint so that the garbage
        // left does not fall on it; the median of the parses is the yardstick.
        for (let i = 1; i < parses; i++) {
          performance.mark(`first-paint:parse-${i}-from`);
          JSON.parse(t);
          performance.mark(`first-paint:parse-${i}-to`);
        }
      },
      [text, parses],
    ),
  );
  const mark = (name) => {
    const e = events.find((x) => x.name === "first-paint:" + name && x.cat?.includes("blink.user_timing"));
    if (!e || typeof e.tts !== "number") throw new Error(`the trace holds no thread time for the mark ${name}`);
    return e;
  };
  const parseTimes = [];
  for (let i = 0; i < parses; i++) {
    const from = mark(`parse-${i}-from`);
    const to = mark(`parse-${i}-to`);
    parseTimes.push({ cpu: (to.tts - from.tts) / 1000, wall: (to.ts - from.ts) / 1000 });
  }
  const median = (key) => parseTimes.map((p) => p[key]).sort((a, b) => a - b)[Math.floor(parses / 2)];
  const push = mark("push");
  const frame = mark("frame");
  const { pid, tid } = push;
  // The outermost tasks of the main thread around the push and the frame's callback.
  const taskAround = (m) => {
    let task = null;
    for (const e of events)
      if (e.ph === "X" && e.pid === pid && e.tid === tid && (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask") && e.ts <= m.ts && m.ts < e.ts + e.dur && (!task || e.dur > task.dur)) task = e;
    if (!task || typeof task.tdur !== "number") throw new Error(`the trace holds no task around the mark ${m.name}`);
    return task;
  };
  const task = taskAround(frame);
  const pushTask = taskAround(push);
  return {
    pushCpuMs: (pushTask.tts + pushTask.tdur - push.tts) / 1000,
    parseCpuMs: median("cpu"),
    parseWallMs: median("wall"),
    parseCpuEach: parseTimes.map((p) => p.cpu),
    paintCpuMs: (task.tts + task.tdur - push.tts) / 1000,
    paintWallMs: (task.ts + task.dur - push.ts) / 1000,
    frameCpuMs: task.tdur / 1000,
  };
}
