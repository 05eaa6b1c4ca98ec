// Drives the Chromium the test started (DevTools on a loopback port, by its WebSocket URL) through puppeteer-core:
// opens each page given, waits for its viewers (window.viewerReady), screenshots each viewport
// that got a viewer, and prints one JSON line per page with what the browser said: console
// errors and warnings, uncaught page errors, failed requests and HTTP answers of 400 or more.
//
//   node drive.cjs NODE_MODULES DEVTOOLS_WS_URL SHOTS_DIR NAME=URL...
"use strict";
const path = require("path");

const [modules, browserWSEndpoint, shots, ...pages] = process.argv.slice(2);
const puppeteer = require(path.join(modules, "puppeteer-core"));
const READY_MS = 60000;

async function visit(browser, name, url) {
  const page = await browser.newPage();
  const seen = {name, url, console: [], pageErrors: [], failedRequests: [], badAnswers: [],
                shots: {}, state: null, ready: false, error: null};
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warn") {
      seen.console.push({type: m.type(), text: m.text()});
    }
  });
  page.on("pageerror", (e) => seen.pageErrors.push(String(e && e.stack || e)));
  page.on("requestfailed", (r) => seen.failedRequests.push(
      {url: r.url(), reason: r.failure() ? r.failure().errorText : ""}));
  page.on("response", (r) => {
    if (r.status() >= 400) seen.badAnswers.push({url: r.url(), status: r.status()});
  });
  try {
    await page.setViewport({width: 1600, height: 560, deviceScaleFactor: 1});
    await page.goto(url, {waitUntil: "load", timeout: READY_MS});
    seen.state = await page.evaluate(
        (ms) => Promise.race([
          window.viewerReady,
          new Promise((_, reject) => setTimeout(
              () => reject(`not ready after ${ms} ms: ${JSON.stringify(window.viewerState)}`), ms)),
        ]),
        READY_MS);
    seen.ready = true;
    for (const id of seen.state.viewers) {
      const element = await page.$(`#${id}`);
      const file = path.join(shots, `${name}-${id}.png`);
      await element.screenshot({path: file});
      seen.shots[id] = file;
    }
  } catch (e) {
    seen.error = String(e && e.stack || e);
    seen.state = await page.evaluate(() => window.viewerState).catch(() => null);
  }
  await page.close();
  return seen;
}

(async () => {
  const browser = await puppeteer.connect({browserWSEndpoint, protocolTimeout: 2 * READY_MS});
  try {
    for (const entry of pages) {
      const at = entry.indexOf("=");
      process.stdout.write(JSON.stringify(
          await visit(browser, entry.slice(0, at), entry.slice(at + 1))) + "\n");
    }
  } finally {
    // The test owns the browser and stops it; this only lets go of the connection.
    await browser.disconnect();
  }
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + "\n");
  process.exit(1);
});
