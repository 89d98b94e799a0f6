// Takes a screenshot of a live studio page (a PNG), for the README:
//
//   node screenshot.mjs OUT.png URL [--scope PATH.OUTPUT]...
//   node screenshot.mjs OUT.png [--scope PATH.OUTPUT]... -- PROGRAM ARGS...
//
// The second form starts PROGRAM (for example zelk-launch with --serve), takes the studio's URL
// from the "zelk studio: URL" line it writes (or a "url: URL" line), and ends it afterwards. Each
// --scope opens a scope on that output before the picture is taken; the picture waits until the
// run has shown some steps.
import { spawn } from "node:child_process";
import { launchBrowser, poll, within } from "./lib.mjs";

const args = process.argv.slice(2);
const usage = "usage: node screenshot.mjs OUT.png (URL | -- PROGRAM ARGS...) [--scope PATH.OUTPUT]...";
const out = args.shift();
if (!out || !out.endsWith(".png")) {
  console.error(usage);
  process.exit(2);
}
const scopes = [];
let url = null;
let command = null;
while (args.length) {
  const a = args.shift();
  if (a === "--scope" && args.length) scopes.push(args.shift());
  else if (a === "--") {
    command = args.splice(0);
  } else if (!url) url = a;
  else {
    console.error(usage);
    process.exit(2);
  }
}
if (!url && !command) {
  console.error(usage);
  process.exit(2);
}

let child = null;
if (command) {
  child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "pipe"] });
  let seen = "";
  url = await within(new Promise((resolve, reject) => {
    const look = (chunk) => {
      seen += chunk;
      const m = seen.match(/(?:zelk studio: |url: )(http:\/\/\S+)/);
      if (m) resolve(m[1]);
    };
    child.stdout.setEncoding("utf8").on("data", look);
    child.stderr.setEncoding("utf8").on("data", look);
    child.on("exit", (code) => reject(new Error(`${command[0]} exited (${code}) before it wrote its URL:\n${seen}`)));
  }), 60000, `${command[0]} wrote no studio URL`);
}

const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 });
  page.setDefaultTimeout(15000);
  const response = await page.goto(url);
  if (!response || response.status() !== 200) throw new Error(`the page answered ${response?.status()}`);
  await page.waitForSelector("[data-node]");
  for (const s of scopes) {
    await page.click(`[data-port="${s}"]`);
    await page.waitForSelector(`[data-scope="${s}"] .scope-body > *`);
  }
  const first = await page.$("[data-node]");
  await first.click();
  await poll(async () => Number(await page.getAttribute("[data-steps]", "data-steps")) > 0, "the run shows steps", 20000);
  // Let the scopes and the timeline fill for a few pushes.
  await poll(async () => (await page.$$eval(".scope", (els) => els.length)) >= scopes.length, "the scopes are open");
  await page.waitForTimeout(3000);
  await page.mouse.move(0, 0);
  await page.screenshot({ path: out, fullPage: true });
  console.log(`wrote ${out} of ${url.replace(/token=[^&]+/, "token=...")}`);
} finally {
  await browser.close();
  if (child) {
    child.stdin.end();
    child.kill("SIGINT");
    await within(new Promise((resolve) => child.on("exit", resolve)), 15000, "the program did not end").catch(() => child.kill("SIGKILL"));
  }
}
