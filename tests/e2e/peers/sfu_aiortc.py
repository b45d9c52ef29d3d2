#!/usr/bin/python3
"""WebRTC peers of an independent stack (aiortc) in one SFU room of the relay.

Starts the relay with the SFU in development mode on loopback, then joins
peers through the relay's SFU control lines, as the server would: each peer
offers one sending audio section and 64 receiving ones and reaches the SFU's
media port only through the relay's TURN service. Checks that every peer
receives the others' audio on their slot tracks and nothing on its own, and
that a peer joining later is heard without renegotiation.

Usage: sfu_aiortc.py RELAY_BINARY. Prints one JSON line of results; exits 0
when every check holds.
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import random
import socket
import subprocess
import sys
import time
import uuid

import aioice.ice
import aiortc.rtcpeerconnection
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack

# aiortc 1.4 has no transport policy of its own; its ICE agent does. Relay
# candidates only: the SFU is reached the way a client behind a restrictive
# network reaches it.
_connection_init = aioice.ice.Connection.__init__


def _relay_only(self, *args, **kwargs):
    kwargs["transport_policy"] = aioice.ice.TransportPolicy.RELAY
    _connection_init(self, *args, **kwargs)


aioice.ice.Connection.__init__ = _relay_only

# aiortc 1.4 gathers for every section before BUNDLE leaves one transport,
# so each section would hold its own TURN allocation: more than one TURN user
# may hold. Each gatherer gets credentials of its own.
_Gatherer = aiortc.rtcpeerconnection.RTCIceGatherer
TURN_URL = []


def _own_credentials(iceServers=None):
    return _Gatherer(iceServers=[turn_server(TURN_URL[0], os.urandom(16).hex())])


aiortc.rtcpeerconnection.RTCIceGatherer = _own_credentials

SECRET = "a" * 24 + os.urandom(16).hex()


def turn_server(url, tag):
    username = "%d:%s" % (int(time.time()) + 3600, tag)
    password = base64.b64encode(hmac.new(SECRET.encode(), username.encode(), hashlib.sha1).digest()).decode()
    return RTCIceServer(urls=url, username=username, credential=password)


def bindable(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_port():
    """A port the relay can take for both TURN over UDP and over TCP.

    Below the kernel's ephemeral range, where the outgoing connections of
    other tests running alongside take their ports."""
    while True:
        port = random.randint(20000, 31998)
        if bindable(socket.SOCK_STREAM, port) and bindable(socket.SOCK_DGRAM, port):
            return port


class Relay:
    def __init__(self, binary):
        # A port free when chosen may be taken before the relay binds it by
        # another test running alongside: the relay then says so, and is
        # started again on another.
        for _ in range(5):
            self.start(binary)
            if self.ready.get("status") == "ready" or "already in use" not in self.ready.get("message", ""):
                break
            self.proc.wait(timeout=10)
        if self.ready.get("status") != "ready":
            raise SystemExit("relay refused to start: %r" % self.ready)
        self.count = 0
        TURN_URL.append(self.ready["urls"][0])

    def start(self, binary):
        low = 20000 + (os.getpid() * 97) % 30000
        self.config = {
            "secret": SECRET,
            "port": free_port(),
            "publicIP": "127.0.0.1",
            "bind": "127.0.0.1",
            "minPort": low,
            "maxPort": low + 999,
            "maxMbps": 100,
            "development": True,
            "sfu": True,
        }
        self.proc = subprocess.Popen(
            [binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        self.proc.stdin.write((json.dumps(self.config) + "\n").encode())
        self.proc.stdin.flush()
        self.ready = json.loads(self.proc.stdout.readline())

    def request(self, body):
        self.count += 1
        body = dict(body, id="req-%d" % self.count)
        self.proc.stdin.write((json.dumps(body) + "\n").encode())
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if reply.get("id") != body["id"]:
            raise SystemExit("reply out of step: %r" % reply)
        return reply

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=10)


class Peer:
    def __init__(self, relay, room, slot):
        self.relay = relay
        self.room = room
        self.slot = slot
        self.peer_id = str(uuid.uuid4())
        self.session = str(uuid.uuid4())
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[turn_server(TURN_URL[0], "0" * 32)]))
        self.pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
        self.receivers = [self.pc.addTransceiver("audio", direction="recvonly") for _ in range(64)]
        self.track_ids = []

        @self.pc.on("track")
        def on_track(track):
            self.track_ids.append(track.id)
            asyncio.ensure_future(self._drain(track))

    async def _drain(self, track):
        # Reading keeps the receiver's decoder queue from growing.
        while True:
            try:
                await track.recv()
            except Exception:
                return

    async def join(self):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        offer = self.pc.localDescription.sdp
        reply = self.relay.request(
            {
                "op": "join",
                "peer": self.peer_id,
                "room": self.room,
                "session": self.session,
                "slot": self.slot,
                "sdp": offer,
                "audioMode": None,
                "audioBitrate": None,
            }
        )
        if not reply.get("ok"):
            raise SystemExit("join refused: %r" % reply)
        # A trickled candidate takes the control path too.
        candidate = next(line[2:] for line in offer.split("\r\n") if line.startswith("a=candidate:"))
        added = self.relay.request(
            {"op": "candidate", "peer": self.peer_id, "session": self.session, "candidate": candidate, "sdpMid": "0"}
        )
        if not added.get("ok"):
            raise SystemExit("candidate refused: %r" % added)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=reply["sdp"], type="answer"))

    async def received(self):
        """Packets received per slot."""
        counts = []
        for transceiver in self.receivers:
            stats = await transceiver.receiver.getStats()
            counts.append(sum(s.packetsReceived for s in stats.values() if s.type == "inbound-rtp"))
        return counts

    def leave(self):
        return self.relay.request({"op": "leave", "peer": self.peer_id, "session": self.session})


async def wait_for(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if await check():
            return True
        await asyncio.sleep(0.25)
    return await check()


async def main(binary):
    relay = Relay(binary)
    room = str(uuid.uuid4())
    failures = []
    results = {}
    a, b = Peer(relay, room, 2), Peer(relay, room, 40)
    await a.join()
    await b.join()

    async def hears(peer, slots):
        counts = await peer.received()
        return all(counts[s] >= 25 for s in slots)

    if not await wait_for(lambda: hears(a, [40]), 20) or not await wait_for(lambda: hears(b, [2]), 10):
        failures.append("the two peers do not hear each other")
    results["a"] = await a.received()
    results["b"] = await b.received()
    for name, peer, other in (("a", a, 40), ("b", b, 2)):
        silent = [i for i, n in enumerate(results[name]) if n > 0 and i != other]
        if silent:
            failures.append("%s received on slots %r besides %d" % (name, silent, other))
    if "slot-40" not in a.track_ids or "slot-2" not in b.track_ids:
        failures.append("slot tracks are not named by their slots: %r" % a.track_ids[:3])

    # A third peer: heard by the first two on its slot without any new offer.
    c = Peer(relay, room, 9)
    await c.join()
    if not await wait_for(lambda: hears(a, [9]), 20) or not await wait_for(lambda: hears(b, [9]), 10):
        failures.append("the third peer is not heard without renegotiation")
    if not await wait_for(lambda: hears(c, [2, 40]), 10):
        failures.append("the third peer does not hear the first two")

    # After the second peer leaves, its slot stays quiet for the others. The
    # third peer's packets come to the first on the same path, in order, and
    # keep the time: once 25 of them (half a second of audio) have come after
    # the leave, nothing the second sent before it is still on its way; while
    # 75 more come, nothing may come on the second's slot.
    async def third_heard(since, packets):
        return (await a.received())[9] >= since + packets

    if b.leave() != {"id": "req-%d" % relay.count, "ok": True}:
        failures.append("leave was not answered ok")
    left = (await a.received())[9]
    drained = await wait_for(lambda: third_heard(left, 25), 20)
    counts = await a.received()
    before = counts[40]
    if not drained or not await wait_for(lambda: third_heard(counts[9], 75), 30):
        failures.append("the third peer is not heard after the leave")
    after = (await a.received())[40]
    if after != before:
        failures.append("a left peer is still forwarded (%d -> %d)" % (before, after))
    results["c"] = await c.received()

    for peer in (a, b, c):
        await peer.pc.close()
    results["exit"] = relay.close()
    if results["exit"] != 0:
        failures.append("relay exited with %r" % results["exit"])
    results["failures"] = failures
    print(json.dumps(results))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1])))
