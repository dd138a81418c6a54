// Images in memory (no Python inside): decoding encoded bytes, measuring, Lanczos resizing,
// conversion to RGB and encoding by format name, and the size arithmetic of the content
// policy's pixel and byte resizing.
//
// Format names are the usual short names ("JPEG", "PNG", "GIF", "WEBP", "TIFF", "AVIF",
// "HEIF"). Only these formats are decoded, each by its own decoder chosen from the file
// signature; anything else fails to decode (JPEG 2000's decoder is not one to trust with
// outside input, and libvips blocks it). The pixel work runs in the media library
// (libvips), which is loaded at the first decode (see backend.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace native::media {

class MediaError : public std::runtime_error {
 public:
  enum class Kind {
    Decode,       // the bytes are not media of a supported format, or are damaged
    Mode,         // the format cannot store the image's channels (alpha in JPEG, CMYK in PNG)
    Format,       // no such format or size, or the format cannot be written
    Frames,       // the frames of a multi-frame image cannot all be kept
    Encode,       // the encoder failed
    Unavailable,  // the media library cannot be loaded
  };
  MediaError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Pixels above which an image is refused as a likely decompression bomb (all frames together).
inline constexpr int64_t kMaxImagePixels = 178956970;

struct ImageFormat {
  std::string_view name;
  std::string_view mime;
  std::string_view extension;  // the usual one, without a dot
  const char* saver;           // the media library's encoder
  bool multi_frame;            // the format keeps every frame of a multi-frame image
};

inline constexpr ImageFormat kImageFormats[] = {
    {"JPEG", "image/jpeg", "jpg", "jpegsave_buffer", false},
    {"PNG", "image/png", "png", "pngsave_buffer", false},
    {"GIF", "image/gif", "gif", "gifsave_buffer", true},
    {"WEBP", "image/webp", "webp", "webpsave_buffer", true},
    {"TIFF", "image/tiff", "tiff", "tiffsave_buffer", true},
    {"AVIF", "image/avif", "avif", "heifsave_buffer", true},
    {"HEIF", "image/heif", "heic", "heifsave_buffer", true},
};

const ImageFormat* find_image_format(std::string_view name);
// The format registered for a file extension given with its leading dot and in lower case
// (".jpg" -> "JPEG"); empty when none is.
std::string_view image_format_for_extension(std::string_view dotted_extension);
// The format a MIME type names ("image/jpg" -> "JPEG"; letter case and parameters ignored);
// empty when none.
std::string_view image_format_for_mime(std::string_view mime_type);
// The MIME type and usual extension (no dot) of a format; empty for an unknown format.
std::string_view image_mime_for_format(std::string_view format);
std::string_view image_extension_for_format(std::string_view format);

// A decoded image; immutable, safe to share between threads.
class Image {
 public:
  // Reads the header of encoded image bytes; the pixels are decoded at their first use.
  // Throws MediaError: Decode for bytes of no supported format, a damaged header or an image
  // above kMaxImagePixels; Unavailable when the media library cannot be loaded.
  static std::shared_ptr<const Image> open(std::string data);

  virtual ~Image() = default;
  // The size of one frame.
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int frames() const = 0;
  // The decoded file format; empty for an image made in memory (resized, converted).
  virtual const std::string& format() const = 0;
  // "L", "LA", "RGB", "RGBA", "CMYK", "I;16", "F".
  virtual std::string mode() const = 0;
  // A new image of `width` x `height` per frame, Lanczos (a = 3) resampled on each axis, with
  // alpha premultiplied while resampling. Every frame is resized. Throws MediaError.
  virtual std::shared_ptr<const Image> resize(int width, int height) const = 0;
  // A new 8-bit RGB image: alpha dropped, grey spread to three channels, CMYK converted.
  virtual std::shared_ptr<const Image> to_rgb() const = 0;
  // The image encoded in `format`, without metadata. Throws MediaError: Mode when the format
  // cannot store the image's channels, Format for an unknown format, Frames for several frames
  // in a format that holds one, Decode when the pixels fail to decode, Encode otherwise.
  virtual std::string encode(std::string_view format) const = 0;
};

// --- Size arithmetic -------------------------------------------------------------------

struct Size {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Size&) const = default;
};

struct PixelBounds {
  std::optional<int64_t> min_width, min_height, max_width, max_height;
};

enum class PixelCase { Unchanged, Stretch, Enlarge, Reduce };

struct PixelPlan {
  PixelCase kind = PixelCase::Unchanged;
  // The new size (for Stretch each axis clamped to its bounds on its own).
  Size size;
};

// Scales up to the largest min-bound ratio and down to the smallest max-bound ratio (1.0
// when unset), then picks the first case that holds: stretch (one axis short, one long),
// uniform enlargement, uniform reduction, or none. A uniform size truncates each product,
// never below 1; an enlargement never leaves an axis below its own minimum (a product a
// rounding step short of it is raised to it).
PixelPlan plan_pixel_resize(Size size, const PixelBounds& bounds);

// min_bound when the length is below it, else max_bound when above it, else the length.
int64_t clamp_axis(int64_t length, std::optional<int64_t> min_bound, std::optional<int64_t> max_bound);

// One step of the byte resize: both axes scaled by sqrt(target * safety_factor / encoded),
// each truncated and at least 1.
Size byte_resize_step(Size size, int64_t target_bytes, int64_t encoded_bytes, double safety_factor);

}  // namespace native::media
