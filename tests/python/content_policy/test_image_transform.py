"""Image transform: Lanczos resizing to pixel bounds, step-wise downscaling to a byte bound,
re-encoding in the image's own format."""

import io

import pytest

from media_samples import image_attachment, image_bytes, opened
from vorn_inference.schema.attachment import Attachment
from vorn_inference.schema.content_policy.constraint import _LazyLoad
from vorn_inference.schema.content_policy.image_constraint import DefaultImageCompressionConfig, ImageConstraint

PIL = pytest.importorskip("PIL")
from PIL import Image, ImageChops, ImageStat  # noqa: E402


@pytest.mark.parametrize("size, bounds, expected", [
    ((4000, 3000), {"max_size": 1024}, (1024, 768)),
    ((50, 2000), {"min_size": 100, "max_size": 1000}, (100, 1000)),      # stretched, each axis to its bound
    ((3000, 2), {"max_size": 1000}, (1000, 1)),                          # never below one pixel
    ((7, 7), {"min_size": 61}, (61, 61)),                                # 7 * (61 / 7) is a hair below 61
    ((300, 200), {"min_size": (600, 100)}, (600, 400)),
])
def test_pixel_resize(size, bounds, expected):
    fmt = "JPEG" if size == (4000, 3000) else "PNG"
    source = image_attachment(*size, fmt)
    result = ImageConstraint(unit="pixels", **bounds).enforce(source)
    image = opened(result.data)
    assert (image.size, image.format) == (expected, fmt)
    assert (result.filename, result.mime_type, result.extension) == \
        (source.filename, source.mime_type, source.extension)
    assert opened(source.data).size == size


@pytest.mark.parametrize("size, bounds, message", [
    ((50, 200), {"min_size": 100, "max_size": 300}, "Size is now 100x400 (pixels), still outside [min_size=100, "
                                                    "max_size=300]."),
    ((4000, 100), {"min_size": 50, "max_size": 1000}, "Size is now 1000x25 (pixels), still outside [min_size=50, "
                                                      "max_size=1000]."),
])
def test_a_uniform_scale_that_breaks_the_other_bound_fails_the_recheck(size, bounds, message):
    with pytest.raises(ValueError) as info:
        ImageConstraint(unit="pixels", **bounds).enforce(image_attachment(*size))
    assert str(info.value) == message


@pytest.mark.parametrize("source_size, target", [((96, 72), (40, 30)), ((12, 9), (61, 45)), ((40, 30), (13, 70))])
def test_resampling_is_lanczos(source_size, target):
    """Shrinking, enlarging and both at once match the imaging library's Lanczos filter."""
    data = image_bytes(*source_size, pattern=True)
    ours = ImageConstraint(unit="pixels", max_size=10**6)._load(
        Attachment.from_bytes(data, filename="p.png")).resize(target).encode("PNG")
    theirs = opened(data).convert("RGB").resize(target, Image.LANCZOS)
    difference = ImageStat.Stat(ImageChops.difference(opened(ours).convert("RGB"), theirs))
    assert opened(ours).size == target
    assert max(difference.mean) < 1.5 and max(difference.extrema[0]) <= 8


def test_nothing_to_resize_returns_the_attachment_itself():
    c = ImageConstraint(unit="pixels", max_size=100)
    source = image_attachment(80, 60)
    assert c._default_transform(source, _LazyLoad(lambda: c._load(source))) is source


def test_alpha_is_dropped_only_for_formats_that_cannot_store_it():
    c = ImageConstraint(unit="pixels", max_size=10)
    rgba = c._load(image_attachment(20, 10, mode="RGBA"))
    assert opened(c._encode_image(rgba, "PNG")).mode == "RGBA"
    jpeg = opened(c._encode_image(rgba, "JPEG"))
    assert (jpeg.format, jpeg.mode) == ("JPEG", "RGB")
    with pytest.raises(OSError, match="cannot write mode RGBA as JPEG"):
        rgba.encode("JPEG")
    with pytest.raises(ValueError):
        rgba.encode("BMP")


def test_type_fields_follow_the_bytes_written():
    """A PNG sent under a JPEG name comes back as PNG and says so."""
    source = Attachment.from_bytes(image_bytes(400, 300, mode="RGBA"), filename="photo.jpg")
    assert (source.mime_type, source.extension) == ("image/png", "jpg")
    result = ImageConstraint(unit="pixels", max_size=100).enforce(source)
    assert (opened(result.data).format, result.mime_type, result.extension, result.filename) == \
        ("PNG", "image/png", "png", "photo.jpg")
    # Names that already agree with the bytes are kept, spelling included.
    jpeg = Attachment(data=image_bytes(400, 300, "JPEG"), filename="a.JPEG", mime_type="image/jpg", extension="JPEG")
    result = ImageConstraint(unit="pixels", max_size=100).enforce(jpeg)
    assert (result.mime_type, result.extension) == ("image/jpg", "JPEG")


