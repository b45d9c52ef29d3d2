// Headless Chromium pages on http://127.0.0.1:5173 in one SFU voice room,
// joined through the server's "/socket" as a client would: each declares
// "largeVoice", joins with "sfuE2ee", sends one offer (one sending audio
// section, an oscillator, and 64 receiving ones, one per slot) as
// "voiceSfuOffer", applies the "voiceSfuAnswer" the server relays, and
// sends its candidates as "voiceSfuCandidate". The first two pages are
// checked, then a third joins; nobody offers twice.
//
// Usage: node sfu_call.mjs SCRIPT (a JSON object: port, room, members:
// [{protocols, session}, ...]). Prints one JSON object: what the pages saw,
// or {"skipped": reason} when the page's port is taken.

import http from "node:http";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../node_modules/", import.meta.url));
const { chromium } = require("playwright-core");

const script = JSON.parse(process.argv[2]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const page_server = http.createServer((_request, response) => {
  response.writeHead(200, { "content-type": "text/html" });
  response.end("<!doctype html><title>tessellwind sfu call</title>");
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

// Runs in the page: joins the SFU room and negotiates once. Everything it
// sees is kept on window.call.
function start_call({ url, room, me }) {
  const call = (window.call = { states: [], answers: 0, offers: 0, candidates: 0, ended: [], errors: [], slot: null, pc: null });
  const ws = new WebSocket(url, me.protocols);
  const send = (message) => ws.send(JSON.stringify(message));
  let snapshots = 0;
  const gathered = [];
  async function negotiate() {
    const context = new AudioContext();
    const tone = context.createOscillator();
    const microphone = context.createMediaStreamDestination();
    tone.connect(microphone);
    tone.start();
    const pc = (call.pc = new RTCPeerConnection({ bundlePolicy: "max-bundle" }));
    pc.addTransceiver(microphone.stream.getAudioTracks()[0], { direction: "sendonly" });
    for (let i = 0; i < 64; ++i) pc.addTransceiver("audio", { direction: "recvonly" });
    pc.onicecandidate = (event) => {
      if (event.candidate && event.candidate.candidate) gathered.push(event.candidate.toJSON());
    };
    await pc.setLocalDescription();
    await new Promise((resolve) => {
      if (pc.iceGatheringState === "complete") return resolve();
      pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
      setTimeout(resolve, 3000);
    });
    call.offers += 1;
    send({ type: "voiceSfuOffer", roomId: room, sessionId: me.session, sdp: pc.localDescription.sdp });
  }
  let queue = Promise.resolve();
  ws.onmessage = (event) => {
    const message = JSON.parse(event.data);
    queue = queue.then(() => handle(message)).catch((e) => call.errors.push(String(e)));
  };
  async function handle(message) {
    if (message.type === "snapshot") {
      snapshots += 1;
      if (snapshots === 1) send({ type: "clientCapabilities", moderation: true, largeVoice: true });
      else if (snapshots === 2)
        send({ type: "voiceJoin", roomId: room, sessionId: me.session, requestId: crypto.randomUUID(), sfuE2ee: true });
    } else if (message.type === "voiceState") {
      call.states.push(message);
      const mine = message.participants.find((p) => p.sessionId === me.session);
      if (mine && call.slot === null) {
        call.slot = mine.slot;
        call.transport = message.transport;
        await negotiate();
      }
    } else if (message.type === "voiceSfuAnswer") {
      call.answers += 1;
      await call.pc.setRemoteDescription({ type: "answer", sdp: message.sdp });
      for (const c of gathered)
        send({ type: "voiceSfuCandidate", roomId: room, sessionId: me.session, candidate: c.candidate, sdpMid: c.sdpMid ?? null });
      call.candidates = gathered.length;
    } else if (message.type === "voiceEnded") {
      call.ended.push(message);
    } else if (message.type === "error") {
      call.errors.push(message.error);
    }
  }
}

// Runs in the page: packets received on each slot's track.
async function received() {
  const call = window.call;
  if (!call.pc) return { per_slot: [], slot: call.slot, errors: call.errors };
  const report = await call.pc.getStats();
  const by_track = {};
  report.forEach((s) => {
    if (s.type === "inbound-rtp") by_track[s.trackIdentifier] = s.packetsReceived;
  });
  const per_slot = call.pc.getTransceivers().slice(1).map((t) => by_track[t.receiver.track.id] ?? 0);
  return { per_slot, slot: call.slot, transport: call.transport, offers: call.offers, answers: call.answers,
           candidates: call.candidates, ended: call.ended, errors: call.errors, state: call.pc.connectionState,
           signaling: call.pc.signalingState };
}

async function hears(page, slots, seconds) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const got = await page.evaluate(received);
    if (got.slot !== null && slots(got).every((s) => (got.per_slot[s] ?? 0) >= 25)) return got;
    if (Date.now() > deadline) return got;
    await sleep(250);
  }
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  // Loopback candidates are how the relay's SFU is reached on this machine.
  args: ["--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required"],
});
const result = {};
try {
  const url = `ws://127.0.0.1:${script.port}/socket`;
  const pages = [];
  for (const member of script.members) {
    // A member in a call has let the page use the microphone; only then
    // does Chromium offer candidates on every interface (loopback among
    // them, by the flag) rather than on the default route's address alone,
    // which a machine with nothing but loopback does not have.
    const page = await (await browser.newContext({ permissions: ["microphone"] })).newPage();
    await page.goto("http://127.0.0.1:5173/");
    pages.push(page);
  }
  const start = (i) => pages[i].evaluate(start_call, { url, room: script.room, me: script.members[i] });
  await start(0);
  await start(1);
  // Each of the first two hears the other's slot.
  const slot_of = async (i) => (await pages[i].evaluate(() => window.call.slot));
  const slots = [];
  for (const i of [0, 1]) {
    const deadline = Date.now() + 20000;
    while ((await slot_of(i)) === null && Date.now() < deadline) await sleep(100);
    slots.push(await slot_of(i));
  }
  result.two = [await hears(pages[0], () => [slots[1]], 20), await hears(pages[1], () => [slots[0]], 10)];
  await start(2);
  const deadline = Date.now() + 20000;
  while ((await slot_of(2)) === null && Date.now() < deadline) await sleep(100);
  slots.push(await slot_of(2));
  result.three = [await hears(pages[0], () => [slots[1], slots[2]], 20), await hears(pages[1], () => [slots[0], slots[2]], 10),
                  await hears(pages[2], () => [slots[0], slots[1]], 10)];
  result.slots = slots;
} catch (error) {
  result.error = String(error);
} finally {
  await browser.close();
  page_server.close();
}
console.log(JSON.stringify(result));
