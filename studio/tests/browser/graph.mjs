// The page shows every node and every group of the network, with edges labelled by their
// terminals, and a group folds into one box and unfolds again.
import { fail, poll, run } from "./lib.mjs";

const NODES = ["pace", "counting/count", "counting/scale", "audio/tone", "collected", "listen"];
const GROUPS = ["counting", "audio"];

await run("graph", async (host, browser, page) => {
  const shown = async (attr) => page.$$eval(`[${attr}]`, (els, a) => els.map((e) => e.getAttribute(a)), attr);
  await poll(async () => {
    const nodes = await shown("data-node");
    return NODES.every((n) => nodes.includes(n));
  }, `every node is drawn: ${NODES.join(", ")}`);
  const nodes = await shown("data-node");
  if (nodes.length !== NODES.length) fail(`the picture has the nodes ${nodes.join(", ")}, not ${NODES.join(", ")}`);
  const groups = await shown("data-group");
  for (const g of GROUPS) if (!groups.includes(g)) fail(`the group '${g}' is not drawn (groups: ${groups.join(", ")})`);

  // Each node box names its kind; edges name their terminals.
  const scale = await page.textContent('[data-node="counting/scale"]');
  if (!scale.includes("scale") || !scale.includes("Scale")) fail(`the box of counting/scale reads '${scale}'`);
  const labels = await page.$$eval(".edge-label", (els) => els.map((e) => e.textContent));
  for (const label of ["VALUE → TICK", "TICK → INPUT", "OUTPUT → SCALED", "SCALED → INPUT", "FRAMES → INPUT"])
    if (!labels.includes(label)) fail(`no edge is labelled '${label}' (labels: ${labels.join(", ")})`);

  // Folded, a group is one box and its nodes are gone; unfolded, they come back.
  await page.click('[data-fold="counting"]');
  await poll(async () => (await shown("data-node")).every((n) => !n.startsWith("counting/")),
    "folding 'counting' hides its nodes");
  await page.waitForSelector('.node.folded[data-group="counting"]');
  await page.click('[data-fold="counting"]');
  await poll(async () => (await shown("data-node")).includes("counting/scale"), "unfolding 'counting' shows its nodes");

  // The legend names every state.
  const legend = await page.textContent("#legend");
  for (const s of ["stepping", "waiting", "blocked", "finished", "failed", "idle"])
    if (!legend.includes(s)) fail(`the legend lacks '${s}'`);
});
