// A scripted WebSocket client built on the npm `ws` package; the same
// script and output as ws_peer.py, so a test can run either.
//
// Usage: node ws_peer.mjs SCRIPT (a JSON object: url, protocols, origin,
// steps). Steps: send, sendBinary, ping, expect (with timeout), listen,
// close. Events are printed as JSON lines.

import { createRequire } from "node:module";

const require = createRequire(new URL("../../node_modules/", import.meta.url));
const WebSocket = require("ws");

const script = JSON.parse(process.argv[2]);
const emit = (event) => console.log(JSON.stringify(event));
// Ends once standard output has taken every event. Into a pipe, a large
// message is written only as fast as the test reads it, and an exit before
// then loses the rest, the events after it too.
const finish = () => process.stdout.write("", () => process.exit(0));

const ws = new WebSocket(script.url, script.protocols ?? [], {
  origin: script.origin,
  perMessageDeflate: false,
  maxPayload: 0,
});

// Messages not yet taken by a step, and the step waiting for one.
const inbox = [];
let waiter = null;
let closed = false;

ws.on("unexpected-response", (_request, response) => {
  emit({ event: "refused", status: response.statusCode });
  closed = true;
  finish();
});
ws.on("message", (data, isBinary) => {
  if (isBinary) emit({ event: "binary", size: data.length });
  else {
    const message = data.toString();
    emit({ event: "message", data: message });
    inbox.push(message);
  }
  if (waiter) waiter();
});
ws.on("close", (code, reason) => {
  closed = true;
  emit({ event: "close", code, reason: reason.toString() });
  if (waiter) waiter();
});
ws.on("error", () => {});
// A peer that ends without having seen its socket close says so, and how
// far the socket got, so a test that looks for the close can tell why.
process.on("exit", (code) => {
  if (!closed) emit({ event: "exit", code, readyState: ws.readyState });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());

// Takes messages until one contains needle or the time is up.
async function take(seconds, needle) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    while (inbox.length > 0) {
      const message = inbox.shift();
      if (needle !== undefined && message.includes(needle)) return true;
    }
    const left = deadline - Date.now();
    if (left <= 0 || closed) return false;
    let timer;
    await new Promise((resolve) => {
      waiter = resolve;
      timer = setTimeout(resolve, left);
    });
    clearTimeout(timer);
    waiter = null;
  }
}

ws.on("open", async () => {
  emit({ event: "open", protocol: ws.protocol });
  for (const step of script.steps ?? []) {
    if (closed) break;
    if ("send" in step) ws.send(step.send.repeat(step.repeat ?? 1));
    else if ("sendBinary" in step) ws.send(Buffer.from(step.sendBinary), { binary: true });
    else if ("ping" in step) {
      const pong = new Promise((resolve) => ws.once("pong", resolve));
      ws.ping(step.ping);
      await Promise.race([pong, sleep(10000)]);
      emit({ event: "pong" });
    } else if ("expect" in step) {
      if (!(await take(step.timeout ?? 10, step.expect))) {
        emit({ event: "timeout", expected: step.expect });
        break;
      }
    } else if ("listen" in step) await take(step.listen);
    else if ("close" in step) ws.close(step.close);
  }
  if (!closed) ws.close();
  while (!closed) await sleep(20);
  finish();
});
