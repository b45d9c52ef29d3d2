"""A member of a call on its own python3-websockets connection to "/socket",
as the Watch Together peers use it: it reads every message into an inbox,
sends actions with fresh request ids and waits for their answers and for the
party states that follow.
"""

import asyncio
import json
import sys
import time
import uuid

import websockets


def emit(**event):
    print(json.dumps(event, separators=(",", ":")), flush=True)


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Member:
    def __init__(self, name, described, room):
        self.name = name
        self.id = described["id"]
        self.protocols = described["protocols"]
        self.session = described["session"]
        self.room = room
        self.inbox = []
        # How far each reader has taken the inbox: replies and states are
        # read apart, so waiting for one never skips the other.
        self.seen = {"reply": 0, "state": 0}
        self.arrived = asyncio.Event()
        self.ws = None

    async def connect(self, url):
        self.ws = await websockets.connect(url, subprotocols=self.protocols, max_size=None, ping_interval=None,
                                           close_timeout=5)
        asyncio.get_running_loop().create_task(self.read())

    async def read(self):
        try:
            async for message in self.ws:
                if isinstance(message, str):
                    self.inbox.append(json.loads(message))
                    self.arrived.set()
        except websockets.exceptions.ConnectionClosed:
            pass

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def wait_for(self, what, predicate, seconds=20, reader="reply"):
        """The first message after those the reader already took that
        satisfies the predicate; the reader takes the ones before it too."""
        deadline = time.monotonic() + seconds
        while True:
            while self.seen[reader] < len(self.inbox):
                message = self.inbox[self.seen[reader]]
                self.seen[reader] += 1
                if predicate(message):
                    return message
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"{self.name} waited in vain for {what}")
            self.arrived.clear()
            try:
                await asyncio.wait_for(self.arrived.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def state(self, what, predicate, seconds=20):
        """The party state of the next "watchState" for this session that
        satisfies the predicate."""
        message = await self.wait_for(
            what,
            lambda m: m.get("type") == "watchState" and m.get("roomId") == self.room
            and m.get("sessionId") == self.session and predicate(m["state"]),
            seconds,
            "state",
        )
        return message["state"]

    async def act(self, action, **fields):
        """Sends one action with a fresh request id; its "success" or its
        error text."""
        request = str(uuid.uuid4())
        await self.send({"type": "watchTogether", "action": action, "roomId": self.room, "sessionId": self.session,
                         "requestId": request, **fields})
        reply = await self.wait_for(
            f"an answer to {action}",
            lambda m: (m.get("type") == "success" and m.get("requestId") == request) or m.get("type") == "error")
        return "success" if reply["type"] == "success" else reply["error"]


async def join_call(members, url, room):
    """Connects each member, declares Watch Together and joins the call."""
    for m in members:
        await m.connect(url)
        await m.wait_for("the snapshot", lambda x: x.get("type") == "snapshot")
        await m.send({"type": "clientCapabilities", "moderation": True, "watchTogether": True})
        await m.send({"type": "voiceJoin", "roomId": room, "sessionId": m.session, "requestId": str(uuid.uuid4())})
        await m.wait_for("its voice state", lambda x: x.get("type") == "voiceState")


def run(scenario):
    """Runs the scenario on the JSON script of the command line; a failed
    check ends the program with status 1 and its line on standard error."""
    try:
        asyncio.run(scenario(json.loads(sys.argv[1])))
    except Failed as failure:
        print(f"failed: {failure}", file=sys.stderr, flush=True)
        sys.exit(1)
