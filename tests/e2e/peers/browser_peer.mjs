// A headless Chromium page on http://127.0.0.1:5173 that talks to the
// server the way the web client does, so the browser itself judges the
// CORS answers and the WebSocket handshake.
//
// Usage: node browser_peer.mjs SCRIPT (a JSON object: port, ticket; or port
// and image, an asset path the page loads and nothing else).
// Prints one JSON object: what the page saw, or {"skipped": reason} when
// the page's port is taken.

import http from "node:http";
import net from "node:net";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../node_modules/", import.meta.url));
const { chromium } = require("playwright-core");

const script = JSON.parse(process.argv[2]);
const api = `http://127.0.0.1:${script.port}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const page_server = http.createServer((_request, response) => {
  response.writeHead(200, { "content-type": "text/html" });
  response.end("<!doctype html><title>tessellwind</title>");
});
try {
  await new Promise((resolve, reject) => {
    page_server.once("error", reject);
    page_server.listen(5173, "127.0.0.1", resolve);
  });
} catch (error) {
  console.log(JSON.stringify({ skipped: error.code }));
  process.exit(0);
}

// Request bodies of the page's account that never finish, so its next
// request is over the account's limit. Each asks to continue and waits for
// the server's "100 Continue", which comes once the body counts against
// the account.
async function stall_bodies(count) {
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const socket = net.connect(script.port, "127.0.0.1");
    socket.on("error", () => {});
    await new Promise((resolve) => socket.once("connect", resolve));
    let answer = "";
    const continued = new Promise((resolve) => {
      socket.on("data", (data) => {
        answer += data.toString();
        if (answer.includes("\r\n\r\n")) resolve();
      });
      socket.once("close", resolve);
    });
    socket.write(
      `POST /access HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${script.ticket}\r\n` +
        "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n",
    );
    await continued;
    if (!answer.startsWith("HTTP/1.1 100 ")) throw new Error(`no 100 Continue: ${answer}`);
    socket.write("{");
    sockets.push(socket);
  }
  return sockets;
}

// Runs in the page: a cross-origin POST with a bearer ticket (so the
// browser sends a preflight first), answered as the browser exposes it.
async function post_access({ api, ticket }) {
  try {
    const response = await fetch(`${api}/access`, {
      method: "POST",
      headers: { Authorization: `Bearer ${ticket}`, "Content-Type": "application/json" },
      body: "{}",
    });
    return { status: response.status, retryAfter: response.headers.get("retry-after"), body: await response.text() };
  } catch (error) {
    return { error: String(error) };
  }
}

// Runs in the page: the WebSocket with the ticket among the offered
// subprotocols, up to the first message.
function open_socket({ url, ticket }) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, ["tessellwind", ticket]);
    const timer = setTimeout(() => resolve({ error: "no message" }), 15000);
    ws.onmessage = (event) => {
      clearTimeout(timer);
      resolve({ protocol: ws.protocol, first: JSON.parse(event.data).type });
      ws.close(1000);
    };
    ws.onclose = (event) => {
      clearTimeout(timer);
      resolve({ error: `closed ${event.code}` });
    };
  });
}

// Runs in the page: the asset as an image element loads it, and as a
// cross-origin fetch reads it.
async function load_image({ url }) {
  const image = new Image();
  const loaded = await new Promise((resolve) => {
    image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => resolve({ error: "not loaded" });
    image.src = url;
  });
  try {
    const response = await fetch(url);
    loaded.status = response.status;
    loaded.type = response.headers.get("content-type");
    loaded.bytes = (await response.arrayBuffer()).byteLength;
  } catch (error) {
    loaded.fetch = String(error);
  }
  return loaded;
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
const result = {};
try {
  const page = await browser.newPage();
  await page.goto("http://127.0.0.1:5173/");
  result.origin = await page.evaluate(() => location.origin);
  if (script.image) {
    result.image = await page.evaluate(load_image, { url: `${api}${script.image}` });
  } else {
    await talk_to_api(page);
  }
} finally {
  await browser.close();
  page_server.close();
}
console.log(JSON.stringify(result));

async function talk_to_api(page) {
  const stalled = await stall_bodies(3);
  result.limited = await page.evaluate(post_access, { api, ticket: script.ticket });
  for (const socket of stalled) socket.destroy();
  // As a client told to come back after "retry-after" seconds.
  await sleep(Number(result.limited.retryAfter ?? 1) * 1000);
  result.admitted = await page.evaluate(post_access, { api, ticket: script.ticket });

  result.socket = await page.evaluate(open_socket, {
    url: `ws://127.0.0.1:${script.port}/socket`,
    ticket: script.ticket,
  });
}
