"""Members of a call watch a video together over "/socket", each on its own
python3-websockets connection.

Usage: watch_party.py SCRIPT, where SCRIPT is a JSON object:
  {"url": ..., "room": ..., "members": [{"id", "protocols", "session"}, ...]}
with three members, a, b and c in that order. The scenario joins them to the
call and the party, queues videos, plays, hands the party over, drops c
through a voice leave and b through a closed connection, waits for the
stalled playback to be paused, and ends the party. Every check that fails
ends the script with status 1 and a line on standard error; each check
that holds prints {"event": "passed", "step": ...}.
"""

import time

from watch_member import Member, check, emit, join_call, run


def at_revision(revision):
    return lambda s: s is not None and s["revision"] == revision


async def scenario(script):
    room = script["room"]
    a, b, c = (Member(name, described, room) for name, described in zip("abc", script["members"]))
    everyone = [a, b, c]
    await join_call(everyone, script["url"], room)
    emit(event="passed", step="in the call")

    # The first to join hosts; everyone in the call sees the party.
    joined = await a.act("join")
    check(joined == "success", f"a joins: {joined}")
    for m in everyone:
        s = await m.state("the new party", at_revision(1))
        check(s["hostId"] == a.id and s["viewerIds"] == [a.id] and s["watching"] == (m is a), f"{m.name} sees a host")
    party = s["id"]
    check(await b.act("join") == "success", "b joins")
    check(await c.act("join") == "success", "c joins")
    s = await a.state("three viewers", at_revision(3))
    check(s["viewerIds"] == [a.id, b.id, c.id] and s["viewers"] == 3, "three viewers in order")
    emit(event="passed", step="joined")

    # Videos are queued in their canonical form; hostile addresses are refused.
    check(await b.act("add", partyId=party, url="https://youtu.be/dQw4w9WgXcQ", title="  Song  ") == "success", "b adds")
    check(await a.act("add", partyId=party, url="https://cdn.example.org/clip.mp4#t=3", title="Clip") == "success",
          "a adds")
    for url in ["https://127.0.0.1/x.mp4", "https://user@cdn.example.org/x.mp4", "https://localhost/x.mp4",
                "https://cdn.example.org:8443/x.mp4"]:
        check(await b.act("add", partyId=party, url=url, title="x") != "success", f"{url} is refused")
    s = await c.state("two videos", at_revision(5))
    queue = s["queue"]
    check([(q["url"], q["kind"], q["title"], q["addedBy"]) for q in queue] ==
          [("https://www.youtube.com/watch?v=dQw4w9WgXcQ", "youtube", "Song", b.id),
           ("https://cdn.example.org/clip.mp4", "direct", "Clip", a.id)], f"the queue: {queue}")
    emit(event="passed", step="queued")

    # The host plays; nobody else may.
    first = queue[0]["id"]
    check(await a.act("control", partyId=party, revision=5, itemId=first, position=0, playing=True) == "success",
          "a plays")
    for m in everyone:
        s = await m.state("playing", at_revision(6))
        check(s["playing"] and not s["buffering"], f"{m.name} sees it play")
    check(await b.act("control", partyId=party, revision=6, itemId=first, position=9, playing=True) ==
          "Only the host controls playback", "b may not play")
    check(await b.act("control", partyId=party, revision=7, itemId=first, position=9, playing=True) ==
          "The queue changed. Try again.", "a newer revision is refused")
    emit(event="passed", step="playing")

    # The host hands over: the new host starts paused.
    check(await a.act("host", partyId=party, revision=6, userId=b.id) == "success", "a hands over to b")
    s = await c.state("b hosting", at_revision(7))
    check(s["hostId"] == b.id and s["hostSessionId"] == b.session and s["viewerIds"] == [b.id, a.id, c.id]
          and not s["playing"], f"b hosts, paused: {s}")
    emit(event="passed", step="handed over")

    # c leaves the call: c leaves the party with it.
    await c.send({"type": "voiceLeave", "sessionId": c.session})
    s = await a.state("c gone", at_revision(8))
    check(s["viewerIds"] == [b.id, a.id] and s["viewers"] == 2, f"c left the party: {s}")
    emit(event="passed", step="voice leave")

    # The host's connection ends: a leads again, paused where it was.
    await b.ws.close()
    s = await a.state("b gone", at_revision(9))
    check(s["hostId"] == a.id and s["viewerIds"] == [a.id] and not s["playing"], f"a hosts again: {s}")
    emit(event="passed", step="host connection closed")

    # Playing with no word from the host's player: the sweep pauses it 8 s on.
    check(await a.act("control", partyId=party, revision=9, itemId=first, position=10, playing=True) == "success",
          "a plays again")
    started = time.monotonic()
    s = await a.state("the stall pause", at_revision(11), seconds=30)
    check(time.monotonic() - started > 7.5, "the pause waits for the stall")
    check(not s["playing"] and s["position"] == 18, f"paused 8 s on: {s}")
    emit(event="passed", step="stalled")

    # The end: the room hears that no party is left.
    check(await a.act("end", partyId=party, revision=11) == "success", "a ends")
    await a.state("no party", lambda s: s is None)
    check(await a.act("next", partyId=party, revision=0, itemId=first) == "Watch Together ended", "ended")
    emit(event="passed", step="ended")
    for m in (a, c):
        await m.ws.close()


run(scenario)
