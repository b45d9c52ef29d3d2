#!/usr/bin/env python3
"""Writes the image intake's fixture files into the directory given.

Each file is made with Pillow (or by hand where Pillow cannot make the edge
case), so the decoders under test read files from an independent writer.
"""
import io
import os
import random
import struct
import sys
import zlib

from PIL import Image


def save(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def encoded(image, fmt, **options):
    buf = io.BytesIO()
    image.save(buf, fmt, **options)
    return buf.getvalue()


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_header_only(width, height):
    """A PNG whose header claims a size its (empty) data never delivers."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b"")


def gif_frame_over_canvas(canvas, frame):
    """A GIF whose one frame is larger than its canvas. Pillow never writes
    one: the LZW codes are packed by hand, a clear code before every second
    pixel, so every code stays three bits wide."""
    screen = b"GIF89a" + struct.pack("<HHBBB", canvas, canvas, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    image = b"," + struct.pack("<HHHHB", 0, 0, frame, frame, 0)
    codes = []
    for i in range(frame * frame):
        if i % 2 == 0:
            codes.append(4)
        codes.append(i % 2)
    codes.append(5)
    bits = 0
    count = 0
    packed = bytearray()
    for code in codes:
        bits |= code << count
        count += 3
        while count >= 8:
            packed.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        packed.append(bits & 0xFF)
    blocks = b"".join(bytes([len(packed[i:i + 255])]) + packed[i:i + 255] for i in range(0, len(packed), 255))
    return screen + image + b"\x02" + blocks + b"\x00;"


def png_with_text_chunks(count, inflated):
    """A 1x1 PNG carrying `count` compressed text chunks that each inflate to
    `inflated` bytes."""
    png = encoded(Image.new("RGB", (1, 1), (0, 128, 255)), "PNG")
    text = chunk(b"zTXt", b"note\x00\x00" + zlib.compress(b"\x00" * inflated, 9))
    header_end = 8 + 25
    return png[:header_end] + text * count + png[header_end:]


def apng(width, height, frames, corrupt_last=False):
    """An animated PNG written by hand, so its edge cases can be made: each
    frame is (x, y, w, h, delay_num, delay_den, dispose, blend, rgba), one
    colour per frame; the first frame's data is the image data."""
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    out += chunk(b"acTL", struct.pack(">II", len(frames), 0))
    sequence = 0
    for i, (x, y, w, h, num, den, dispose, blend, rgba) in enumerate(frames):
        out += chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, w, h, x, y, num, den, dispose, blend))
        sequence += 1
        data = zlib.compress(b"".join(b"\0" + bytes(rgba) * w for _ in range(h)))
        if i == 0:
            out += chunk(b"IDAT", data)
        else:
            body = chunk(b"fdAT", struct.pack(">I", sequence) + data)
            sequence += 1
            if corrupt_last and i == len(frames) - 1:
                body = body[:-5] + bytes([body[-5] ^ 1]) + body[-4:]
            out += body
    return out + chunk(b"IEND", b"")


def apng_without_data(width, height, count):
    """An animated PNG whose `count` full-canvas frames carry no image data
    at all: only its headers tell how large it is."""
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    out += chunk(b"acTL", struct.pack(">II", count, 0))
    sequence = 0
    for i in range(count):
        out += chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, 1, 10, 0, 0))
        sequence += 1
        if i == 0:
            out += chunk(b"IDAT", zlib.compress(b""))
        else:
            out += chunk(b"fdAT", struct.pack(">I", sequence) + zlib.compress(b""))
            sequence += 1
    return out + chunk(b"IEND", b"")


def gif_without_data(width, height, count):
    """A GIF of `count` full-canvas images whose compressed data ends at once
    (a clear code, then the end code)."""
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    for _ in range(count):
        out += b"," + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02\x01\x2c\x00"
    return out + b";"


