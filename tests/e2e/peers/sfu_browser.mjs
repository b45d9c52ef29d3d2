// Headless Chromium pages in one SFU room of the relay, joined through the
// relay's SFU control lines as the server would join them: each page offers
// one sending audio section (an oscillator) and 64 receiving ones, and the
// browser itself judges the SFU's answer, ICE-lite, DTLS-SRTP and the
// forwarded audio. Checks with each page's getStats() that it receives the
// others on their slot tracks and nothing on its own, and that a page
// joining later is heard without renegotiation.
//
// Usage: node sfu_browser.mjs RELAY_BINARY. Prints one JSON object of
// results; exits 0 when every check holds.

import dgram from "node:dgram";
import http from "node:http";
import net from "node:net";
import crypto from "node:crypto";
import readline from "node:readline";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../node_modules/", import.meta.url));
const { chromium } = require("playwright-core");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function bindable(open) {
  const socket = open();
  const bound = await new Promise((resolve) => {
    socket.once("error", () => resolve(false));
    socket.once("listening", () => resolve(true));
  });
  if (bound) await new Promise((resolve) => socket.close(resolve));
  return bound;
}

// A port the relay can take for both TURN over UDP and over TCP, below the
// kernel's ephemeral range, where the outgoing connections of other tests
// running alongside take their ports.
async function free_port() {
  for (;;) {
    const port = 20000 + crypto.randomInt(12000);
    if (
      (await bindable(() => net.createServer().listen(port, "0.0.0.0"))) &&
      (await bindable(() => dgram.createSocket("udp4").bind(port, "0.0.0.0")))
    )
      return port;
  }
}

const low = 20000 + (process.pid % 30) * 1000;
async function start_relay() {
  const relay = spawn(process.argv[2], [], { stdio: ["pipe", "pipe", "ignore"] });
  const lines = readline.createInterface({ input: relay.stdout })[Symbol.asyncIterator]();
  const next_line = async () => JSON.parse((await lines.next()).value);
  relay.stdin.write(
    JSON.stringify({
      secret: crypto.randomBytes(24).toString("hex"),
      port: await free_port(),
      publicIP: "127.0.0.1",
      bind: "127.0.0.1",
      minPort: low,
      maxPort: low + 999,
      maxMbps: 100,
      development: true,
      sfu: true,
    }) + "\n",
  );
  return { relay, next_line, ready: await next_line() };
}

// A port free when chosen may be taken before the relay binds it by another
// test running alongside: the relay then says so, and is started again on
// another.
let started = await start_relay();
for (let attempt = 1; attempt < 5 && started.ready.status !== "ready"; ++attempt) {
  if (!String(started.ready.message).includes("already in use")) break;
  started = await start_relay();
}
const { relay, next_line, ready } = started;
if (ready.status !== "ready") throw new Error(`relay refused: ${JSON.stringify(ready)}`);
let count = 0;
async function request(body) {
  body.id = `r${++count}`;
  relay.stdin.write(JSON.stringify(body) + "\n");
  const reply = await next_line();
  if (reply.id !== body.id) throw new Error(`reply out of step: ${JSON.stringify(reply)}`);
  return reply;
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  // Loopback candidates are how the SFU is reached on this machine.
  args: ["--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required"],
});

// In the page: the client's connection and its offer.
async function make_offer() {
  const context = new AudioContext();
  const tone = context.createOscillator();
  const microphone = context.createMediaStreamDestination();
  tone.connect(microphone);
  tone.start();
  const pc = new RTCPeerConnection({ bundlePolicy: "max-bundle" });
  pc.addTransceiver(microphone.stream.getAudioTracks()[0], { direction: "sendonly" });
  for (let i = 0; i < 64; ++i) pc.addTransceiver("audio", { direction: "recvonly" });
  window.pc = pc;
  await pc.setLocalDescription();
  await new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
    setTimeout(resolve, 3000);
  });
  return pc.localDescription.sdp;
}

async function received() {
  const report = await window.pc.getStats();
  const by_track = {};
  report.forEach((s) => {
    if (s.type === "inbound-rtp") by_track[s.trackIdentifier] = s.packetsReceived;
  });
  const per_slot = window.pc
    .getTransceivers()
    .slice(1)
    .map((t) => by_track[t.receiver.track.id] ?? 0);
  return { per_slot, state: window.pc.connectionState };
}

// The pages come from a loopback origin and may use the microphone, as a
// client in a call may: only then does Chromium offer candidates on every
// interface (loopback among them, by the flag) rather than on the default
// route's address alone, which a machine with nothing but loopback does not
// have.
const page_server = http.createServer((_request, response) => {
  response.writeHead(200, { "content-type": "text/html" });
  response.end("<!doctype html><title>tessellwind sfu</title>");
});
await new Promise((resolve) => page_server.listen(0, "127.0.0.1", resolve));
const page_url = `http://127.0.0.1:${page_server.address().port}/`;

const room = crypto.randomUUID();
const failures = [];
async function join(slot) {
  const page = await (await browser.newContext({ permissions: ["microphone"] })).newPage();
  await page.goto(page_url);
  const offer = await page.evaluate(make_offer);
  const peer = { page, slot, id: crypto.randomUUID(), session: crypto.randomUUID() };
  const reply = await request({
    op: "join",
    peer: peer.id,
    room,
    session: peer.session,
    slot,
    sdp: offer,
    audioMode: null,
    audioBitrate: null,
  });
  if (!reply.ok) throw new Error(`join refused: ${JSON.stringify(reply)}`);
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: "answer", sdp }), reply.sdp);
  return peer;
}

async function hears(peer, slots, seconds) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const got = await peer.page.evaluate(received);
    if (slots.every((s) => got.per_slot[s] >= 25)) return got;
    if (Date.now() > deadline) return got;
    await sleep(250);
  }
}

const results = {};
try {
  const a = await join(2);
  const b = await join(40);
  results.a = await hears(a, [40], 20);
  results.b = await hears(b, [2], 10);
  for (const [name, got, other] of [["a", results.a, 40], ["b", results.b, 2]]) {
    if (got.per_slot[other] < 25) failures.push(`${name} does not hear slot ${other}: ${JSON.stringify(got)}`);
    const stray = got.per_slot.flatMap((n, i) => (n > 0 && i !== other ? [i] : []));
    if (stray.length) failures.push(`${name} received on slots ${stray}`);
  }
  const c = await join(9);
  results.a_after = await hears(a, [9, 40], 20);
  results.c = await hears(c, [2, 40], 10);
  if (results.a_after.per_slot[9] < 25) failures.push("the third page is not heard without renegotiation");
  if (results.c.per_slot[2] < 25 || results.c.per_slot[40] < 25) failures.push("the third page hears nobody");
  const left = await request({ op: "leave", peer: b.id, session: b.session });
  if (!left.ok) failures.push("leave refused");
} catch (error) {
  failures.push(String(error));
}
await browser.close();
page_server.close();
relay.stdin.end();
results.exit = await new Promise((resolve) => relay.on("exit", resolve));
if (results.exit !== 0) failures.push(`relay exited with ${results.exit}`);
results.failures = failures;
console.log(JSON.stringify(results));
process.exit(failures.length ? 1 : 0);
