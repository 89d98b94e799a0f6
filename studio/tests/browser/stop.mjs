// Stop ends the run (the host says "run ended"), the page shows it ended, Start (which this host
// allows) begins a new run, and Stop ends that one too.
import { fail, poll, run } from "./lib.mjs";

await run("stop", async (host, browser, page) => {
  const state = () => page.getAttribute("#run-state", "data-run-state");
  await poll(async () => (await state()) === "running", "the run shows as running");
  if (!(await page.isDisabled("#start"))) fail("Start is enabled while the run goes on");
  const from = host.lines.length;
  await page.click("#stop");
  await host.waitLine((l) => l === "run ended", 20000, from);
  await poll(async () => (await state()) === "ended", "the page shows the run ended");
  await poll(async () => !(await page.isDisabled("#start")), "Start is enabled once the run has ended");

  const again = host.lines.length;
  await page.click("#start");
  await poll(async () => (await state()) === "running", "Start begins a new run");
  await poll(async () => (await page.textContent("#run-number")) === "run 2", "the page shows the second run");
  await page.click("#stop");
  await host.waitLine((l) => l === "run ended", 20000, again);

  // The status dump on request.
  await page.click("#status");
  await poll(async () => (await page.textContent("#status-text")).length > 0, "the status dialog shows the dump");
});
