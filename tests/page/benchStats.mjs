// Figures the page benchmarks print: quantiles of their samples and the
// machine's load beside them (figures under load are upper bounds).
import { loadavg } from "node:os";

// The median, the 95th percentile and the largest of the samples, and how many
// there were; undefined figures for no samples.
export function quantiles(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { p50: pick(0.5), p95: pick(0.95), max: sorted.at(-1), count: sorted.length };
}

export function loadAverage() {
  return loadavg().map((x) => x.toFixed(1)).join(" ");
}
