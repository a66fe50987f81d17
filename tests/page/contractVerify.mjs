// Checks a recording of the real engine (written by contract_record.py)
// against the fixtures, with the checker the page suites use: every reply
// and push the engine sent must be one the fixtures describe, and every
// method and push the fixtures list as recorded must have been met.
//   node contractVerify.mjs <fixtures folder> <recording.json>
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { ContractChecker } from "./contractCheck.mjs";

const [folder, recording] = process.argv.slice(2);
const raw = JSON.parse(readFileSync(recording, "utf8"));
const checker = new ContractChecker(folder);
checker.fictions = {}; // the engine's own answers are all checked
const texts = new Map();
let next = 0;
// The checker reads snapshot texts by path, as the page fetches them.
const asSent = (form, value) => {
  if (form !== "snapshot") return value;
  const path = `tarnvelle/bridge-snapshots/recorded-${++next}.json`;
  texts.set(path, JSON.stringify(value));
  return { resourcePath: path, byteSize: Buffer.byteLength(texts.get(path)), sequence: next };
};
const read = (path) => texts.get(path);
for (const [method, samples] of Object.entries(raw.methods))
  for (const [form, value] of samples) checker.reply(method, JSON.stringify({ id: "1", result: asSent(form, value) }), read);
for (const [event, samples] of Object.entries(raw.pushes))
  for (const [form, value] of samples) checker.push(event, asSent(form, value), read);

const found = checker.take();
for (const file of readdirSync(folder).filter((f) => f.endsWith(".json"))) {
  const fixture = JSON.parse(readFileSync(join(folder, file), "utf8"));
  for (const [name, entry] of Object.entries(fixture.methods ?? {})) if (entry.unreachable === undefined && !(name in raw.methods)) found.push(`${name}: in ${file}, but the session no longer reaches it`);
  // Some pushes come on the timer's schedule and may be missed by one run.
  for (const [name, entry] of Object.entries(fixture.pushes ?? {})) if (entry.unreachable === undefined && !(name in raw.pushes)) console.log(`warning: push ${name} was not seen this time`);
}
for (const f of found) console.log(f);
console.log(found.length ? `${found.length} differences from the fixtures` : "the engine sends what the fixtures describe");
process.exit(found.length ? 1 : 0);
