// The panel's figures, in Debian's headless Chromium against kivprog station and kivprog-sim
// stand-ins:
//   event to screen: from each event's time (the station's clock) to its tile drawn in the page
//                    (the next frame after the change), 95th percentile, target <= 250 ms;
//   viewers' cost:   a test run's duration (each run's durationMs as its record gives it) with
//                    20 viewers open against none, rounds taken in turn, target <= 1.01;
//   memory:          the station's resident memory with 20 viewers against none, per viewer,
//                    target <= 1 MiB (a viewer's queue is bounded at that).
// Reads back what it measured (every verdict came, every viewer got its state) before it prints a
// figure; exits 1 on a missed target (0 with --informational), 2 when the read-back fails.
//
//   KIVPROG=build/default/bin/kivprog KIV_SIM=build/default/bin/kivprog-sim \
//   KIV_SHIM=build/default/tests/e2e/libkiv_modem_shim.so node bench/panel_bench.mjs [ROUNDS]
import fs from "node:fs";
import path from "node:path";

import { StandIn, Station, launch, sleep, tempDir, until } from "../tests/browser/station.mjs";

const args = process.argv.slice(2);
const informational = args.includes("--informational");
const rounds = Number(args.find(a => /^\d+$/.test(a)) || 3);
const Lanes = 8, Viewers = 20;

function readBackFailed(what) {
  console.error("panel_bench: read back: " + what);
  process.exit(2);
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : NaN;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(p / 100 * sorted.length) - 1)];
}

const mean = values => values.reduce((a, b) => a + b, 0) / values.length;

const dir = tempDir("kiv-panel-bench-");
const watched = path.join(dir, "ports");
fs.mkdirSync(watched);
const lines = path.join(dir, "runs.jsonl");
const station = await new Station(watched, { args: ["--json", lines] }).ready();
const browser = await launch();
let plugs = 0;

// One round: Lanes stand-ins plugged at once, run to their verdicts and pulled out again; the
// durations of their runs as the station's lines give them.
async function round() {
  const before = fs.existsSync(lines) ? fs.readFileSync(lines, "utf8").split("\n").filter(Boolean).length : 0;
  const stands = [];
  const serials = [];
  // The same places each round, so the slots stay those of one bench; new serials each time.
  for (let i = 0; i < Lanes; ++i) {
    serials.push(`B-${++plugs}`);
    stands.push(new StandIn(watched, `usb-KIV_PROG_B-${i}-if00`, `serial=${serials[i]}`));
  }
  const got = await until(() => {
    const all = fs.existsSync(lines) ? fs.readFileSync(lines, "utf8").split("\n").filter(Boolean) : [];
    return all.length >= before + Lanes && all.slice(before);
  }, "the round's runs", 60000);
  await Promise.all(stands.map(s => s.stop()));
  await sleep(300);
  const runs = got.map(l => JSON.parse(l));
  if (runs.length !== Lanes || runs.some(r => r.verdict !== "passed"))
    readBackFailed("a round's runs: " + runs.map(r => r.verdict).join(", "));
  lastSerials = serials;
  return runs.map(r => r.durationMs);
}
let lastSerials = [];

try {
  // Memory and cost of the viewers.
  await round();  // warms the station up
  const rss0 = rssKiB(station.child.pid);
  const pages = [];
  const without = [], withViewers = [];
  let rss20 = NaN;
  for (let r = 0; r < rounds; ++r) {
    without.push(...await round());
    for (let i = 0; i < Viewers; ++i) {
      // A context each, as separate tablets are: one browser opens at most six connections to a
      // host, and every viewer holds one for its stream.
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport({ width: 1280, height: 1024 });
      await page.goto(station.url);
      pages.push(page);
    }
    for (const page of pages)
      await until(() => page.evaluate(() => window.panel.states > 0), "a viewer's state");
    if (r === 0) rss20 = rssKiB(station.child.pid);
    withViewers.push(...await round());
    // Every viewer saw the round: its tiles hold the round's verdicts.
    for (const page of pages) {
      const shown = await page.$$eval(".tile", all => all.filter(e => e.dataset.verdict === "PASS")
                                                         .map(e => e.querySelector(".serial").textContent));
      if (!lastSerials.every(s => shown.includes(s)))
        readBackFailed(`a viewer shows PASS for ${shown}, not for ${lastSerials}`);
    }
    await Promise.all(pages.splice(0).map(p => p.browserContext().close()));
  }

  // Event to screen: one page, the tiles of a round as they change.
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1024 });
  await page.goto(station.url);
  await until(() => page.evaluate(() => window.panel.states > 0), "the page's state");
  await page.evaluate(() => { window.panel.latencies.length = 0; });
  for (let r = 0; r < rounds; ++r) await round();
  const latencies = await page.evaluate(() => window.panel.latencies);
  if (latencies.length < rounds * Lanes * 5) readBackFailed(`${latencies.length} tile changes measured`);

  const p95 = percentile(latencies, 95);
  const ratio = mean(withViewers) / mean(without);
  const perViewerKiB = (rss20 - rss0) / Viewers;
  const verdict = met => (met ? "met" : "MISSED");
  console.log(`read back: ${without.length + withViewers.length + rounds * Lanes + Lanes} runs passed, ` +
              `${Viewers} viewers each showing every verdict, ${latencies.length} tile changes measured`);
  console.log(`event to screen: median ${percentile(latencies, 50)} ms, 95th ${p95} ms, ` +
              `worst ${Math.max(...latencies)} ms (target 95th <= 250 ms): ${verdict(p95 <= 250)}`);
  console.log(`test run with ${Viewers} viewers / none: ${ratio.toFixed(4)} ` +
              `(${mean(withViewers).toFixed(0)} / ${mean(without).toFixed(0)} ms over ` +
              `${withViewers.length} / ${without.length} runs; target <= 1.01): ${verdict(ratio <= 1.01)}`);
  console.log(`memory per viewer: ${perViewerKiB.toFixed(0)} KiB (station ${rss0} KiB, ` +
              `${rss20} KiB with ${Viewers} viewers; target <= 1024 KiB): ${verdict(perViewerKiB <= 1024)}`);
  const missed = !(p95 <= 250 && ratio <= 1.01 && perViewerKiB <= 1024);
  process.exitCode = missed && !informational ? 1 : 0;
} finally {
  await browser.close();
  await station.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
