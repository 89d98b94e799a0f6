// A malformed or unknown WebSocket message gets an error reply and changes nothing; the
// connection stays open and a good request after them is answered.
import { fail, run } from "./lib.mjs";

await run("malformed", async (host, browser, page) => {
  const before = await host.ask("value gain");
  const replies = await page.evaluate(async () => {
    const url = `${location.origin.replace(/^http/, "ws")}/ws${location.search}`;
    const ws = new WebSocket(url);
    const got = [];
    const waiting = [];
    ws.onmessage = (m) => {
      const message = JSON.parse(m.data);
      if (message.type !== "reply") return;
      got.push(message);
      while (waiting.length && got.length >= waiting[0].n) waiting.shift().resolve();
    };
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error("the WebSocket failed"));
    });
    const sent = [
      "not json",
      "[1, 2]",
      "{\"id\": 1}",
      "{\"type\": \"nope\", \"id\": 2}",
      "{\"type\": \"set\", \"id\": 3, \"path\": 5, \"value\": 1}",
      "{\"type\": \"set\", \"id\": 4, \"path\": \"gain\"}",
      "{\"type\": \"set\", \"id\": 5, \"path\": \"gain\", \"value\": [1]}",
      "{\"type\": \"subscribe\", \"id\": 6, \"path\": \"nowhere\", \"output\": \"OUTPUT\"}",
      "{\"type\": \"unsubscribe\", \"id\": 7, \"scope\": \"x\"}",
      "{\"type\": \"set\", \"id\": 8, \"path\": \"gain\", \"value\": 1e999}",
    ];
    for (const text of sent) ws.send(text);
    ws.send(new Uint8Array([123, 125])); // a binary frame
    ws.send(JSON.stringify({ type: "status", id: "last" }));
    const expected = sent.length + 2;
    await new Promise((resolve, reject) => {
      if (got.length >= expected) resolve();
      else waiting.push({ n: expected, resolve });
      setTimeout(() => reject(new Error(`${got.length} replies of ${expected} within 15 s`)), 15000);
    });
    ws.close();
    return got;
  });
  const last = replies.find((r) => r.id === "last");
  if (!last || !last.ok) fail(`the request after the malformed ones was not answered: ${JSON.stringify(last)}`);
  const refusals = replies.filter((r) => r.id !== "last");
  for (const r of refusals) {
    if (r.ok !== false || typeof r.error !== "string" || r.error === "")
      fail(`a malformed message got ${JSON.stringify(r)}`);
  }
  const texts = refusals.map((r) => r.error);
  if (!texts.some((t) => t.startsWith("malformed message: "))) fail(`no "malformed message: ..." among ${texts.join(" | ")}`);
  if (!texts.includes("unknown message type 'nope'")) fail(`no "unknown message type 'nope'" among ${texts.join(" | ")}`);
  if (!texts.includes("no node 'nowhere'")) fail(`no "no node 'nowhere'" among ${texts.join(" | ")}`);
  const unreadable = refusals.find((r) => r.error.startsWith("malformed message: ") && r.id === null);
  if (!unreadable) fail("an unreadable message's reply does not carry the id null");
  const after = await host.ask("value gain");
  if (after !== before) fail(`the gain changed from ${before} to ${after}`);
  if ((await page.getAttribute("#connection", "data-connection")) !== "connected") fail("the page lost its connection");
});
