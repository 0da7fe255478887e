// The control page in headless Chromium against the real app: the page is
// opened through the start-up URL, shows the idle state, starts the demo,
// shows the copied orders and counts, saves a setting, shows the app's
// refusal of a bad one, and keeps an offered update installable after a
// failed check.
//
// Needs: CORVANE_APP (the corvane executable), /usr/bin/chromium, and
// playwright-core installed here by scripts/install-deps.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const APP = process.env.CORVANE_APP;
const CHROMIUM = process.env.CORVANE_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

const configDir = mkdtempSync(join(tmpdir(), "corvane-e2e-"));
let app = null;
let browser = null;

after(async () => {
  if (browser) await browser.close();
  if (app && app.exitCode === null) app.kill("SIGKILL");
  rmSync(configDir, { recursive: true, force: true });
});

// Starts the app in browser mode and resolves with its start-up URL.
function startApp() {
  const env = { ...process.env, BROWSER: "true" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.CORVANE_UPDATE_URL;
  app = spawn(APP, ["--browser", "--port", "0", "--config-dir", configDir], {
    env, stdio: ["ignore", "pipe", "pipe"],
  });
  let err = "";
  app.stderr.on("data", (d) => { err += d; });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no start-up URL; stderr: ${err}`)), 30000);
    app.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/Corvane is running\. Open: (http:\/\/127\.0\.0\.1:\d+\/\?t=[\w-]{32})\n/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    app.on("exit", (code) => reject(new Error(`app ended with ${code}; stderr: ${err}`)));
  });
}

test("the control page drives the app", { timeout: 120000 }, async () => {
  assert.ok(APP, "CORVANE_APP names the corvane executable");
  const url = await startApp();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  const context = await browser.newContext();
  const page = await context.newPage();
  const refusals = [];
  page.on("response", (r) => { if (r.status() === 403) refusals.push(r.url()); });

  await page.goto(url);
  // The token hand-over leaves the address without the token.
  assert.equal(new URL(page.url()).search, "");
  await page.locator("#status-word").filter({ hasText: "Idle" }).waitFor({ timeout: 15000 });

  await page.click("#btn-demo");
  await page.locator("#badge-demo").waitFor({ state: "visible", timeout: 15000 });
  await page.locator("#status-word").filter({ hasText: "Running" }).waitFor({ timeout: 15000 });
  await page.waitForFunction(() => Number(document.getElementById("c-placed").textContent) >= 1,
                             null, { timeout: 30000 });
  await page.waitForFunction(() => Number(document.getElementById("c-received").textContent) >= 1);
  await page.locator("#log-body").filter({ hasText: "SPY" }).waitFor({ timeout: 15000 });

  // A setting saved through the form reaches the app.
  await page.fill("#s-host", "10.0.0.7");
  await page.click("#btn-save");
  await page.locator("#save-msg").filter({ hasText: "Settings saved." }).waitFor({ timeout: 15000 });
  const state = await page.evaluate(async () => (await fetch("/api/state")).json());
  assert.equal(state.settings.host, "10.0.0.7");
  assert.equal(state.demo, true);

  // A value the form cannot offer, refused by the app: its message is shown.
  await page.evaluate(() => {
    const select = document.getElementById("s-mode");
    select.add(new Option("demo", "demo"));
    select.value = "demo";
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await page.click("#btn-save");
  await page.locator("#save-msg").filter({ hasText: "Mode must be paper or live" })
    .waitFor({ timeout: 15000 });
  const after400 = await page.evaluate(async () => (await fetch("/api/state")).json());
  assert.equal(after400.settings.mode, "paper");

  // After an offer, a failed manual check replaces the update record with the
  // error alone; the app still installs the offer it knows, so the page keeps
  // the install button. The update records are played to a second page.
  const updates = await context.newPage();
  let record = { status: "available", version: "9.9.9", notes: "Faster." };
  await updates.route("**/api/state", async (route) => {
    const real = await (await route.fetch()).json();
    await route.fulfill({ json: { ...real, update: record } });
  });
  await updates.route("**/api/update/check", async (route) => {
    record = { status: "error", error: "Could not check for updates" };
    await route.fulfill({ json: { ok: true } });
  });
  await updates.goto(new URL("/", url).href);
  await updates.locator("#btn-install").waitFor({ state: "visible", timeout: 15000 });
  await updates.evaluate(() => document.getElementById("btn-check").click());
  await updates.locator("#upd-error").filter({ hasText: "Could not check for updates" })
    .waitFor({ timeout: 15000 });
  assert.equal(await updates.locator("#btn-install").isVisible(), true);
  await updates.close();

  assert.deepEqual(refusals, []);
  app.kill("SIGINT");
  const code = await new Promise((resolve) => app.on("exit", resolve));
  assert.equal(code, 0);
});
