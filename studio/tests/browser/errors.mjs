// A node that fails ends the run: the page shows the first error as a banner naming the node,
// and the node's box as failed. The failure is asked for through a Boolean parameter's checkbox.
import { fail, poll, run } from "./lib.mjs";

await run("errors", async (host, browser, page) => {
  if (!(await page.isHidden("#error-banner"))) fail("an error banner shows before any error");
  const box = page.locator('[data-param="fail"] input[type="checkbox"]');
  if ((await box.count()) !== 1) fail("the Boolean parameter 'fail' has no checkbox");
  if (await box.isChecked()) fail("the checkbox of 'fail' is checked while the parameter is false");
  const from = host.lines.length;
  await box.check();
  await host.waitLine((l) => l.startsWith("run failed: ") && l.includes("asked to fail"), 20000, from);
  await host.waitLine((l) => l === "run ended", 20000, from);
  await poll(async () => !(await page.isHidden("#error-banner")), "the error banner shows");
  const banner = await page.textContent("#error-banner");
  if (!banner.includes("counting/scale") || !banner.includes("asked to fail") ||
      (await page.getAttribute("#error-banner", "data-error-node")) !== "counting/scale")
    fail(`the banner reads '${banner}', not the node and its error`);
  await poll(async () => (await page.getAttribute('[data-node="counting/scale"]', "data-state")) === "failed",
    "the failed node's box shows it failed");
  await poll(async () => (await page.getAttribute("#run-state", "data-run-state")) === "ended", "the run shows it ended");
});
