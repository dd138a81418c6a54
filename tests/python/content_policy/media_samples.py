"""Sample images and audio made in memory for the content-policy tests."""

import io
import struct
import wave

from vorn_inference.schema.attachment import Attachment


def image_bytes(width, height, fmt="PNG", mode="RGB", pattern=False, frames=1):
    """An encoded image; `pattern` draws a gradient with noise instead of a flat colour."""
    from PIL import Image

    def frame(index):
        if not pattern:
            colour = {"RGB": (200, 30, 30), "RGBA": (200, 30, 30, 90), "L": 120, "LA": (120, 60)}[mode]
            return Image.new(mode, (width, height), colour if index == 0 else tuple([index * 40] * len(mode)))
        data = bytes(((x * 7 + y * 3 + (x * y) % 13) * (index + 1)) % 256 for y in range(height) for x in range(width))
        grey = Image.frombytes("L", (width, height), data)
        return grey.convert(mode)

    images = [frame(i) for i in range(frames)]
    out = io.BytesIO()
    if frames > 1:
        images[0].save(out, format=fmt, save_all=True, append_images=images[1:], duration=100, loop=0)
    else:
        images[0].save(out, format=fmt)
    return out.getvalue()


def image_attachment(width, height, fmt="PNG", filename=None, **kwargs):
    ext = {"JPEG": "jpg"}.get(fmt, fmt.lower())
    return Attachment.from_bytes(image_bytes(width, height, fmt, **kwargs), filename=filename or f"sample.{ext}")


def opened(data):
    from PIL import Image

    return Image.open(io.BytesIO(data))


def wav_bytes(ms, rate=8000, channels=1):
    """16-bit PCM WAV whose sample n holds n modulo 30000 (so a cut shows which part it kept)."""
    frames = ms * rate // 1000
    samples = b"".join(struct.pack("<h", n % 30000) * channels for n in range(frames))
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples)
    return out.getvalue()


def wav_attachment(ms, filename="clip.wav", **kwargs):
    return Attachment.from_bytes(wav_bytes(ms, **kwargs), filename=filename)


def wav_frames(data):
    """(frame rate, first sample value, frame count) of WAV bytes."""
    with wave.open(io.BytesIO(data)) as w:
        frames = w.readframes(w.getnframes())
        return w.getframerate(), struct.unpack("<h", frames[:2])[0], w.getnframes()
