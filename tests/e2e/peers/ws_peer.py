"""A scripted WebSocket client built on python3-websockets.

Usage: ws_peer.py SCRIPT, where SCRIPT is a JSON object:
  {"url": ..., "protocols": [...], "origin": optional, "steps": [...]}
Each step is one of
  {"send": text}            a text message ("repeat": n sends it n times over)
  {"sendBinary": text}      a binary message of the text's UTF-8 bytes
  {"ping": text}            a Ping frame with that payload; waits for its Pong
  {"expect": text, "timeout": s}  waits for a message containing text
  {"listen": s}             takes messages for s seconds
  {"close": code}           closes with that code
Everything that happens is printed as one JSON line: open, message, pong,
close, timeout, refused. The peer ends at the end of its steps or when the
server closes the connection.
"""

import asyncio
import json
import sys
import time

import websockets


def emit(**event):
    print(json.dumps(event, separators=(",", ":")), flush=True)


async def take(ws, seconds, needle=None):
    """Prints messages until one contains needle, or until the time is up.
    True when the needle was seen."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        try:
            message = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return False
        if isinstance(message, bytes):
            emit(event="binary", size=len(message))
            continue
        emit(event="message", data=message)
        if needle is not None and needle in message:
            return True


async def run(script):
    try:
        ws = await websockets.connect(
            script["url"],
            subprotocols=script.get("protocols"),
            origin=script.get("origin"),
            max_size=None,
            ping_interval=None,
            close_timeout=5,
        )
    except websockets.exceptions.InvalidStatusCode as refused:
        emit(event="refused", status=refused.status_code)
        return
    emit(event="open", protocol=ws.subprotocol)
    try:
        for step in script.get("steps", []):
            if "send" in step:
                await ws.send(step["send"] * step.get("repeat", 1))
            elif "sendBinary" in step:
                await ws.send(step["sendBinary"].encode())
            elif "ping" in step:
                waiter = await ws.ping(step["ping"])
                await asyncio.wait_for(waiter, 10)
                emit(event="pong")
            elif "expect" in step:
                if not await take(ws, step.get("timeout", 10), step["expect"]):
                    emit(event="timeout", expected=step["expect"])
                    return
            elif "listen" in step:
                await take(ws, step["listen"])
            elif "close" in step:
                await ws.close(step["close"])
    except websockets.exceptions.ConnectionClosed:
        pass
    finally:
        await ws.close()
        emit(event="close", code=ws.close_code, reason=ws.close_reason)


asyncio.run(run(json.loads(sys.argv[1])))
