// 200 WebSockets opened and closed from the page leave no thread and no memory behind in the
// serving process.
//
// Bounds: after the cycles the host has no more threads than before (each session lives on the
// one server thread), and its resident memory has grown by less than 8 MiB. A leak of a session
// (its buffers, its queue of 64 messages of a few kilobytes each) would pass 8 MiB well before 200
// sessions; the bound leaves room for the allocator's own caches after a warm-up of 20 cycles.
// Under AddressSanitizer or ThreadSanitizer freed memory is held back for a while, so the resident
// size is not compared there: AddressSanitizer's leak check at the host's exit stands in for it.
import { fail, poll, run } from "./lib.mjs";

const CYCLES = 200;
const WARM_UP = 20;
const RSS_BOUND_KB = 8 * 1024;

// Opens and closes `n` WebSockets one after another, each after its hello came.
async function cycle(page, n) {
  const done = await page.evaluate(async (count) => {
    const url = `${location.origin.replace(/^http/, "ws")}/ws${location.search}`;
    let ok = 0;
    for (let i = 0; i < count; i++) {
      await new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        const timer = setTimeout(() => reject(new Error(`cycle ${i}: no hello within 15 s`)), 15000);
        ws.onmessage = (m) => {
          if (JSON.parse(m.data).type === "hello") ws.close();
        };
        ws.onerror = () => reject(new Error(`cycle ${i}: the WebSocket failed`));
        ws.onclose = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      ok++;
    }
    return ok;
  }, n);
  if (done !== n) fail(`${done} of ${n} cycles completed`);
}

await run("cycles", async (host, browser, page) => {
  const pages = async () => Number(await host.ask("pages"));
  await poll(async () => (await pages()) === 1, "the page is the one connected");
  await cycle(page, WARM_UP);
  await poll(async () => (await pages()) === 1, "the warm-up's sessions end");
  const threads = Number(await host.ask("threads"));
  const rss = Number(await host.ask("rss"));

  await cycle(page, CYCLES);
  await poll(async () => (await pages()) === 1, "every closed session ends", 15000);
  await poll(async () => Number(await host.ask("threads")) <= threads,
    `the host is back to ${threads} threads`, 20000);
  const grown = Number(await host.ask("rss")) - rss;
  const build = await host.ask("build");
  console.log(`cycles: ${CYCLES} cycles, threads ${threads}, rss grew by ${grown} kB (bound ${RSS_BOUND_KB} kB, ${build} build)`);
  if (build === "plain" && grown > RSS_BOUND_KB) fail(`the resident memory grew by ${grown} kB over ${CYCLES} cycles`);
  // The page's own connection is still served.
  await poll(async () => (await page.getAttribute("#connection", "data-connection")) === "connected",
    "the page stays connected");
});
