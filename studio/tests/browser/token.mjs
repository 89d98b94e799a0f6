// Without the token, or with a wrong one, the page, its assets and its WebSocket answer 403.
import http from "node:http";
import { fail, run } from "./lib.mjs";

// The status of a WebSocket upgrade request (101 when it is taken).
function upgradeStatus(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1",
      port,
      path,
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        ...headers,
      },
      timeout: 5000,
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on("response", (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("timeout", () => req.destroy(new Error("no answer")));
    req.on("error", reject);
    req.end();
  });
}

await run("token", async (host, browser, page, context) => {
  const wrong = "0".repeat(32);
  const cases = [
    ["/", 403],
    [`/?token=${wrong}`, 403],
    [`/?token=${host.token.slice(0, -1)}`, 403],
    [`/?token=${host.token}x`, 403],
    [`/?token=${host.token}`, 200],
  ];
  for (const [path, status] of cases) {
    const res = await fetch(`${host.origin}${path}`);
    if (res.status !== status) fail(`GET ${path} answered ${res.status}, not ${status}`);
  }
  const page2 = await context.newPage();
  const answer = await page2.goto(`${host.origin}/?token=${wrong}`);
  if (answer.status() !== 403) fail(`the browser got ${answer.status()} with a wrong token`);

  for (const [path, status] of [
    ["/ws", 403],
    [`/ws?token=${wrong}`, 403],
    [`/ws?token=${host.token}`, 101],
  ]) {
    const got = await upgradeStatus(host.port, path);
    if (got !== status) fail(`the WebSocket at ${path} answered ${got}, not ${status}`);
  }
  // A cookie with a wrong token does not open the WebSocket either.
  const cookie = await upgradeStatus(host.port, "/ws", { Cookie: `zelk_studio=${wrong}` });
  if (cookie !== 403) fail(`a wrong cookie got ${cookie}`);
  // From a page of another origin the WebSocket is refused even with the token.
  const foreign = await upgradeStatus(host.port, `/ws?token=${host.token}`, { Origin: "http://example.invalid" });
  if (foreign !== 403) fail(`another origin got ${foreign}`);
}, { openPage: false });
