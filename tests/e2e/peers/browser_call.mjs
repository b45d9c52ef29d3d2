// Two headless Chromium pages on http://127.0.0.1:5173 in one mesh call:
// each joins through "/socket", they exchange offer, answer and candidates
// as "voiceSignal" payloads, and send their fake microphones to each other
// through the TURN servers of their "voiceState" only (relay policy). Then
// the first mutes and leaves while the second watches.
//
// Usage: node browser_call.mjs SCRIPT (a JSON object: port, room, members:
// [{protocols, id, publicKey, session}, ...]). Prints one JSON object: what
// the pages saw, or {"skipped": reason} when the page's port is taken.

import http from "node:http";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../node_modules/", import.meta.url));
const { chromium } = require("playwright-core");

const script = JSON.parse(process.argv[2]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const page_server = http.createServer((_request, response) => {
  response.writeHead(200, { "content-type": "text/html" });
  response.end("<!doctype html><title>tessellwind call</title>");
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

// Runs in the page: joins the call and answers the other member's signals.
// Everything it sees is kept on window.call.
function start_call({ url, room, me, other, offerer }) {
  const signature = btoa(String.fromCharCode(...new Uint8Array(64)));
  const call = (window.call = { states: [], presence: [], errors: [], signals: 0, pc: null, candidates: 0 });
  const ws = new WebSocket(url, me.protocols);
  call.ws = ws;
  const send = (message) => ws.send(JSON.stringify(message));
  const signal = (payload) =>
    send({ type: "voiceSignal", roomId: room, sessionId: me.session, targetId: other.id,
           targetSessionId: other.session, payload: JSON.stringify(payload), publicKey: me.publicKey, signature });
  let joined = false;
  let offered = false;
  const pending = [];
  async function connect(ice_servers) {
    const pc = (call.pc = new RTCPeerConnection({ iceServers: ice_servers, iceTransportPolicy: "relay" }));
    const media = await navigator.mediaDevices.getUserMedia({ audio: true });
    for (const track of media.getTracks()) pc.addTrack(track, media);
    call.candidates = 0;
    pc.onicecandidate = (event) => {
      if (event.candidate) { call.candidates += 1; signal({ candidate: event.candidate.toJSON() }); }
    };
    pc.onicecandidateerror = (event) => call.errors.push(`ice ${event.errorCode} ${event.errorText} ${event.url}`);
    for (const payload of pending.splice(0)) await on_signal(payload);
  }
  async function on_signal(payload) {
    if (!call.pc) { pending.push(payload); return; }
    call.signals += 1;
    if (payload.sdp) {
      await call.pc.setRemoteDescription(payload.sdp);
      if (payload.sdp.type === "offer") {
        await call.pc.setLocalDescription(await call.pc.createAnswer());
        signal({ sdp: call.pc.localDescription.toJSON() });
      }
    } else if (payload.candidate) {
      await call.pc.addIceCandidate(payload.candidate).catch((e) => call.errors.push(String(e)));
    }
  }
  // One message at a time, in order: an offer must wait for the microphone.
  let queue = Promise.resolve();
  ws.onmessage = (event) => {
    const message = JSON.parse(event.data);
    queue = queue.then(() => handle(message)).catch((e) => call.errors.push(String(e)));
  };
  async function handle(message) {
    if (message.type === "snapshot" && !joined) {
      joined = true;
      send({ type: "voiceJoin", roomId: room, sessionId: me.session, requestId: crypto.randomUUID() });
    } else if (message.type === "voiceState") {
      call.states.push(message);
      if (!call.pc) await connect(message.iceServers);
      const both = message.participants.some((p) => p.sessionId === other.session);
      if (offerer && both && !offered) {
        offered = true;
        await call.pc.setLocalDescription(await call.pc.createOffer());
        signal({ sdp: call.pc.localDescription.toJSON() });
      }
    } else if (message.type === "voicePresence") {
      call.presence.push(message);
    } else if (message.type === "voiceSignal") {
      await on_signal(JSON.parse(message.payload));
    } else if (message.type === "error") {
      call.errors.push(message.error);
    }
  }
}

// Runs in the page: audio packets received so far, and over which pair.
async function inbound() {
  if (!window.call.pc) return { packets: 0 };
  const stats = await window.call.pc.getStats();
  let packets = 0;
  let relayed = false;
  for (const report of stats.values()) {
    if (report.type === "inbound-rtp" && report.kind === "audio") packets += report.packetsReceived ?? 0;
    if (report.type === "local-candidate" && report.candidateType === "relay") relayed = true;
  }
  return { packets, relayed, state: window.call.pc.connectionState, signaling: window.call.pc.signalingState,
           gathering: window.call.pc.iceGatheringState, signals: window.call.signals, errors: window.call.errors,
           candidates: window.call.candidates };
}

// Polls `check` until it gives something true, at most `seconds`; its last
// answer.
async function until(check, seconds) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const got = await check();
    if (got || Date.now() > deadline) return got;
    await sleep(250);
  }
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", "--allow-loopback-in-peer-connection"],
});
const result = {};
try {
  const url = `ws://127.0.0.1:${script.port}/socket`;
  const [a, b] = script.members;
  const pages = [];
  for (const member of script.members) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto("http://127.0.0.1:5173/");
    pages.push(page);
  }
  // The offerer is in the call before the other joins.
  await pages[0].evaluate(start_call, { url, room: script.room, me: a, other: b, offerer: true });
  await until(() => pages[0].evaluate(() => window.call.states.length > 0), 20);
  await pages[1].evaluate(start_call, { url, room: script.room, me: b, other: a, offerer: false });

  // Both ends hear the other; the packets keep coming.
  const both = () => Promise.all(pages.map((page) => page.evaluate(inbound)));
  let heard = [];
  await until(async () => (heard = await both()).every((h) => h.packets >= 50), 40);
  result.first = heard;
  await until(async () => (heard = await both()).every((h, i) => h.packets > result.first[i].packets), 20);
  result.later = heard;

  // The first mutes, then leaves; the second watches.
  await pages[0].evaluate(({ room, me }) => {
    window.call.ws.send(JSON.stringify({ type: "voiceStatus", roomId: room, sessionId: me.session, muted: true, deafened: false }));
  }, { room: script.room, me: a });
  await until(() => pages[1].evaluate((id) => window.call.presence.some((p) =>
    p.rooms.some((r) => r.states.some((s) => s.userId === id && s.muted))), a.id), 20);
  await pages[0].evaluate(({ me }) => {
    window.call.ws.send(JSON.stringify({ type: "voiceLeave", sessionId: me.session }));
  }, { me: a });
  await until(() => pages[1].evaluate((session) => {
    const last = window.call.states.at(-1);
    return last !== undefined && !last.participants.some((p) => p.sessionId === session);
  }, a.session), 20);
  result.second = await pages[1].evaluate(() => ({
    states: window.call.states, presence: window.call.presence, errors: window.call.errors, signals: window.call.signals,
  }));
  result.firstErrors = await pages[0].evaluate(() => window.call.errors);
} finally {
  await browser.close();
  page_server.close();
}
console.log(JSON.stringify(result));
