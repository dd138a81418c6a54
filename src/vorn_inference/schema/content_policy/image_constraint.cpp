// vorn_inference.schema.content_policy.image_constraint: bounds on images in pixels per axis or
// in encoded bytes, and the resize and re-encoding that bring an image within them.
#include "native/media/image.hpp"
#include "native/mime_detect.hpp"
#include "toolkit/tk.hpp"
#include "vorn_inference/schema/content_policy/media_glue.hpp"

namespace {

namespace nm = native::media;
namespace glue = vorn::media_glue;

constexpr const char* kTag = "vorn_inference.media.image";

tk::Keep ImageUnit, ImageConstraint, DecodedImage, ImageDecodeError, CompressionConfig;
tk::Keep check_optional_packages;

py::object get(py::handle obj, const char* name) { return py::reinterpret_borrow<py::object>(obj).attr(name); }

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_bytes_unit(py::handle self) { return compare(get(self, "unit"), ImageUnit.attr("BYTES"), Py_EQ); }

std::string type_name(py::handle self) {
  return tk::to_string(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__"));
}

[[noreturn]] void raise_media(const nm::MediaError& e) {
  switch (e.kind()) {
    case nm::MediaError::Kind::Decode: tk::raise(ImageDecodeError.get(), e.what());
    case nm::MediaError::Kind::Mode:
    case nm::MediaError::Kind::Encode: tk::raise(PyExc_OSError, e.what());
    case nm::MediaError::Kind::Unavailable: tk::raise(PyExc_ImportError, e.what());
    default: tk::raise_value_error(e.what());
  }
}

// --- The decoded image ---------------------------------------------------------------------

using ImagePtr = std::shared_ptr<const nm::Image>;

py::object wrap(ImagePtr image) {
  py::object obj = py::module_::import("builtins").attr("object").attr("__new__")(DecodedImage.obj());
  glue::attach(obj, std::move(image), kTag);
  return obj;
}

ImagePtr image_of(py::handle obj) { return glue::native_of<const nm::Image>(obj, kTag, "a decoded image"); }

py::object image_size(tk::Args& a) {
  ImagePtr img = image_of(a[0]);
  return py::make_tuple(img->width(), img->height());
}

py::object image_format(tk::Args& a) {
  ImagePtr img = image_of(a[0]);
  return img->format().empty() ? py::object(py::none()) : py::object(tk::str(img->format()));
}

py::object image_resize(tk::Args& a) {
  ImagePtr img = image_of(a[0]);
  py::sequence size = py::reinterpret_borrow<py::sequence>(a[1]);
  if (py::len(size) != 2) tk::raise_value_error("size must be a (width, height) pair");
  long long width = size[0].cast<long long>(), height = size[1].cast<long long>();
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) {
    tk::raise_value_error("height and width must be > 0");
  }
  return wrap(glue::without_gil([&] { return img->resize(int(width), int(height)); }, raise_media));
}

py::object image_convert(tk::Args& a) {
  ImagePtr img = image_of(a[0]);
  if (tk::to_string(a[1]) != "RGB") tk::raise_value_error("conversion to mode " + tk::repr(a[1]) + " is not supported");
  return wrap(glue::without_gil([&] { return img->to_rgb(); }, raise_media));
}

py::object image_encode(tk::Args& a) {
  ImagePtr img = image_of(a[0]);
  std::string format(tk::utf8(a[1]));
  return glue::to_bytes(glue::without_gil([&] { return img->encode(format); }, raise_media));
}

py::object image_repr(tk::Args& a) {
  ImagePtr img = image_of(a[0]);
  std::string text = "<DecodedImage " + (img->format().empty() ? std::string("(no format)") : img->format()) + " " +
                     img->mode() + " " + std::to_string(img->width()) + "x" + std::to_string(img->height());
  if (img->frames() > 1) text += " " + std::to_string(img->frames()) + " frames";
  return tk::str(text + ">");
}

// --- ImageConstraint -------------------------------------------------------------------------

py::object as_pair(tk::Args& a) {
  py::object value = a[0];
  if (value.is_none()) return py::make_tuple(py::none(), py::none());
  if (PyTuple_Check(value.ptr())) return value;
  if (PyList_Check(value.ptr())) return py::tuple(value);
  return py::make_tuple(value, value);
}

std::vector<py::object> elements(py::handle value) {
  std::vector<py::object> out;
  if (value.is_none()) return out;
  if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
    for (py::handle e : value) out.push_back(py::reinterpret_borrow<py::object>(e));
  } else {
    out.push_back(py::reinterpret_borrow<py::object>(value));
  }
  return out;
}

