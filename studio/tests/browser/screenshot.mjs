// Takes a screenshot of a live studio page (a PNG), for the README:
//
//   node screenshot.mjs OUT.png URL [OPTIONS]
//   node screenshot.mjs OUT.png [OPTIONS] -- PROGRAM ARGS...
//
// The second form starts PROGRAM (for example zelk-launch with --serve), takes the studio's URL
// from the "zelk studio: URL" line it writes (or a "url: URL" line), and ends it afterwards.
// Options: --scope PATH.OUTPUT opens a scope on that output, --fold GROUP folds a nested network,
// --select NODE shows that node's metrics, --width PIXELS sets the window's width (1440); each
// but --width may be given more than once. The picture waits until the run has shown some steps.
import { spawn } from "node:child_process";
import { launchBrowser, poll, within } from "./lib.mjs";

const args = process.argv.slice(2);
const usage =
  "usage: node screenshot.mjs OUT.png [--scope PATH.OUTPUT] [--fold GROUP] [--select NODE] [--width PIXELS] (URL | -- PROGRAM ARGS...)";
const out = args.shift();
if (!out || !out.endsWith(".png")) {
  console.error(usage);
  process.exit(2);
}
const scopes = [];
const folds = [];
const selects = [];
let width = 1440;
let url = null;
let command = null;
while (args.length) {
  const a = args.shift();
  if (a === "--scope" && args.length) scopes.push(args.shift());
  else if (a === "--fold" && args.length) folds.push(args.shift());
  else if (a === "--select" && args.length) selects.push(args.shift());
  else if (a === "--width" && args.length) width = Number(args.shift());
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
  const page = await browser.newPage({ viewport: { width, height: 900 }, deviceScaleFactor: 1 });
  page.setDefaultTimeout(15000);
  const response = await page.goto(url);
  if (!response || response.status() !== 200) throw new Error(`the page answered ${response?.status()}`);
  await page.waitForSelector("[data-node]");
  for (const g of folds) {
    await page.click(`[data-fold="${g}"]`);
    await page.waitForSelector(`.node.folded[data-group="${g}"]`);
  }
  for (const s of scopes) {
    await page.click(`[data-port="${s}"]`);
    await page.waitForSelector(`[data-scope="${s}"] .scope-body > *`);
  }
  if (selects.length) for (const n of selects) await page.click(`[data-node="${n}"]`);
  else await (await page.$("[data-node]")).click();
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