def riff_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def webp_without_data(width, height, count):
    """An animated WebP of `count` full-canvas frames, each a lossless
    bitstream of its header alone."""
    def u24(v):
        return struct.pack("<I", v)[:3]
    vp8l = b"\x2f" + struct.pack("<I", (width - 1) | ((height - 1) << 14) | (1 << 28))
    body = riff_chunk(b"VP8X", bytes([0x12, 0, 0, 0]) + u24(width - 1) + u24(height - 1))
    body += riff_chunk(b"ANIM", struct.pack("<IH", 0, 0))
    for _ in range(count):
        body += riff_chunk(b"ANMF", u24(0) + u24(0) + u24(width - 1) + u24(height - 1) + u24(100) + b"\0" +
                           riff_chunk(b"VP8L", vp8l))
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body


def stripes(width, height):
    """Red waves across, green waves down: where a cut lands shows in every
    pixel."""
    import math
    row = bytes(int(128 + 100 * math.sin(2 * math.pi * x / 80)) for x in range(width))
    image = Image.new("RGB", (width, height))
    red = Image.frombytes("L", (width, 1), row).resize((width, height))
    green = Image.frombytes("L", (1, height), bytes(int(128 + 100 * math.sin(2 * math.pi * y / 70))
                                                      for y in range(height))).resize((width, height))
    return Image.merge("RGB", (red, green, Image.new("L", (width, height), 90)))