py::object validate_bounds(tk::Args& a) {
  py::object self = a[0];
  py::object min_size = get(self, "min_size"), max_size = get(self, "max_size");
  if (max_size.is_none() && min_size.is_none()) {
    tk::raise_value_error("At least one of `max_size` or `min_size` must be set.");
  }
  py::object one = py::int_(1);
  for (py::handle bound : {min_size, max_size}) {
    for (const py::object& e : elements(bound)) {
      if (compare(e, one, Py_LT)) tk::raise_value_error("Expected a positive int, got " + tk::to_string(e) + ".");
    }
  }
  if (is_bytes_unit(self)) {
    if (PyTuple_Check(min_size.ptr()) || PyTuple_Check(max_size.ptr())) {
      tk::raise_value_error("`min_size`/`max_size` must be a single int when `unit=BYTES`.");
    }
    self.attr("_validate_axis_bounds")(min_size, max_size);
    return self;
  }
  py::tuple mins = self.attr("_as_pair")(min_size), maxs = self.attr("_as_pair")(max_size);
  self.attr("_validate_axis_bounds")(mins[0], maxs[0], tk::str("width"));
  self.attr("_validate_axis_bounds")(mins[1], maxs[1], tk::str("height"));
  return self;
}

py::object check_dimension_bounds(tk::Args& a) {
  py::object self = a[0], width = a[1], height = a[2];
  py::tuple mins = self.attr("_as_pair")(get(self, "min_size"));
  py::tuple maxs = self.attr("_as_pair")(get(self, "max_size"));
  auto above = [](py::handle length, py::handle bound) { return !bound.is_none() && compare(length, bound, Py_GT); };
  auto below = [](py::handle length, py::handle bound) { return !bound.is_none() && compare(length, bound, Py_LT); };
  bool violates_max = above(width, maxs[0]) || above(height, maxs[1]);
  bool violates_min = below(width, mins[0]) || below(height, mins[1]);
  return py::make_tuple(py::bool_(violates_max), py::bool_(violates_min));
}

std::string bounds_text(py::handle self) {
  return "min_size=" + tk::to_string(get(self, "min_size")) + ", max_size=" + tk::to_string(get(self, "max_size"));
}

std::string unit_value(py::handle self) { return tk::to_string(get(get(self, "unit"), "value")); }

py::object initial_check(tk::Args& a) {
  py::object self = a[0], item = a[1], loaded = a[2];
  if (is_bytes_unit(self)) return tk::super(ImageConstraint.get(), self).attr("_initial_check")(item, loaded);
  py::tuple size = get(loaded.attr("get")(), "size");
  py::tuple flags = self.attr("_check_dimension_bounds")(size[0], size[1]);
  return py::make_tuple(flags[0], flags[1], tk::str(tk::to_string(size[0]) + "x" + tk::to_string(size[1])));
}

