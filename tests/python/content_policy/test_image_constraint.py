"""Image constraint: bounds in pixels per axis or in encoded bytes, their validation and messages."""

import pydantic
import pytest

from media_samples import image_attachment
from vorn_inference.schema.attachment import Attachment
from vorn_inference.schema.content_policy.image_constraint import ImageConstraint, ImageDecodeError, ImageUnit

pytest.importorskip("PIL")


@pytest.mark.parametrize("kwargs, message", [
    ({"unit": "pixels"}, "At least one of `max_size` or `min_size` must be set."),
    ({"unit": "bytes"}, "At least one of `max_size` or `min_size` must be set."),
    ({"unit": "pixels", "min_size": 0}, "Expected a positive int, got 0."),
    ({"unit": "pixels", "max_size": (0, 100)}, "Expected a positive int, got 0."),
    ({"unit": "pixels", "min_size": -1, "max_size": 0}, "Expected a positive int, got -1."),
    ({"unit": "bytes", "max_size": (100, 100)}, "`min_size`/`max_size` must be a single int when `unit=BYTES`."),
    ({"unit": "bytes", "min_size": 2000, "max_size": 1000}, "min_size (2000) cannot be greater than max_size (1000)."),
    ({"unit": "pixels", "min_size": (300, 10), "max_size": 200},
     "min_size width (300) cannot be greater than max_size width (200)."),
    ({"unit": "pixels", "min_size": (10, 300), "max_size": (500, 200)},
     "min_size height (300) cannot be greater than max_size height (200)."),
    ({"max_size": 100}, "Field required"),
])
def test_validation(kwargs, message):
    with pytest.raises(pydantic.ValidationError) as info:
        ImageConstraint(**kwargs)
    assert message in str(info.value)


def test_accepted_bounds():
    c = ImageConstraint(unit="pixels", min_size=100, max_size=[200, 300])
    assert (c.unit, c.min_size, c.max_size) == (ImageUnit.PIXELS, 100, (200, 300))
    assert ImageConstraint._as_pair(c.min_size) == (100, 100)
    assert ImageConstraint._as_pair(c.max_size) == (200, 300)
    assert ImageConstraint._as_pair(None) == (None, None)
    assert ImageConstraint(unit=ImageUnit.PIXELS, min_size=(5, 5), max_size=5).max_size == 5


@pytest.fixture(scope="module")
def big():
    return image_attachment(4000, 3000, "JPEG")


@pytest.mark.parametrize("bounds, message", [
    ({"max_size": 1024}, "min_size=None, max_size=1024 (pixels), actual size=4000x3000."),
    ({"max_size": (4000, 2000)}, "min_size=None, max_size=(4000, 2000) (pixels), actual size=4000x3000."),
    ({"min_size": (100, 4000), "max_size": 5000}, "min_size=(100, 4000), max_size=5000 (pixels), actual size=4000x3000."),
])
def test_pixel_violations_print_both_bounds(big, bounds, message):
    c = ImageConstraint(unit="pixels", on_violation="raise", **bounds)
    with pytest.raises(ValueError) as info:
        c.enforce(big)
    assert str(info.value) == "Content violates ImageConstraint constraint: " + message


def test_each_axis_is_checked_on_its_own():
    c = ImageConstraint(unit="pixels", min_size=100, max_size=1000)
    assert c._check_dimension_bounds(50, 2000) == (True, True)
    assert c._check_dimension_bounds(100, 1000) == (False, False)
    assert ImageConstraint(unit="pixels", max_size=(4000, 2000))._check_dimension_bounds(4000, 3000) == (True, False)
    assert ImageConstraint(unit="pixels", min_size=(100, 4000), max_size=5000)._check_dimension_bounds(4000, 3000) == \
        (False, True)


def test_an_image_at_its_bounds_passes_untouched(big):
    assert ImageConstraint(unit="pixels", min_size=(4000, 3000), max_size=(4000, 3000)).enforce(big) is big
    assert ImageConstraint(unit="bytes", max_size=len(big.data)).enforce(big) is big


def test_subclasses_print_their_own_name():
    class Thumbnail(ImageConstraint):
        pass

    small = image_attachment(50, 2000)
    with pytest.raises(ValueError, match=r"^Content violates Thumbnail constraint: min_size=100, max_size=1000 "
                                         r"\(pixels\), actual size=50x2000\.$"):
        Thumbnail(unit="pixels", min_size=100, max_size=1000, on_violation="raise").enforce(small)


def test_byte_bounds_never_decode():
    junk = Attachment(data=b"not an image" * 10, filename="x.png", mime_type="image/png", extension="png")
    assert ImageConstraint(unit="bytes", max_size=1000).enforce(junk) is junk
    with pytest.raises(ValueError, match=r"^Content violates ImageConstraint constraint: max_size=100 \(bytes\), "
                                         r"actual size=120\.$"):
        ImageConstraint(unit="bytes", max_size=100, on_violation="raise").enforce(junk)


def test_undecodable_data_fails_in_the_pixel_check():
    junk = Attachment(data=b"GIF89a" + b"\0" * 10, filename="x.gif", mime_type="image/gif", extension="gif")
    with pytest.raises(ImageDecodeError):
        ImageConstraint(unit="pixels", max_size=10).enforce(junk)
    with pytest.raises(ImageDecodeError, match="cannot identify image file"):
        ImageConstraint(unit="pixels", max_size=10).enforce(
            Attachment(data=b"BM" + b"\0" * 60, filename="x.bmp", mime_type="image/bmp", extension="bmp"))


def test_decoded_image_face(big):
    image = ImageConstraint(unit="pixels", max_size=10)._load(big)
    assert (image.size, image.width, image.height, image.format, image.mode, image.n_frames) == \
        ((4000, 3000), 4000, 3000, "JPEG", "RGB", 1)
    small = image.resize((40, 30))
    assert (small.size, small.format) == ((40, 30), None)
    assert "40x30" in repr(small)
    with pytest.raises(ValueError):
        image.resize((0, 5))
    with pytest.raises(ValueError):
        image.convert("CMYK")


def test_optional_package_check_leads_with_the_message_and_names_the_extra():
    from vorn_core.utils import check_optional_packages

    # The imaging and audio libraries are stood in for by the native media library.
    assert check_optional_packages("PIL", error_message="x", extras="image") is None
    assert check_optional_packages("pydub", error_message="x", extras="audio") is None
    with pytest.raises(ImportError) as info:
        check_optional_packages("vorn_no_such_package", error_message="Pillow is required to process image attachments",
                                extras="image")
    assert str(info.value).startswith("Pillow is required to process image attachments. ")
    assert 'vorn_inference[image]' in str(info.value)
