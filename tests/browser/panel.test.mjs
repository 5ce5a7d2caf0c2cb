// The station's panel in a real browser against kivprog station and kivprog-sim stand-ins plugged
// into its watched folder: tiles come with the programmers, verdicts arrive, an unplugged slot
// dims, the page comes back after the station restarts, controls need the token, and sixteen
// slots fit a desk screen and read on a tablet; bad input from the page's own origin leaves it live.
//
//   KIVPROG=... KIV_SIM=... [KIV_SHIM=...] [CHROMIUM=/usr/bin/chromium]
//   [KIV_PANEL_SCREENSHOTS=DIR] node --test panel.test.mjs
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { StandIn, Station, freePort, launch, sleep, tempDir, tiles, until } from "./station.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function open(station, width = 1280, height = 1024) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  // Nothing leaves this machine: any request to another place fails the test.
  const elsewhere = [];
  page.on("request", r => { if (!r.url().startsWith(station.url)) elsewhere.push(r.url()); });
  await page.goto(station.url);
  await until(() => page.evaluate(() => window.panel.states > 0), "the first state event");
  page.elsewhere = elsewhere;
  return page;
}

test("tiles appear on plug, verdicts arrive, an unplugged slot dims", async () => {
  const dir = tempDir("kiv-panel-");
  const station = await new Station(dir).ready();
  const plugged = [];
  try {
    const page = await open(station);
    assert.equal((await tiles(page)).length, 0);
    plugged.push(new StandIn(dir, "usb-KIV_PROG_KP-1-if00", "serial=KP-1"),
                 new StandIn(dir, "usb-KIV_PROG_KP-2-if00", "serial=KP-2,vcc=410"));
    await until(async () => (await tiles(page)).length === 2, "two tiles");
    const byPort = async () => Object.fromEntries((await tiles(page)).map(t => [path.basename(t.port), t]));
    await until(async () => {
      const t = await byPort();
      return t["usb-KIV_PROG_KP-1-if00"]?.verdict === "PASS" &&
             t["usb-KIV_PROG_KP-2-if00"]?.verdict === "FAIL";
    }, "PASS and FAIL", 30000);
    let t = await byPort();
    const pass = t["usb-KIV_PROG_KP-1-if00"], fail = t["usb-KIV_PROG_KP-2-if00"];
    assert.equal(pass.serial, "KP-1");
    // The failed reading against its window; the colours from the verdict word alone.
    assert.match(fail.details, /VCC 4\.10 V, allowed 3\.\d\d-3\.\d\d V/);
    assert.equal(pass.border, "rgb(31, 157, 85)");
    assert.equal(fail.border, "rgb(208, 49, 45)");
    assert.ok(pass.opacity > 0.9);
    // Today's figures follow the verdicts.
    await until(() => page.$eval("#c-runs", e => e.textContent === "2"), "two runs counted");
    assert.equal(await page.$eval("#c-failed", e => e.textContent), "1");
    assert.equal(await page.$eval("#c-yield", e => e.textContent), "50 %");

    plugged[1].unplug();
    await until(async () => (await byPort())["usb-KIV_PROG_KP-2-if00"].classes.includes("absent"),
                "the unplugged slot dimmed");
    t = await byPort();
    assert.ok(t["usb-KIV_PROG_KP-2-if00"].opacity < 0.6);
    assert.equal(t["usb-KIV_PROG_KP-2-if00"].verdict, "FAIL");  // the last verdict stays, dimmed
    assert.deepEqual(page.elsewhere, []);
  } finally {
    await Promise.all(plugged.map(s => s.stop()));
    await station.stop();
  }
});

test("a control without the token is refused; with it, it is done and logged", async () => {
  const dir = tempDir("kiv-panel-");
  const station = await new Station(dir).ready();
  try {
    const page = await open(station);
    // View only: no control is shown, and a request made anyway is refused.
    assert.equal(await page.$eval(".controls", e => getComputedStyle(e).display), "none");
    assert.equal(await page.evaluate(() => window.panel.control({ action: "stop" })), 403);
    const texts = await page.evaluate(() => JSON.parse(document.getElementById("texts").textContent));
    assert.equal(await page.$eval("#said", e => e.textContent), texts.refused);
    assert.equal(await page.$eval("#watching", e => e.textContent), texts.watching);

    await page.type("#token", station.token);
    await page.click("#unlock");
    await page.$eval("#operator", e => { e.value = ""; });
    await page.type("#operator", "Ann Smith");
    await page.click("#set-operator");
    await page.click("#stop");
    await until(() => page.$eval("#watching", (e, t) => e.textContent === t, texts.stopped),
                "watching stopped");
    await until(() => /panel: operator set to 'Ann Smith' \(from 127\.0\.0\.1\)/.test(station.log) &&
                      /panel: watching stopped \(from 127\.0\.0\.1\)/.test(station.log),
                "the controls in the station's log: " + station.log);
    const state = await page.evaluate(async () => {
      const r = await fetch("events");
      const reader = r.body.getReader();
      let text = "";
      while (!text.includes("\n\n")) text += new TextDecoder().decode((await reader.read()).value);
      reader.cancel();
      return JSON.parse(text.split("data: ")[1].split("\n")[0]);
    });
    assert.equal(state.station.operator, "Ann Smith");
    assert.equal(state.station.watching, false);
  } finally {
    await station.stop();
  }
});