py::object post_transformation_check(tk::Args& a) {
  py::object self = a[0], transformed = a[1];
  if (is_bytes_unit(self)) return tk::super(ImageConstraint.get(), self).attr("_post_transformation_check")(transformed);
  py::tuple size = get(self.attr("_load")(transformed), "size");
  py::tuple flags = self.attr("_check_dimension_bounds")(size[0], size[1]);
  if (tk::truthy(flags[0]) || tk::truthy(flags[1])) {
    tk::raise_value_error("Size is now " + tk::to_string(size[0]) + "x" + tk::to_string(size[1]) + " (" +
                          unit_value(self) + "), still outside [" + bounds_text(self) + "].");
  }
  return py::none();
}

py::object raise_violation(tk::Args& a) {
  py::object self = a[0], size = a[1], violates_max = a[2];
  if (is_bytes_unit(self)) return tk::super(ImageConstraint.get(), self).attr("_raise_violation")(size, violates_max);
  tk::raise_value_error("Content violates " + type_name(self) + " constraint: " + bounds_text(self) + " (" +
                        unit_value(self) + "), actual size=" + tk::to_string(size) + ".");
}

py::object load(tk::Args& a) {
  py::object item = a[1];
  check_optional_packages(tk::str("PIL"), py::arg("error_message") = tk::str("Pillow is required to process image attachments"),
                          py::arg("extras") = tk::str("image"));
  std::string data = glue::bytes_of(get(item, "data"));
  return wrap(glue::without_gil([&] { return nm::Image::open(std::move(data)); }, raise_media));
}

py::object measure(tk::Args& a) { return py::int_(py::len(get(a[1], "data"))); }

std::optional<int64_t> bound(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<int64_t>();
}

py::object resize_pixel(tk::Args& a) {
  py::object self = a[0], image = a[1];
  py::tuple size = get(image, "size");
  py::tuple mins = self.attr("_as_pair")(get(self, "min_size"));
  py::tuple maxs = self.attr("_as_pair")(get(self, "max_size"));
  nm::PixelBounds b{bound(mins[0]), bound(mins[1]), bound(maxs[0]), bound(maxs[1])};
  nm::PixelPlan plan = nm::plan_pixel_resize({size[0].cast<int64_t>(), size[1].cast<int64_t>()}, b);
  py::object new_size;
  switch (plan.kind) {
    case nm::PixelCase::Unchanged: return image;
    case nm::PixelCase::Stretch:
      new_size = py::make_tuple(self.attr("_clamp_axis")(size[0], mins[0], maxs[0]),
                                self.attr("_clamp_axis")(size[1], mins[1], maxs[1]));
      break;
    default: new_size = py::make_tuple(plan.size.width, plan.size.height);
  }
  return image.attr("resize")(new_size);
}

py::object clamp_axis(tk::Args& a) {
  py::object length = a[0], min_bound = a[1], max_bound = a[2];
  if (!min_bound.is_none() && compare(length, min_bound, Py_LT)) return min_bound;
  if (!max_bound.is_none() && compare(length, max_bound, Py_GT)) return max_bound;
  return length;
}

py::object resize_bytes(tk::Args& a) {
  py::object self = a[0], image = a[1], format = a[2], target = a[3];
  py::object encoded = self.attr("_encode_image")(image, format);
  double factor = get(CompressionConfig.get(), "BYTE_RESIZE_SAFETY_FACTOR").cast<double>();
  long long attempts = get(CompressionConfig.get(), "MAX_BYTE_RESIZE_ATTEMPTS").cast<long long>();
  int64_t target_bytes = target.cast<int64_t>();
  for (long long i = 0; i < attempts; ++i) {
    int64_t length = static_cast<int64_t>(py::len(encoded));
    if (length <= target_bytes) break;
    py::tuple size = get(image, "size");
    nm::Size current{size[0].cast<int64_t>(), size[1].cast<int64_t>()};
    nm::Size next = nm::byte_resize_step(current, target_bytes, length, factor);
    if (next == current) break;
    image = image.attr("resize")(py::make_tuple(next.width, next.height));
    encoded = self.attr("_encode_image")(image, format);
  }
  return encoded;
}