class FormatLess(ImageConstraint):
    """Decodes to an image made in memory, which carries no file format."""

    def _load(self, item):
        image = super()._load(item)
        return image.resize(image.size)


@pytest.mark.parametrize("extension, fmt, mime", [("JPG", "JPEG", "image/jpeg"), ("xyz", "PNG", "image/png"),
                                                  ("", "PNG", "image/png")])
def test_without_a_decoded_format_the_extension_decides(extension, fmt, mime):
    source = Attachment(data=image_bytes(64, 48, "GIF"), filename="f", mime_type="image/jpeg", extension=extension)
    result = FormatLess(unit="pixels", max_size=32).enforce(source)
    assert (opened(result.data).format, result.mime_type) == (fmt, mime)


class FakeBytes(ImageConstraint):
    """Encodes to bytes of a length proportional to the pixel count (4,000,000 at 4000x3000)."""

    encodes: list = []
    fixed_length: int = 0

    def _encode_image(self, image, image_format):
        self.encodes.append(image.size)
        w, h = image.size
        return b"x" * (self.fixed_length or w * h // 3)


def test_byte_resize_steps_follow_the_safety_factor():
    c = FakeBytes(unit="bytes", max_size=1_000_000)
    c._resize_bytes(c._load(image_attachment(4000, 3000, "JPEG")), "JPEG", 1_000_000)
    assert c.encodes[:2] == [(4000, 3000), (1843, 1382)]
    assert len(c.encodes[-1]) == 2 and c.encodes[-1][0] * c.encodes[-1][1] // 3 <= 1_000_000


def test_byte_resize_gives_up_after_five_steps():
    c = FakeBytes(unit="bytes", max_size=1000, fixed_length=5000)
    with pytest.raises(ValueError, match=r"^Size is now \d+ \(bytes\), still outside \[min_size=None, max_size=1000\]"):
        c.enforce(image_attachment(400, 300, "JPEG"))
    assert len(c.encodes) == 1 + DefaultImageCompressionConfig.MAX_BYTE_RESIZE_ATTEMPTS
    assert DefaultImageCompressionConfig.BYTE_RESIZE_SAFETY_FACTOR == 0.85


def test_byte_resize_stops_when_a_step_changes_nothing():
    c = FakeBytes(unit="bytes", max_size=10, fixed_length=500)
    with pytest.raises(ValueError, match="Size is now 500 "):
        c.enforce(image_attachment(1, 1))
    assert c.encodes == [(1, 1)]


def test_byte_resize_of_a_real_image():
    source = image_attachment(1200, 900, "JPEG")
    noisy = Attachment.from_bytes(image_bytes(600, 450, "PNG", pattern=True), filename="n.png")
    result = ImageConstraint(unit="bytes", max_size=len(noisy.data) // 3).enforce(noisy)
    assert len(result.data) <= len(noisy.data) // 3 and opened(result.data).format == "PNG"
    assert opened(result.data).size < (600, 450)
    # The first re-encoding already fits: the copy holds it and the image keeps its size.
    fits = ImageConstraint(unit="bytes", max_size=len(source.data) - 1).enforce(source)
    assert opened(fits.data).size == (1200, 900) and len(fits.data) < len(source.data)


def test_byte_minimum_alone_cannot_be_met():
    source = image_attachment(10, 10)
    with pytest.raises(ValueError, match=rf"^Size is now {len(source.data)} \(bytes\), still outside "
                                         r"\[min_size=100000, max_size=None\]\.$"):
        ImageConstraint(unit="bytes", min_size=100_000).enforce(source)


def test_every_frame_of_an_animation_is_kept():
    source = Attachment.from_bytes(image_bytes(120, 80, "GIF", frames=3), filename="a.gif")
    result = ImageConstraint(unit="pixels", max_size=60).enforce(source)
    image = opened(result.data)
    assert (image.format, image.size, image.n_frames) == ("GIF", (60, 40), 3)


def test_an_animation_whose_frames_cannot_be_kept_is_refused():
    source = Attachment.from_bytes(image_bytes(120, 80, "PNG", frames=3), filename="a.png")
    assert opened(source.data).n_frames == 3
    with pytest.raises(ValueError, match="has 3 frames"):
        ImageConstraint(unit="pixels", max_size=60).enforce(source)


def test_an_oversized_header_is_refused_before_decoding():
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 20000, 8, 2, 0, 0, 0))
    bomb = b"\x89PNG\r\n\x1a\n" + header + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b"")
    item = Attachment(data=bomb, filename="b.png", mime_type="image/png", extension="png")
    with pytest.raises(ValueError, match="400000000 pixels"):
        ImageConstraint(unit="pixels", max_size=100).enforce(item)
