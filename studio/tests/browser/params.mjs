// Moving the slider of the parameter "gain" changes what the run produces (the collector of the
// test host gets count x gain), the row shows that the change applied, a refused value shows the
// refusal text and the control snaps back.
import { fail, poll, run } from "./lib.mjs";

await run("params", async (host, browser, page) => {
  const row = '[data-param="gain"]';
  const slider = page.locator(`${row} input[type="range"]`);
  const number = page.locator(`${row} input[type="number"]`);
  if ((await slider.count()) !== 1 || (await number.count()) !== 1) fail("the gain row has no slider and number field");
  const collected = async () => Number(await host.ask("collected"));
  await poll(async () => (await collected()) > 0, "the collector receives values");

  await slider.fill("0");
  await poll(async () => (await page.textContent(`${row} .note`)).includes("applied"), "the row shows the change applied");
  if ((await host.ask("value gain")) !== "0") fail(`the network's gain is ${await host.ask("value gain")}, not 0`);
  await poll(async () => (await collected()) === 0, "with gain 0 the collector receives 0");

  await slider.fill("10");
  await poll(async () => {
    const v = await collected();
    return v > 0 && v % 10 === 0;
  }, "with gain 10 the collector receives multiples of 10");
  if ((await number.inputValue()) !== "10") fail(`the number field shows ${await number.inputValue()}`);

  // Above the range: the network refuses, the row says why, the control shows the value held.
  await number.fill("50");
  await number.press("Enter");
  await poll(async () => (await page.textContent(`${row} .note`)).includes("above the maximum"),
    "the row shows the refusal text of a value above the maximum");
  await poll(async () => (await number.inputValue()) === "10", "the number field snaps back to 10");
  if ((await host.ask("value gain")) !== "10") fail("a refused value changed the gain");

  // A text parameter takes a text field; a change from the page is applied.
  const label = page.locator('[data-param="label"] input[type="text"]');
  await label.fill("from the page");
  await label.press("Enter");
  await poll(async () => (await host.ask("value label")) === "from the page", "the text parameter takes the page's text");

  // A nested network's parameter is listed by its path, and settings sit in the folded section.
  if ((await page.locator('[data-param="audio.amplitude"] input[type="range"]').count()) !== 1)
    fail("the nested parameter audio.amplitude has no slider");
  await page.click("#settings-section summary");
  await poll(async () => (await page.locator('#settings [data-param="pace.SECONDS"] input').count()) === 1,
    "the setting pace.SECONDS has a text field");
});
