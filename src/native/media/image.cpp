#include "native/media/image.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "native/media/backend.hpp"
#include "native/mime_detect.hpp"

namespace native::media {

namespace {

struct Alias {
  std::string_view key;
  std::string_view format;
};

constexpr Alias kExtensions[] = {
    {".apng", "PNG"}, {".avif", "AVIF"}, {".avifs", "AVIF"}, {".gif", "GIF"},  {".heic", "HEIF"},
    {".heif", "HEIF"}, {".hif", "HEIF"}, {".jfif", "JPEG"},  {".jpe", "JPEG"}, {".jpeg", "JPEG"},
    {".jpg", "JPEG"}, {".png", "PNG"},  {".tif", "TIFF"},    {".tiff", "TIFF"}, {".webp", "WEBP"},
};

constexpr Alias kMimeTypes[] = {
    {"image/apng", "PNG"},           {"image/avif", "AVIF"},          {"image/gif", "GIF"},
    {"image/heic", "HEIF"},          {"image/heic-sequence", "HEIF"}, {"image/heif", "HEIF"},
    {"image/heif-sequence", "HEIF"}, {"image/jpeg", "JPEG"},          {"image/jpg", "JPEG"},
    {"image/pjpeg", "JPEG"},         {"image/png", "PNG"},            {"image/tiff", "TIFF"},
    {"image/webp", "WEBP"},          {"image/x-png", "PNG"},
};

// The image types the media library decodes, as the signature table names them.
constexpr std::string_view kDecodable[] = {"image/jpeg", "image/png", "image/apng", "image/gif",  "image/webp",
                                           "image/tiff", "image/avif", "image/heic", "image/heif"};

int64_t scaled(int64_t length, double scale) {
  return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(length) * scale));
}

}  // namespace

const ImageFormat* find_image_format(std::string_view name) {
  for (const ImageFormat& f : kImageFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string_view image_format_for_extension(std::string_view dotted_extension) {
  for (const Alias& a : kExtensions) {
    if (a.key == dotted_extension) return a.format;
  }
  return {};
}

std::string_view image_format_for_mime(std::string_view mime_type) {
  std::string key(mime_type.substr(0, mime_type.find(';')));
  while (!key.empty() && key.back() == ' ') key.pop_back();
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Alias& a : kMimeTypes) {
    if (a.key == key) return a.format;
  }
  return {};
}

std::string_view image_mime_for_format(std::string_view format) {
  const ImageFormat* f = find_image_format(format);
  return f ? f->mime : std::string_view();
}

std::string_view image_extension_for_format(std::string_view format) {
  const ImageFormat* f = find_image_format(format);
  return f ? f->extension : std::string_view();
}

std::shared_ptr<const Image> Image::open(std::string data) {
  auto kind = mime::match_signature(data);
  if (!kind || std::find(std::begin(kDecodable), std::end(kDecodable), kind->mime) == std::end(kDecodable)) {
    throw MediaError(MediaError::Kind::Decode, "cannot identify image file");
  }
  return backend().open_image(std::move(data), kind->mime);
}

// --- Size arithmetic -------------------------------------------------------------------

int64_t clamp_axis(int64_t length, std::optional<int64_t> min_bound, std::optional<int64_t> max_bound) {
  if (min_bound && length < *min_bound) return *min_bound;
  if (max_bound && length > *max_bound) return *max_bound;
  return length;
}

PixelPlan plan_pixel_resize(Size size, const PixelBounds& b) {
  const double w = static_cast<double>(size.width), h = static_cast<double>(size.height);
  double scale_up = 1.0;
  if (b.min_width) scale_up = std::max(scale_up, static_cast<double>(*b.min_width) / w);
  if (b.min_height) scale_up = std::max(scale_up, static_cast<double>(*b.min_height) / h);
  double scale_down = 1.0;
  if (b.max_width) scale_down = std::min(scale_down, static_cast<double>(*b.max_width) / w);
  if (b.max_height) scale_down = std::min(scale_down, static_cast<double>(*b.max_height) / h);

  PixelPlan plan;
  if (scale_up > 1.0 && scale_down < 1.0) {
    plan.kind = PixelCase::Stretch;
    plan.size = {clamp_axis(size.width, b.min_width, b.max_width), clamp_axis(size.height, b.min_height, b.max_height)};
  } else if (scale_up > 1.0) {
    plan.kind = PixelCase::Enlarge;
    plan.size = {scaled(size.width, scale_up), scaled(size.height, scale_up)};
    // Each product is at least its axis's minimum in exact arithmetic; floating point may land
    // a hair below it, which truncation would turn into a whole pixel short.
    if (b.min_width) plan.size.width = std::max(plan.size.width, *b.min_width);
    if (b.min_height) plan.size.height = std::max(plan.size.height, *b.min_height);
  } else if (scale_down < 1.0) {
    plan.kind = PixelCase::Reduce;
    plan.size = {scaled(size.width, scale_down), scaled(size.height, scale_down)};
  } else {
    plan.size = size;
  }
  return plan;
}

Size byte_resize_step(Size size, int64_t target_bytes, int64_t encoded_bytes, double safety_factor) {
  double scale = std::pow(static_cast<double>(target_bytes) * safety_factor / static_cast<double>(encoded_bytes), 0.5);
  return {scaled(size.width, scale), scaled(size.height, scale)};
}

}  // namespace native::media