def gradient(width, height, mode="RGB"):
    image = Image.new("RGB", (width, height))
    image.putdata([((x * 255) // max(1, width - 1), (y * 255) // max(1, height - 1), 128)
                   for y in range(height) for x in range(width)])
    return image.convert(mode)


def frames(count, size, step=1):
    """Distinct frames, so no writer merges them."""
    result = []
    for i in range(count):
        image = Image.new("RGB", size, (i * 37 % 256, i * 11 % 256, 90))
        image.putpixel((i * step % size[0], 0), (255, 255, 255))
        result.append(image)
    return result


def main(out):
    os.makedirs(out, exist_ok=True)
    save(out, "rgb_1000x500.png", encoded(gradient(1000, 500), "PNG"))
    save(out, "rgba_600x400.png", encoded(gradient(600, 400, "RGBA"), "PNG"))
    save(out, "grey16_50x20.png", encoded(gradient(50, 20, "L").convert("I;16"), "PNG"))
    save(out, "palette_1000x250.png", encoded(gradient(1000, 250).convert("P"), "PNG"))
    save(out, "photo_600x400.jpg", encoded(gradient(600, 400), "JPEG", quality=90))
    save(out, "grey_300x200.jpg", encoded(gradient(300, 200, "L"), "JPEG"))
    save(out, "cmyk_120x80.jpg", encoded(gradient(120, 80, "CMYK"), "JPEG"))
    save(out, "progressive_400x300.jpg", encoded(gradient(400, 300), "JPEG", progressive=True))
    # Stored on its side: left half red, right half blue, with orientation 6
    # (turn 90 degrees clockwise to stand upright: red on top).
    sideways = Image.new("RGB", (200, 100), (255, 0, 0))
    sideways.paste((0, 0, 255), (100, 0, 200, 100))
    exif = Image.Exif()
    exif[0x0112] = 6
    save(out, "exif6_200x100.jpg", encoded(sideways, "JPEG", quality=95, exif=exif.tobytes()))
    save(out, "still_300x300.webp", encoded(gradient(300, 300), "WEBP", lossless=True))
    save(out, "alpha_64x64.webp", encoded(gradient(64, 64, "RGBA"), "WEBP", quality=80))
    animated = frames(3, (120, 90))
    save(out, "anim_120x90.webp", encoded(
        animated[0], "WEBP", save_all=True, append_images=animated[1:], duration=[40, 50, 60], loop=3))
    save(out, "anim_120x90.png", encoded(
        animated[0], "PNG", save_all=True, append_images=animated[1:], duration=[40, 50, 60], loop=2))
    save(out, "frame64_canvas4.gif", gif_frame_over_canvas(4, 64))
    save(out, "frame4_canvas4.gif", gif_frame_over_canvas(4, 4))
    save(out, "text_chunks_1x1.png", png_with_text_chunks(100, 8_000_000))
    save(out, "still_1x1.gif", encoded(Image.new("P", (1, 1)), "GIF"))
    gif = frames(3, (60, 40))
    save(out, "anim_60x40.gif", encoded(gif[0], "GIF", save_all=True, append_images=gif[1:],
                                         duration=[100, 200, 300], loop=5))
    save(out, "zero_delay_60x40.gif", encoded(gif[0], "GIF", save_all=True, append_images=gif[1:],
                                              duration=0, loop=0))
    save(out, "interlaced_600x400.gif", encoded(gradient(600, 400).convert("P"), "GIF", interlace=True))
    many = frames(201, (400, 400), step=2)
    save(out, "frames200_400x400.gif", encoded(many[0], "GIF", save_all=True, append_images=many[1:200], duration=20))
    save(out, "frames201_400x400.gif", encoded(many[0], "GIF", save_all=True, append_images=many[1:], duration=20))
    big = frames(33, (1000, 1000), step=3)
    save(out, "frames33_1000x1000.gif", encoded(big[0], "GIF", save_all=True, append_images=big[1:], duration=20))
    red, blue, green = (255, 0, 0, 255), (0, 0, 255, 128), (0, 255, 0, 255)
    # Frame 2 blends half-transparent blue over the red top-left quarter and
    # is then undone ("previous"); frame 3 replaces the bottom-right quarter.
    composed = [(0, 0, 4, 4, 1, 10, 0, 0, red), (0, 0, 2, 2, 1, 10, 2, 1, blue), (2, 2, 2, 2, 1, 10, 1, 0, green)]
    save(out, "compose_4x4.apng", apng(4, 4, composed))
    save(out, "outside_4x4.apng", apng(4, 4, composed[:2] + [(3, 3, 2, 2, 1, 10, 0, 0, green)]))
    save(out, "bad_crc_4x4.apng", apng(4, 4, composed, corrupt_last=True))
    # 129 frames of 16,777 seconds (just below WebP's longest frame) run past
    # 2^31 milliseconds.
    save(out, "long_2x2.apng", apng(2, 2, [(0, 0, 2, 2, 16777, 1, 0, 0, (i, 0, 0, 255)) for i in range(129)]))
    # Too many pixels in all, told by the headers alone.
    save(out, "frames3_5600x5600_nodata.apng", apng_without_data(5600, 5600, 3))
    save(out, "frames3_5600x5600_nodata.gif", gif_without_data(5600, 5600, 3))
    save(out, "frames3_4000x4000_nodata.webp", webp_without_data(4000, 4000, 3))
    # One such frame is within the limits: its missing data is what fails.
    save(out, "frames1_5600x5600_nodata.apng", apng_without_data(5600, 5600, 1))
    # Sides that no reduction divides evenly.
    save(out, "stripes_4001x2401.jpg", encoded(stripes(4001, 2401), "JPEG", quality=95))
    rng = random.Random(3)
    noisy = [Image.frombytes("P", (256, 256), bytes(rng.getrandbits(8) for _ in range(256 * 256))) for _ in range(40)]
    for frame in noisy:
        frame.putpalette([rng.getrandbits(8) for _ in range(768)])
    save(out, "noise_40x256x256.gif", encoded(noisy[0], "GIF", save_all=True, append_images=noisy[1:], duration=50))
    save(out, "picture.bmp", encoded(gradient(10, 10), "BMP"))
    save(out, "picture.tiff", encoded(gradient(10, 10), "TIFF"))
    save(out, "header_4000x4000.png", png_header_only(4000, 4000))
    save(out, "header_4001x4000.png", png_header_only(4001, 4000))
    save(out, "header_8193x100.png", png_header_only(8193, 100))
    save(out, "header_0x10.png", png_header_only(0, 10))
    rng = random.Random(7)
    noise = Image.frombytes("RGB", (1280, 320), bytes(rng.getrandbits(8) for _ in range(1280 * 320 * 3)))
    save(out, "noise_1280x320.png", encoded(noise, "PNG"))


if __name__ == "__main__":
    main(sys.argv[1])