test("bad input from the page's own origin: the page stays live and the run's verdict arrives", async () => {
  const dir = tempDir("kiv-panel-");
  const station = await new Station(dir).ready();
  const plugged = [];
  const contexts = [];
  try {
    const page = await open(station);
    plugged.push(new StandIn(dir, "usb-KIV_PROG_KP-7-if00", "serial=KP-7"));
    await until(async () => (await tiles(page))[0]?.classes.includes("v-run"), "a run under way");
    const eventsBefore = await page.evaluate(() => window.panel.events);

    // Viewers that open the stream and then sit there: eight browsers of their own (one browser
    // opens at most six connections to a host), six streams each, from the station's origin.
    const idle = [];
    for (let i = 0; i < 8; ++i) {
      const context = await browser.createBrowserContext();
      contexts.push(context);
      const viewer = await context.newPage();
      await viewer.goto(station.url + "metrics");
      await viewer.evaluate(() => {
        window.streams = Array.from({ length: 6 }, () => new EventSource("events"));
      });
      idle.push(viewer);
    }
    const openStreams = v => v.evaluate(() => window.streams.filter(s => s.readyState === EventSource.OPEN).length);
    for (const v of idle) await until(async () => await openStreams(v) === 6, "six idle streams open");

    // A token guessed wrong 1,000 times, five requests at a time, and a body far over the bound
    // with the right one.
    const answers = await page.evaluate(async () => {
      const statuses = {};
      let next = 0;
      const guess = async () => {
        while (next < 1000) {
          const i = next++;
          const r = await fetch("control", { method: "POST", headers: { "X-Panel-Token": "guess-" + i },
                                             body: JSON.stringify({ action: "stop" }) });
          statuses[r.status] = (statuses[r.status] || 0) + 1;
        }
      };
      await Promise.all(Array.from({ length: 5 }, guess));
      return statuses;
    });
    assert.deepEqual(answers, { 403: 1000 });
    const oversized = await page.evaluate(async token => {
      const r = await fetch("control", {
        method: "POST", headers: { "X-Panel-Token": token },
        body: JSON.stringify({ action: "operator", value: "x".repeat(256 * 1024) }) });
      return r.status;
    }, station.token);
    assert.equal(oversized, 413);
    assert.doesNotMatch(station.log, /panel: operator set to/);

    // The run went on: its verdict reaches the page, which kept its stream throughout, and the
    // idle viewers are still served.
    await until(async () => (await tiles(page))[0]?.verdict === "PASS", "the verdict", 30000);
    await until(() => page.$eval("#c-runs", e => e.textContent === "1"), "the run counted");
    assert.ok(await page.evaluate(() => window.panel.events) > eventsBefore);
    assert.equal(await page.evaluate(() => window.panel.states), 1);
    assert.equal(await page.evaluate(() => document.body.classList.contains("away")), false);
    for (const v of idle) assert.equal(await openStreams(v), 6);
  } finally {
    await Promise.all(contexts.map(c => c.close()));
    await Promise.all(plugged.map(s => s.stop()));
    await station.stop();
  }
});

test("the page survives the station's restart: station away, then back", async () => {
  const dir = tempDir("kiv-panel-");
  const port = await freePort();
  let station = await new Station(dir, { port }).ready();
  const plugged = [];
  try {
    const page = await open(station);
    assert.equal(await page.evaluate(() => document.body.classList.contains("away")), false);
    await station.stop();
    await until(() => page.evaluate(() => document.body.classList.contains("away")), "station away");
    const texts = await page.evaluate(() => JSON.parse(document.getElementById("texts").textContent));
    assert.equal(await page.$eval("#away", e => e.innerText), texts.stationAway);
    await sleep(1500);  // away for a while: the browser keeps trying
    station = await new Station(dir, { port }).ready();
    await until(() => page.evaluate(() => !document.body.classList.contains("away") &&
                                          window.panel.states >= 2), "back after the restart");
    plugged.push(new StandIn(dir, "usb-KIV_PROG_KP-3-if00", "serial=KP-3"));
    await until(async () => (await tiles(page)).some(t => t.serial === "KP-3"),
                "the new station's tile");
  } finally {
    await Promise.all(plugged.map(s => s.stop()));
    await station.stop();
  }
});

