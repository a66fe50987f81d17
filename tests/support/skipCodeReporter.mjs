// A reporter of Node's test runner that prints nothing: it ends a suite in
// which every test skipped and none failed with the exit code CTest reads as
// a skip (the C++ tests' and the scenarios' code too), and writes the reasons
// to the skip log under the suite's CTest name, as the C++ tests'
// SkipReport does. The suites' own output comes from the TAP reporter beside it.
import { closeSync, openSync, writeSync } from "node:fs";

export const skipExitCode = 77;

export default async function* skipCodeReporter(source) {
  let tests = 0;
  let failed = false;
  const reasons = [];
  for await (const event of source) {
    const data = event.data ?? {};
    if (event.type === "test:fail") failed = true;
    // Suites stand for their tests, which report on their own.
    if ((event.type !== "test:pass" && event.type !== "test:fail") || data.details?.type === "suite") continue;
    tests++;
    if (event.type === "test:pass" && data.skip !== undefined && data.skip !== false) {
      reasons.push(`${data.name}: ${typeof data.skip === "string" && data.skip ? data.skip : "skipped"}`);
    }
  }
  if (failed || tests === 0 || reasons.length !== tests || process.exitCode) return;
  process.exitCode = skipExitCode;
  const log = process.env.TARNVELLE_TEST_SKIP_LOG;
  const name = process.env.TARNVELLE_TEST_NAME;
  if (!log || !name) return;
  // One write of one line to a file opened for appending: lines of tests
  // running beside each other never interleave.
  const reason = [...new Set(reasons)].join("; ").replace(/\s+/g, " ");
  const fd = openSync(log, "a");
  try {
    writeSync(fd, `${name}\t${reason}\n`);
  } finally {
    closeSync(fd);
  }
}
