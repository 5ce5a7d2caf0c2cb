// What the panel's browser tests and its benchmark share: kivprog station with --panel in the
// background, kivprog-sim stand-ins plugged into its watched folder by their links, and Debian's
// Chromium driven by puppeteer-core.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

export const KIVPROG = process.env.KIVPROG;
export const SIM = process.env.KIV_SIM;
export const SHIM = process.env.KIV_SHIM || "";
export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(process.env.TEST_TMPDIR || os.tmpdir(), prefix));
}

export const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Waits until test() is true, looking every 20 ms; throws with what after the time is up.
export async function until(test, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) throw new Error("waited " + ms + " ms for " + what);
    await sleep(20);
  }
}

// A loopback port nobody listens on now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// kivprog station watching dir, its panel at 127.0.0.1:port (0: any free one).
export class Station {
  constructor(dir, { port = 0, job = "test", args = [] } = {}) {
    this.dir = dir;
    this.log = "";
    const env = { ...process.env, ASAN_OPTIONS: "verify_asan_link_order=0:detect_leaks=0" };
    if (SHIM) env.LD_PRELOAD = SHIM;
    this.child = spawn(KIVPROG, ["station", "--job", job, "--watch", dir, "--db", "",
                                 "--panel", "127.0.0.1:" + port, ...args],
                       { env, stdio: ["ignore", "pipe", "pipe"] });
    const take = chunk => { this.log += chunk.toString(); };
    this.child.stdout.on("data", take);
    this.child.stderr.on("data", take);
    this.ended = new Promise(resolve => this.child.on("exit", (code, signal) => resolve({ code, signal })));
  }
  async ready() {
    const m = await until(() => /panel at http:\/\/127\.0\.0\.1:(\d+)\//.exec(this.log) &&
                                /controls take the token (\S+)/.exec(this.log) &&
                                /Ctrl-C ends/.test(this.log) &&
                                [/panel at http:\/\/127\.0\.0\.1:(\d+)\//.exec(this.log)[1],
                                 /controls take the token (\S+)/.exec(this.log)[1]],
                          "the station's panel: " + this.log, 10000);
    this.port = Number(m[0]);
    this.token = m[1];
    this.url = "http://127.0.0.1:" + this.port + "/";
    return this;
  }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGINT");
    return this.ended;
  }
}

// A kivprog-sim stand-in plugged into the watched folder under name.
export class StandIn {
  constructor(dir, name, switches = "") {
    this.link = path.join(dir, name);
    this.child = spawn(SIM, ["--link", this.link, ...(switches ? [switches] : [])],
                       { stdio: ["ignore", "ignore", "ignore"] });
    this.ended = new Promise(resolve => this.child.on("exit", resolve));
  }
  unplug() { this.child.kill("SIGUSR1"); }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    return this.ended;
  }
}

export function launch() {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Root in a container has no sandbox to give; the page is our own.
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
           "--disable-extensions", "--disable-background-networking", "--font-render-hinting=none"],
  });
}

// The tiles as the page shows them.
export function tiles(page) {
  return page.$$eval(".tile", all => all.map(e => {
    const style = getComputedStyle(e);
    return {
      slot: e.dataset.slot, port: e.dataset.port, verdict: e.dataset.verdict, classes: e.className,
      text: e.innerText, opacity: Number(style.opacity), border: style.borderTopColor,
      serial: e.querySelector(".serial").textContent,
      details: e.querySelector(".details").innerText,
    };
  }));
}