test("each viewer chooses its language; the station's texts and the failing pin follow", async () => {
  const dir = tempDir("kiv-panel-");
  const station = await new Station(dir).ready();
  const plugged = [new StandIn(dir, "usb-KIV_PROG_KP-5-if00", "serial=KP-5,vcc=410")];
  try {
    const page = await open(station);
    await until(async () => (await tiles(page))[0]?.verdict === "FAIL", "FAIL", 30000);
    const other = await open(station);  // a second viewer keeps its own language
    for (const [code, watching, reading] of [["de", "überwacht", /VCC 4\.10 V, erlaubt 3\.\d\d-3\.\d\d V/],
                                             ["zh", "监视中", /VCC 4\.10 V，允许 3\.\d\d-3\.\d\d V/],
                                             ["en", "watching", /VCC 4\.10 V, allowed 3\.\d\d-3\.\d\d V/]]) {
      await page.select("#language", code);
      await until(() => page.evaluate(c => document.documentElement.lang === c, code), "the page in " + code);
      await until(() => page.$eval("#watching", (e, w) => e.textContent === w, watching), "watching in " + code);
      assert.match((await tiles(page))[0].details, reading);
      // The verdict word is the same in every language, and so is its colour.
      assert.equal((await tiles(page))[0].verdict, "FAIL");
      assert.equal(await other.$eval("#watching", e => e.textContent), "watching");
    }
  } finally {
    await Promise.all(plugged.map(s => s.stop()));
    await station.stop();
  }
});

test("16 slots fit 1280x1024 and read on a 1024x600 tablet", async () => {
  const dir = tempDir("kiv-panel-");
  const station = await new Station(dir, { args: ["--station-name", "Line 2 bench 4"] }).ready();
  const plugged = [];
  try {
    for (let i = 1; i <= 16; ++i) {
      const switches = ["serial=KP-" + (100 + i)];
      if (i % 5 === 2) switches.push("vcc=410");
      if (i % 7 === 3) switches.push("low=SCK");
      if (i === 11) switches.push("silence@A0");
      plugged.push(new StandIn(dir, "usb-KIV_PROG_KP-" + (100 + i) + "-if00", switches.join(",")));
    }
    const page = await open(station);
    await until(async () => (await tiles(page)).filter(t => t.verdict).length === 16,
                "16 verdicts", 60000);
    const shots = process.env.KIV_PANEL_SCREENSHOTS;
    // In English and in Chinese, whose wide characters must fit as well.
    for (const [width, height, name, language] of [[1280, 1024, "panel-1280x1024", "en"],
                                                   [1024, 600, "panel-tablet-1024x600", "en"],
                                                   [1280, 1024, "panel-1280x1024-zh", "zh"],
                                                   [1024, 600, "panel-tablet-1024x600-zh", "zh"]]) {
      if (await page.$eval("#language", e => e.value) !== language) {
        await page.select("#language", language);
        await until(() => page.evaluate(c => document.documentElement.lang === c &&
                                             document.querySelectorAll(".tile").length === 16, language),
                    "the page in " + language);
      }
      await page.setViewport({ width, height });
      await sleep(200);
      const boxes = await page.$$eval(".tile", all => all.map(e => {
        const r = e.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom,
                 verdictPx: parseFloat(getComputedStyle(e.querySelector(".verdict")).fontSize),
                 slotPx: parseFloat(getComputedStyle(e.querySelector(".slot")).fontSize),
                 verdictFits: e.querySelector(".verdict").scrollWidth <= e.clientWidth };
      }));
      assert.equal(boxes.length, 16);
      for (const b of boxes) {
        assert.ok(b.left >= 0 && b.top >= 0 && b.right <= width && b.bottom <= height,
                  `${width}x${height}: a tile off the screen ${JSON.stringify(b)}`);
        assert.ok(b.verdictPx >= 22 && b.slotPx >= 14 && b.verdictFits,
                  `${width}x${height}: letters too small ${JSON.stringify(b)}`);
      }
      if (shots) {
        fs.mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: path.join(shots, name + ".png") });
      }
    }
  } finally {
    await Promise.all(plugged.map(s => s.stop()));
    await station.stop();
  }
});
