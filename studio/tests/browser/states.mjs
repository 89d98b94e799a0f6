// States and step counts follow the run: node boxes leave "idle", the metrics panel's step count
// grows, and the queue fill of an edge is shown.
import { fail, poll, run } from "./lib.mjs";

await run("states", async (host, browser, page) => {
  await poll(async () => (await page.getAttribute("#run-state", "data-run-state")) === "running", "the run shows as running");
  await poll(async () => {
    const states = await page.$$eval("[data-node]", (els) => els.map((e) => e.dataset.state));
    return states.some((s) => s === "stepping" || s === "waiting" || s === "blocked");
  }, "some node shows a live state");

  await page.click('[data-node="counting/scale"]');
  const steps = async () => Number(await page.getAttribute("[data-steps]", "data-steps"));
  const first = await poll(async () => (await steps()) > 0 && (await steps()), "the panel shows steps of counting/scale");
  await poll(async () => (await steps()) > first + 10, `the step count grows past ${first + 10}`);

  // Every state the panel shows is one of the six.
  const state = await page.textContent('[data-field="state"]');
  if (!["stepping", "waiting", "blocked", "finished", "failed", "idle"].includes(state)) fail(`the panel shows the state '${state}'`);
  const rate = Number(await page.textContent('[data-field="steps_per_second"]'));
  await poll(async () => Number(await page.textContent('[data-field="steps_per_second"]')) > 10,
    `steps per second of a node paced at 100 a second (read ${rate})`);

  // The edge into the collector shows its queue fill as "N/CAPACITY" or "N".
  await poll(async () => {
    const fills = await page.$$eval(".fill-text", (els) => els.map((e) => e.textContent));
    return fills.length > 0 && fills.every((f) => /^\d+(\/\d+)?$/.test(f));
  }, "every edge into a node shows its queue fill");

  // The timeline has samples of the pace dispatcher.
  const timelineHeight = await page.$eval("#timeline", (c) => c.height);
  if (timelineHeight < 14) fail("the timeline has no rows");
});
