// Shared helpers of the studio's browser tests: start and stop the test host, drive Chromium
// through playwright-core, and wait for conditions with a deadline (never a bare sleep).
//
// Environment: STUDIO_HOST (the studio_host program), CHROMIUM (default /usr/bin/chromium),
// NODE_PATH (where playwright-core is installed: studio/page/node_modules).
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

// playwright-core from NODE_PATH, else from the page's own packages beside this folder.
function loadPlaywright() {
  const require = createRequire(import.meta.url);
  const places = [...(process.env.NODE_PATH ?? "").split(path.delimiter).filter(Boolean),
                  path.join(here, "..", "..", "page", "node_modules")];
  for (const place of places) {
    try {
      return require(path.join(place, "playwright-core"));
    } catch {
      // the next place
    }
  }
  throw new Error(`playwright-core is not installed in any of: ${places.join(", ")}`);
}

export const { chromium } = loadPlaywright();

export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

export function fail(message) {
  throw new Error(message);
}

// Calls `probe` until it returns a truthy value and returns that value; fails with `message`
// (and the last value or error seen) once `timeoutMs` has passed.
export async function poll(probe, message, timeoutMs = 20000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= deadline) fail(`${message} (within ${timeoutMs} ms; last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// Rejects with `message` when `promise` takes longer than `timeoutMs`.
export function within(promise, timeoutMs, message) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${message} (within ${timeoutMs} ms)`)), timeoutMs);
    }),
  ]);
}

// The test host: a child process serving the test network. Its stdout lines are kept; `ask`
// sends a command and waits for the answer line that starts with "WORD: ".
export async function startHost() {
  const program = process.env.STUDIO_HOST ?? fail("STUDIO_HOST names no program");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  let stderr = "";
  let exited = null;
  const check = () => {
    for (let i = waiters.length - 1; i >= 0; i--) {
      const w = waiters[i];
      const at = lines.findIndex((line, k) => k >= w.from && w.test(line));
      if (at >= 0) {
        waiters.splice(i, 1);
        w.resolve({ line: lines[at], index: at });
      } else if (exited !== null) {
        waiters.splice(i, 1);
        w.reject(new Error(`the host exited (${exited}) before writing the line awaited; stderr:\n${stderr}`));
      }
    }
  };
  let partial = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    partial += chunk;
    const parts = partial.split("\n");
    partial = parts.pop();
    lines.push(...parts);
    check();
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-20000);
  });
  const ended = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      exited = signal ?? code;
      check();
      resolve(exited);
    });
  });

  // The first line at or after `from` that `test` accepts.
  const waitLine = (test, timeoutMs = 20000, from = 0) =>
    within(new Promise((resolve, reject) => {
      waiters.push({ test, from, resolve, reject });
      check();
    }), timeoutMs, "no such line from the host").catch((e) => {
      throw new Error(`${e.message}; host output so far:\n${lines.join("\n")}\nstderr:\n${stderr}`);
    });

  const { line } = await waitLine((l) => l.startsWith("url: "), 20000);
  const url = new URL(line.slice(5).trim());

  const ask = async (command) => {
    const word = command.split(" ")[0];
    const from = lines.length;
    child.stdin.write(`${command}\n`);
    const { line: answer } = await waitLine((l) => l.startsWith(`${word}: `) || l.startsWith("error: "), 20000, from);
    if (answer.startsWith("error: ")) fail(`the host refused '${command}': ${answer}`);
    return answer.slice(word.length + 2);
  };

  // Closes stdin (the host stops its run and exits) and waits for the exit; kills it when it
  // does not end in time, and fails then.
  const stop = async () => {
    if (exited === null) child.stdin.end();
    try {
      return await within(ended, 15000, "the host did not exit after its stdin closed");
    } catch (e) {
      child.kill("SIGKILL");
      await ended;
      throw e;
    }
  };

  return {
    url: url.href,
    origin: url.origin,
    token: url.searchParams.get("token"),
    port: Number(url.port),
    lines,
    waitLine,
    ask,
    stop,
    get stderr() {
      return stderr;
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox"],
    timeout: 30000,
  });
}

// Runs `body(host, browser, page)` with a fresh host, browser and page showing the host's URL,
// and stops them all whatever happens. A failure, or an error of the page's own script, ends
// the process with status 1.
export async function run(name, body, { openPage = true } = {}) {
  if (!fs.existsSync(chromiumPath)) {
    console.log(`${name}: skipped: no Chromium at ${chromiumPath} (Debian: chromium)`);
    process.exit(77);
  }
  const host = await startHost();
  let browser = null;
  const pageErrors = [];
  let failed = null;
  try {
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    context.setDefaultTimeout(20000);
    let page = null;
    if (openPage) {
      page = await context.newPage();
      page.on("pageerror", (e) => pageErrors.push(e.message));
      const response = await page.goto(host.url);
      if (!response || response.status() !== 200) fail(`the page answered ${response?.status()}`);
      await page.waitForSelector("[data-node]");
    }
    await body(host, browser, page, context);
    if (pageErrors.length) fail(`the page's script failed: ${pageErrors.join("; ")}`);
  } catch (e) {
    failed = e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    try {
      const status = await host.stop();
      // A sanitizer's report (a race, a leak) ends the host with a failing status.
      if (status !== 0) failed ??= new Error(`the host ended with ${status}; stderr:\n${host.stderr}`);
    } catch (e) {
      failed ??= e;
    }
  }
  if (failed) {
    console.error(`${name}: FAILED: ${failed.stack ?? failed}`);
    process.exit(1);
  }
  console.log(`${name}: ok`);
}
