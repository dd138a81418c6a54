"""Image policy benchmark: enforcing an image constraint natively against Pillow doing the same steps.

A 4000x3000 photo-like JPEG (about 3.9 MB) is brought, in one run:

- to 1024 pixels: `ImageConstraint(unit="pixels", max_size=1024)` (measure, Lanczos resize to
  1024x768, JPEG encoding, re-check of the result);
- to 1 MB: `ImageConstraint(unit="bytes", max_size=1_000_000)` (re-encoding, then Lanczos
  downscaling steps with the 0.85 safety factor until the encoding fits, re-check).

The Pillow side runs the same steps with Pillow's decoder, Lanczos filter and encoder. Each case
is timed several times after one warm-up run (the first native call loads the media library);
the table shows the median and the fastest run.

    PYTHONPATH=build/policy python3 bench/bench_image_policy.py [--quick]

Needs Pillow (pip install '.[bench]').
"""

from __future__ import annotations

import argparse
import io
import os
import random
import statistics
import time

from PIL import Image

from vorn_inference.schema.attachment import Attachment
from vorn_inference.schema.content_policy.image_constraint import ImageConstraint

WIDTH, HEIGHT = 4000, 3000
PIXEL_LIMIT = 1024
BYTE_LIMIT = 1_000_000
SAFETY_FACTOR = 0.85
ATTEMPTS = 5


def sample_jpeg() -> bytes:
    """Upscaled noise: compresses like a detailed photograph (about 3.9 MB at quality 90)."""
    rng = random.Random(7)
    small = Image.frombytes("RGB", (WIDTH // 8, HEIGHT // 8), rng.randbytes(WIDTH // 8 * HEIGHT // 8 * 3))
    out = io.BytesIO()
    small.resize((WIDTH, HEIGHT), Image.BICUBIC).save(out, format="JPEG", quality=90)
    return out.getvalue()


# --- Pillow doing the same steps --------------------------------------------------------------


def pillow_encode(image: Image.Image, fmt: str) -> bytes:
    out = io.BytesIO()
    try:
        image.save(out, format=fmt)
    except OSError:
        out = io.BytesIO()
        image.convert("RGB").save(out, format=fmt)
    return out.getvalue()


def pillow_pixels(data: bytes) -> bytes:
    image = Image.open(io.BytesIO(data))
    width, height = image.size
    scale = min(1.0, PIXEL_LIMIT / width, PIXEL_LIMIT / height)
    if scale >= 1.0:
        return data
    size = (max(1, int(width * scale)), max(1, int(height * scale)))
    encoded = pillow_encode(image.resize(size, Image.LANCZOS), image.format)
    width, height = Image.open(io.BytesIO(encoded)).size  # the re-check decodes the result
    assert width <= PIXEL_LIMIT and height <= PIXEL_LIMIT
    return encoded


def pillow_bytes(data: bytes) -> bytes:
    if len(data) <= BYTE_LIMIT:
        return data
    image = Image.open(io.BytesIO(data))
    fmt = image.format
    encoded = pillow_encode(image, fmt)
    for _ in range(ATTEMPTS):
        if len(encoded) <= BYTE_LIMIT:
            break
        scale = (BYTE_LIMIT * SAFETY_FACTOR / len(encoded)) ** 0.5
        size = (max(1, int(image.width * scale)), max(1, int(image.height * scale)))
        if size == image.size:
            break
        image = image.resize(size, Image.LANCZOS)
        encoded = pillow_encode(image, fmt)
    assert len(encoded) <= BYTE_LIMIT
    return encoded


# --- Timing ------------------------------------------------------------------------------------


def timed(run, repeats: int) -> tuple[list[float], bytes]:
    result = run()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return times, result


def describe(data: bytes) -> str:
    image = Image.open(io.BytesIO(data))
    return f"{image.width}x{image.height} {image.format}, {len(data):,} bytes"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    repeats = 3 if args.quick else 7

    data = sample_jpeg()
    attachment = Attachment.from_bytes(data, filename="photo.jpg")
    print(f"source: {describe(data)}; {os.cpu_count()} CPUs; {repeats} timed runs per case after one warm-up\n")

    cases = [
        ("to 1024 pixels", ImageConstraint(unit="pixels", max_size=PIXEL_LIMIT), pillow_pixels),
        ("to 1 MB", ImageConstraint(unit="bytes", max_size=BYTE_LIMIT), pillow_bytes),
    ]
    print(f"{'case':<16}{'side':<8}{'median ms':>11}{'best ms':>10}   result")
    for name, constraint, reference in cases:
        ours, ours_result = timed(lambda: constraint.enforce(attachment).data, repeats)
        theirs, theirs_result = timed(lambda: reference(data), repeats)
        for side, times, result in (("native", ours, ours_result), ("Pillow", theirs, theirs_result)):
            print(f"{name:<16}{side:<8}{statistics.median(times) * 1e3:>11.1f}{min(times) * 1e3:>10.1f}   "
                  f"{describe(result)}")
        print(f"{'':<16}{'speed-up':<8}{statistics.median(theirs) / statistics.median(ours):>10.2f}x\n")


if __name__ == "__main__":
    main()
