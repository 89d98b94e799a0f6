// A scope on the tone's frames shows per-channel levels that move; a scope on a number shows a
// chart; closing a scope removes it.
import { fail, poll, run } from "./lib.mjs";

await run("scope", async (host, browser, page) => {
  await page.click('[data-port="audio/tone.OUTPUT"]');
  const scope = '[data-scope="audio/tone.OUTPUT"]';
  await page.waitForSelector(`${scope} .meter[data-level]`);
  const channels = await page.locator(`${scope} .meter`).count();
  if (channels !== 2) fail(`the frame scope shows ${channels} meters, not one per channel (2)`);

  // The tone's level rises and falls over two seconds: the meters must see it move by 3 dB or
  // more.
  const seen = [];
  await poll(async () => {
    const level = Number(await page.getAttribute(`${scope} .meter[data-channel="0"]`, "data-level"));
    if (Number.isFinite(level) && level > -90) seen.push(level);
    return seen.length > 2 && Math.max(...seen) - Math.min(...seen) > 3;
  }, "the level of channel 0 moves", 20000, 100);
  if (Math.max(...seen) > 0.1) fail(`a level above 0 dBFS: ${Math.max(...seen)}`);
  // Channel 1 carries half the amplitude: about 6 dB below channel 0.
  const [a, b] = await page.$$eval(`${scope} .meter`, (els) => els.map((e) => Number(e.dataset.level)));
  if (!(a - b > 3 && a - b < 9)) fail(`channel 1 reads ${b} dBFS against channel 0's ${a}, not about 6 dB below`);
  if (!(await page.textContent(`${scope} .dropped`)).startsWith("dropped ")) fail("the scope does not show its dropped count");

  // A number scope from the node panel.
  await page.click('[data-node="counting/scale"]');
  await page.click('[data-scope-button="counting/scale.OUTPUT"]');
  await page.waitForSelector('[data-scope="counting/scale.OUTPUT"] .uplot');

  await page.click(`${scope} .close`);
  await poll(async () => (await page.locator(scope).count()) === 0, "the closed scope is gone");
});