py::object encode_image(tk::Args& a) {
  py::object image = a[1], format = a[2];
  try {
    return image.attr("encode")(format);
  } catch (py::error_already_set& e) {
    // A format that cannot store the image's channels (alpha in JPEG): store it as RGB.
    if (!e.matches(PyExc_OSError)) throw;
  }
  return image.attr("convert")(tk::str("RGB")).attr("encode")(format);
}

// The attachment with new data; its MIME type and extension follow the bytes written when
// they named another format.
py::object with_data(py::handle item, py::object data) {
  py::dict update;
  update["data"] = data;
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  auto kind = native::mime::match_signature({static_cast<const char*>(view.buf), static_cast<size_t>(view.len)});
  PyBuffer_Release(&view);
  if (kind) {
    std::string_view written = nm::image_format_for_mime(kind->mime);
    if (!written.empty()) {
      py::object mime = get(item, "mime_type"), ext = get(item, "extension");
      std::string mime_text = PyUnicode_Check(mime.ptr()) ? std::string(tk::utf8(mime)) : "";
      std::string ext_text = PyUnicode_Check(ext.ptr()) ? std::string(tk::utf8(ext)) : "";
      for (char& c : ext_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (nm::image_format_for_mime(mime_text) != written) update["mime_type"] = tk::str(nm::image_mime_for_format(written));
      if (nm::image_format_for_extension("." + ext_text) != written) {
        update["extension"] = tk::str(nm::image_extension_for_format(written));
      }
    }
  }
  return get(item, "model_copy")(py::arg("update") = update);
}

py::object default_transform(tk::Args& a) {
  py::object self = a[0], item = a[1], loaded = a[2];
  py::object image = loaded.attr("get")();
  py::object format = get(image, "format");
  if (format.is_none() || !tk::truthy(format)) {
    std::string ext = "." + tk::to_string(get(item, "extension"));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view registered = nm::image_format_for_extension(ext);
    format = tk::str(registered.empty() ? std::string_view("PNG") : registered);
  }
  py::object data;
  if (!is_bytes_unit(self)) {
    py::object resized = self.attr("_resize_pixel")(image);
    if (resized.is(image)) return item;
    data = self.attr("_encode_image")(resized, format);
  } else {
    py::object max_size = get(self, "max_size");
    if (max_size.is_none()) return item;
    data = self.attr("_resize_bytes")(image, format, max_size);
  }
  return with_data(item, data);
}

}  // namespace

