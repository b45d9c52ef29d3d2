#!/usr/bin/env python3
"""Prints what an independent reader sees in a WebP file, as JSON: the size
and frame count as Pillow decodes them, the RGBA of the pixels asked for on
the command line as x,y pairs in every frame, and from the file's own chunks the loop count
and frame durations of an animation and whether every bitstream is lossless."""
import json
import struct
import sys

from PIL import Image


def chunks(data, at, end):
    while at + 8 <= end:
        fourcc = data[at:at + 4]
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        yield fourcc, data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)


path = sys.argv[1]
data = open(path, "rb").read()
loop = None
durations = []
bitstreams = []
for fourcc, body in chunks(data, 12, len(data)):
    if fourcc == b"ANIM":
        loop = struct.unpack("<H", body[4:6])[0]
    elif fourcc == b"ANMF":
        durations.append(int.from_bytes(body[12:15], "little"))
        bitstreams += [f for f, _ in chunks(body, 16, len(body)) if f in (b"VP8 ", b"VP8L")]
    elif fourcc in (b"VP8 ", b"VP8L"):
        bitstreams.append(fourcc)

image = Image.open(path)
image.load()
frames = getattr(image, "n_frames", 1)
points = [tuple(int(v) for v in p.split(",")) for p in sys.argv[2:]]
pixels = []
for i in range(frames):
    image.seek(i)
    rgba = image.convert("RGBA")
    pixels.append([list(rgba.getpixel(p)) for p in points])
print(json.dumps({
    "format": image.format,
    "width": image.width,
    "height": image.height,
    "frames": frames,
    "loop": loop,
    "durations": durations,
    "lossless": bool(bitstreams) and all(f == b"VP8L" for f in bitstreams),
    "pixels": pixels,
}))
