"""Members of a call queue a table of video addresses in one Watch Together
party over "/socket", each member on its own python3-websockets connection.

Usage: video_addresses.py SCRIPT, where SCRIPT is a JSON object:
  {"url": ..., "room": ..., "members": [{"id", "protocols", "session"}, ...],
   "cases": [{"url": any JSON value, or no key at all}, ...]}
The members join the call and the party, then take turns adding the cases,
so no connection comes near its change-rate limit. Case i is added with the
title "i". The script prints one {"event": "case", "index", "reply"} line a
case, where "reply" is "success" or the error text, then the party's queue as
every viewer sees it: {"event": "queue", "items": [{"title", "url", "kind"}]}.
A scenario failure ends it with status 1 and a line on standard error.
"""

from watch_member import Member, check, emit, join_call, run


async def scenario(script):
    room = script["room"]
    members = [Member(str(i), described, room) for i, described in enumerate(script["members"])]
    await join_call(members, script["url"], room)
    for m in members:
        joined = await m.act("join")
        check(joined == "success", f"{m.name} joins: {joined}")
    host = members[0]
    state = await host.state("the party", lambda s: s is not None and s["viewers"] == len(members))
    party = state["id"]

    accepted = 0
    for index, case in enumerate(script["cases"]):
        m = members[index % len(members)]
        fields = {"partyId": party, "title": str(index)}
        if "url" in case:
            fields["url"] = case["url"]
        reply = await m.act("add", **fields)
        accepted += reply == "success"
        emit(event="case", index=index, reply=reply)

    state = await host.state("every accepted video", lambda s: s is not None and len(s["queue"]) == accepted)
    emit(event="queue", items=[{"title": q["title"], "url": q["url"], "kind": q["kind"]} for q in state["queue"]])
    for m in members:
        await m.ws.close()


run(scenario)