TK_MODULE("vorn_inference.schema.content_policy.image_constraint") {
  m.doc("Image content constraint schema: bounds in pixels per axis or in encoded bytes.");
  py::object BaseConstraint = tk::import_from("vorn_inference.schema.content_policy.constraint", "BaseConstraint");
  check_optional_packages = tk::import_from("vorn_core.utils", "check_optional_packages");

  tk::EnumBuilder unit(m, "ImageUnit");
  unit.doc("Enumeration for image constraint units.");
  unit.member("PIXELS", "pixels");
  unit.member("BYTES", "bytes");
  ImageUnit = m.add("ImageUnit", unit.build());

  tk::ClassBuilder config(m, "DefaultImageCompressionConfig");
  config.doc("Default configuration for image compression.");
  config.attr("BYTE_RESIZE_SAFETY_FACTOR", py::float_(0.85));
  config.attr("MAX_BYTE_RESIZE_ATTEMPTS", py::int_(5));
  CompressionConfig = m.add("DefaultImageCompressionConfig", config.build());

  tk::ClassBuilder decode_error(m, "ImageDecodeError", {py::reinterpret_borrow<py::object>(PyExc_ValueError)});
  decode_error.doc("The bytes are not an image of a supported format, or they are damaged.");
  ImageDecodeError = m.set("ImageDecodeError", decode_error.build());

  tk::ClassBuilder decoded(m, "DecodedImage");
  decoded.doc(
      "A decoded image: its frame size, file format and channels, Lanczos resizing, conversion to\n"
      "RGB and encoding by format name. Images are made by `ImageConstraint._load` and never change.");
  decoded.attr("__slots__", py::make_tuple("_native"));
  decoded.property("size", image_size, {}, "(width, height) of one frame, in pixels.");
  decoded.property("width", [](tk::Args& a) -> py::object { return py::int_(image_of(a[0])->width()); });
  decoded.property("height", [](tk::Args& a) -> py::object { return py::int_(image_of(a[0])->height()); });
  decoded.property("format", image_format, {}, "The decoded file format (\"JPEG\", \"PNG\", ...); None when made in memory.");
  decoded.property("mode", [](tk::Args& a) -> py::object { return tk::str(image_of(a[0])->mode()); });
  decoded.property("n_frames", [](tk::Args& a) -> py::object { return py::int_(image_of(a[0])->frames()); });
  decoded.method("resize", "(self, size)", image_resize,
                 "A new image of size (width, height), Lanczos resampled; every frame is resized.");
  decoded.method("convert", "(self, mode)", image_convert,
                 "A new image in `mode`; only \"RGB\" is supported (alpha dropped, grey spread to three channels).");
  decoded.method("encode", "(self, format)", image_encode,
                 "The image encoded in `format`, without metadata. Raises OSError when the format cannot\n"
                 "store the image's channels (alpha in JPEG) and ValueError for an unknown format or for\n"
                 "frames the format cannot hold.");
  decoded.method("__repr__", "(self)", image_repr);
  DecodedImage = m.set("DecodedImage", decoded.build());

  py::object bound = tk::t::optional(tk::t::union_({tk::t::int_(), tk::t::tuple({tk::t::int_(), tk::t::int_()})}));
  tk::RecordBuilder image(m, "ImageConstraint", {BaseConstraint});
  image.doc(
      "Constraint config for image attachments.\n\n"
      "unit: PIXELS bounds width and height (an int bounds both, a (width, height) pair each one);\n"
      "    BYTES bounds the length of the encoded data (single ints only).\n"
      "The transform resizes with Lanczos resampling to the pixel bounds, or downscales step by step\n"
      "until the encoding fits the byte bound, and encodes in the image's own format.");
  image.field("unit", ImageUnit.obj());
  image.field("min_size", bound, py::none());
  image.field("max_size", bound, py::none());
  image.model_validator("after", "_validate_bounds", "(self)", validate_bounds);
  image.staticmethod("_as_pair", "(value)", as_pair, "(width bound, height bound) of a bound value.");
  image.method("_initial_check", "(self, item, loaded)", initial_check);
  image.method("_post_transformation_check", "(self, transformed)", post_transformation_check);
  image.method("_raise_violation", "(self, size, violates_max)", raise_violation);
  image.method("_check_dimension_bounds", "(self, width, height)", check_dimension_bounds);
  image.method("_load", "(self, item)", load, "The attachment's image, decoded (a DecodedImage).");
  image.method("_measure", "(self, item, loaded)", measure, "The length of the attachment's data in bytes.");
  image.method("_default_transform", "(self, item, loaded)", default_transform,
               "A copy of the attachment holding the resized or re-encoded image, or the attachment itself\n"
               "when there is nothing to do.");
  image.method("_resize_pixel", "(self, image)", resize_pixel,
               "The image resized to the pixel bounds, or the image itself when it is within them.");
  image.staticmethod("_clamp_axis", "(length, min_bound, max_bound)", clamp_axis);
  image.method("_resize_bytes", "(self, image, image_format, target_size)", resize_bytes,
               "The image encoded, then downscaled step by step until the encoding fits `target_size`\n"
               "bytes; the last encoding, whether it fits or not.");
  image.method("_encode_image", "(self, image, image_format)", encode_image,
               "The image encoded in `image_format`, converted to RGB first when the format cannot store\n"
               "its channels.");
  ImageConstraint = m.add("ImageConstraint", image.build());
}
