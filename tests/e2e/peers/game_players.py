"""Scripted room-game players on python3-websockets: they join a call, play
one whole game of a mode over the socket, and print what each one saw.

Usage: game_players.py SCRIPT, where SCRIPT is a JSON object:
  {"url": ..., "room": call room id, "mode": "trivia" | "cards" | "draw",
   "players": [[subprotocols], ...]   (the first hosts),
   "observer": [subprotocols],        (in the call, never joins the game)
   "depart": optional, true: nobody answers; the last player closes its
             connection once round 1 is under way, and the host ends the
             game when the others are back in the lobby}
Players answer every round: trivia with option 0, cards with their first card
(the judge picks the first answer), draw with one stroke by the artist, one
wrong guess and then the word, which the scripted artist shares with its
fellow players in this process (a guesser's view never holds it). The host
starts, moves on after each result and ends the game once it is finished.
Printed at the end, one JSON line per client: its name, every "gameState"
state it received, and every "error" text.
"""

import asyncio
import json
import sys
import uuid

import websockets

TIMEOUT = 60


class Client:
    def __init__(self, name, url, protocols, room, host=False, player=True):
        self.name = name
        self.url = url
        self.protocols = protocols
        self.room = room
        self.host = host
        self.player = player
        self.session = str(uuid.uuid4())
        self.states = []
        self.errors = []
        self.ws = None
        self.acted = set()

    async def connect(self):
        self.ws = await websockets.connect(self.url, subprotocols=self.protocols, max_size=None,
                                           ping_interval=None, close_timeout=5)
        await self.until(lambda m: m.get("type") == "snapshot")
        await self.send({"type": "clientCapabilities", "moderation": True, "roomGames": True})
        await self.send({"type": "voiceJoin", "roomId": self.room, "sessionId": self.session,
                         "requestId": str(uuid.uuid4())})
        await self.until(lambda m: m.get("type") == "voiceState")

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def game(self, action, **fields):
        message = {"type": "roomGame", "roomId": self.room, "sessionId": self.session, "action": action,
                   "requestId": str(uuid.uuid4())}
        message.update(fields)
        await self.send(message)

    async def next_message(self):
        message = json.loads(await asyncio.wait_for(self.ws.recv(), TIMEOUT))
        if message.get("type") == "gameState" and message.get("roomId") == self.room:
            self.states.append(message["state"])
        elif message.get("type") == "error":
            self.errors.append(message.get("error"))
        return message

    async def until(self, done):
        while True:
            message = await self.next_message()
            if done(message):
                return message

    def report(self):
        return {"name": self.name, "states": self.states, "errors": self.errors}


async def play(client, others, table):
    """Reacts to its own views until the host has ended the game."""
    me = None
    while True:
        message = await client.next_message()
        if message.get("type") != "gameState":
            continue
        state = message["state"]
        if state is None:
            if table["ended"]:
                return
            continue
        party, rnd, phase = state["id"], state["round"], state["phase"]
        if me is None:
            me = table["ids"][client.name]
        key = (rnd, phase)
        leader = state["leaderId"] == me

        if table["depart"]:
            if client.name == "player%d" % (table["count"] - 1) and phase == "playing":
                await client.ws.close()
                return
            if client.host and phase == "lobby" and "start" in client.acted and "end" not in client.acted:
                client.acted.add("end")
                table["ended"] = True
                await client.game("end", partyId=party)
                continue
            if phase != "lobby":
                continue
        if client.host and phase == "lobby" and len(state["players"]) == table["count"] and "start" not in client.acted:
            client.acted.add("start")
            await client.game("start", partyId=party)
        elif client.host and phase == "result" and ("next", rnd) not in client.acted:
            client.acted.add(("next", rnd))
            await client.game("next", partyId=party, round=rnd)
        elif client.host and phase == "finished" and "end" not in client.acted:
            client.acted.add("end")
            table["ended"] = True
            await client.game("end", partyId=party)
        elif phase == "playing" and key not in client.acted:
            mode = state["game"]
            if mode == "trivia":
                client.acted.add(key)
                await client.game("submit", partyId=party, round=rnd, choice=0)
            elif mode == "cards" and not leader:
                client.acted.add(key)
                await client.game("submit", partyId=party, round=rnd, cardId=state["hand"][0]["id"])
            elif mode == "draw" and leader:
                client.acted.add(key)
                table["words"][rnd] = state["word"]
                await client.game("stroke", partyId=party, round=rnd, points=[[0.25, 0.5], [0.75, 0.5]],
                                  color="#ef6b73", width=4)
            elif mode == "draw" and rnd in table["words"] and state["strokes"]:
                client.acted.add(key)
                await client.game("guess", partyId=party, round=rnd, guess="definitely not it")
                await client.game("guess", partyId=party, round=rnd, guess="  " + table["words"][rnd].upper())
        elif phase == "judging" and leader and key not in client.acted:
            client.acted.add(key)
            await client.game("choose", partyId=party, round=rnd, answerId=state["answers"][0]["id"])


async def observe(client, table):
    while True:
        message = await client.next_message()
        if message.get("type") == "gameState" and message["state"] is None and table["ended"]:
            return


async def run(script):
    url, room, mode = script["url"], script["room"], script["mode"]
    players = [Client("player%d" % i, url, p, room, host=(i == 0)) for i, p in enumerate(script["players"])]
    observer = Client("observer", url, script["observer"], room, player=False)
    everyone = players + [observer]
    for client in everyone:
        await client.connect()
    table = {"count": len(players), "ids": {}, "words": {}, "ended": False, "depart": script.get("depart", False)}

    # The host opens the game; each player joins once it sees it, and learns
    # its own member id from its view.
    for client in players:
        await client.game("join", game=mode)
        while True:
            message = await client.until(lambda m: m.get("type") in ("gameState", "error"))
            if message.get("type") == "error":
                raise RuntimeError(message)
            state = message["state"]
            if state and state["joined"]:
                table["ids"][client.name] = state["players"][-1]["id"]
                break
    await asyncio.wait_for(asyncio.gather(*(play(c, players, table) for c in players), observe(observer, table)),
                           TIMEOUT)
    for client in everyone:
        await client.ws.close()
        print(json.dumps(client.report(), separators=(",", ":")), flush=True)


asyncio.run(run(json.loads(sys.argv[1])))
