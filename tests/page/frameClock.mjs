// The page benchmarks' frame clock. Installed in a page with
// `page.evaluate(installFrameClock)`, it times every animation-frame callback
// and sums them per frame in `window.__frameClock.perFrame` (frame time stamp
// to milliseconds); `stop()` gives the browser its own scheduler back and
// answers the per-frame sums.
export const installFrameClock = () => {
  const perFrame = new Map();
  const original = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) =>
    original((ts) => {
      const start = performance.now();
      try {
        cb(ts);
      } finally {
        perFrame.set(ts, (perFrame.get(ts) ?? 0) + performance.now() - start);
      }
    });
  window.__frameClock = {
    perFrame,
    stop: () => {
      window.requestAnimationFrame = original;
      return [...perFrame.values()];
    },
  };
};
