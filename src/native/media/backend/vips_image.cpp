// The image half of the media library: images decoded, resized and encoded with libvips.
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "native/media/backend.hpp"

namespace native::media {

namespace {

// How each recognised signature is decoded.
struct LoaderRow {
  std::string_view mime;  // as the signature table names it
  const char* loader;
  std::string_view format;
  bool pages;  // the loader can read every frame ("n" = -1)
};

constexpr LoaderRow kLoaders[] = {
    {"image/jpeg", "jpegload_buffer", "JPEG", false}, {"image/png", "pngload_buffer", "PNG", false},
    {"image/apng", "pngload_buffer", "PNG", false},   {"image/gif", "gifload_buffer", "GIF", true},
    {"image/webp", "webpload_buffer", "WEBP", true},  {"image/tiff", "tiffload_buffer", "TIFF", true},
    {"image/avif", "heifload_buffer", "AVIF", true},  {"image/heic", "heifload_buffer", "HEIF", true},
    {"image/heif", "heifload_buffer", "HEIF", true},
};

// --- libvips ---------------------------------------------------------------------------

void init_vips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = vips_init("vorn_inference") == 0;
    if (ok) {
      // Results are never asked for twice, and cached operations would hold image memory.
      vips_cache_set_max(0);
      // Loaders that are not safe with untrusted input are never used.
      vips_block_untrusted_set(TRUE);
      // Damaged input is reported through the errors raised here, not on the host's stderr.
      g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
  });
  if (!ok) throw MediaError(MediaError::Kind::Decode, "the image library failed to start");
}

std::string vips_message() {
  char* text = vips_error_buffer_copy();
  std::string out = text ? text : "";
  g_free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

[[noreturn]] void fail(MediaError::Kind kind, const std::string& what) {
  std::string detail = vips_message();
  throw MediaError(kind, detail.empty() ? what : what + ": " + detail);
}

// An owned reference to a libvips image.
class Ref {
 public:
  Ref() = default;
  explicit Ref(VipsImage* p) : p_(p) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  VipsImage* get() const { return p_; }
  VipsImage* operator->() const { return p_; }
  VipsImage** out() {
    reset();
    return &p_;
  }
  VipsImage* release() { return std::exchange(p_, nullptr); }
  static Ref share(VipsImage* p) {
    g_object_ref(p);
    return Ref(p);
  }

 private:
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }
  VipsImage* p_ = nullptr;
};

Ref memory(VipsImage* in, MediaError::Kind kind, const char* what) {
  VipsImage* m = vips_image_copy_memory(in);
  if (!m) fail(kind, what);
  return Ref(m);
}

bool has_alpha(VipsImage* im) { return vips_image_hasalpha(im); }

bool is_cmyk(VipsImage* im) { return im->Type == VIPS_INTERPRETATION_CMYK; }

// Loads the header of `data` with a named loader; the pixels follow on demand, read once from
// top to bottom. The loader reads `data` in place, so it must outlive the image.
Ref load(const char* loader, const std::string& data, bool all_pages) {
  VipsOperation* op = vips_operation_new(loader);
  if (!op) fail(MediaError::Kind::Decode, "cannot identify image file");
  VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
  g_object_set(op, "buffer", blob, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  if (all_pages) g_object_set(op, "n", -1, nullptr);
  vips_area_unref(VIPS_AREA(blob));
  if (vips_cache_operation_buildp(&op)) {
    vips_object_unref_outputs(VIPS_OBJECT(op));
    g_object_unref(op);
    fail(MediaError::Kind::Decode, "cannot decode the image");
  }
  VipsImage* out = nullptr;
  g_object_get(op, "out", &out, nullptr);
  vips_object_unref_outputs(VIPS_OBJECT(op));
  g_object_unref(op);
  return Ref(out);
}

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

// The frame count of an animated PNG (its acTL chunk before the image data), or 1.
int png_frames(std::string_view b) {
  size_t at = 8;
  while (at + 8 <= b.size()) {
    uint32_t length = be32(b, at);
    std::string_view type = b.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL" && at + 12 <= b.size()) return static_cast<int>(std::max<uint32_t>(1, be32(b, at + 8)));
    if (length > b.size()) break;
    at += 12 + size_t(length);
  }
  return 1;
}

// --- Lanczos resampling ----------------------------------------------------------------

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Enlarges one axis of `in` to `out_len` with the Lanczos kernel (support 3), the taps of each
// output sample centred on its position in the source. The result is a float image.
Ref upsample(VipsImage* in, int out_len, bool horizontal) {
  Ref as_float;
  if (vips_cast(in, as_float.out(), VIPS_FORMAT_FLOAT, nullptr)) fail(MediaError::Kind::Encode, "cannot resample");
  Ref src = memory(as_float.get(), MediaError::Kind::Encode, "cannot resample");
  const int w = src->Xsize, h = src->Ysize, bands = src->Bands;
  const int in_len = horizontal ? w : h;
  const double scale = double(in_len) / out_len;
  const double support = 3.0;

  std::vector<int> first(out_len), count(out_len);
  std::vector<std::vector<float>> weights(out_len);
  for (int i = 0; i < out_len; ++i) {
    double center = (i + 0.5) * scale;
    int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    int hi = std::min(static_cast<int>(center + support + 0.5), in_len);
    std::vector<double> k;
    double sum = 0.0;
    for (int x = lo; x < hi; ++x) {
      double v = lanczos(x - center + 0.5);
      k.push_back(v);
      sum += v;
    }
    first[i] = lo;
    count[i] = hi - lo;
    weights[i].resize(k.size());
    for (size_t j = 0; j < k.size(); ++j) weights[i][j] = static_cast<float>(sum != 0.0 ? k[j] / sum : 0.0);
  }

  const int ow = horizontal ? out_len : w, oh = horizontal ? h : out_len;
  std::vector<float> out(size_t(ow) * oh * bands);
  const float* pixels = reinterpret_cast<const float*>(VIPS_IMAGE_ADDR(src.get(), 0, 0));
  if (horizontal) {
    for (int y = 0; y < h; ++y) {
      const float* row = pixels + size_t(y) * w * bands;
      float* dst = out.data() + size_t(y) * ow * bands;
      for (int x = 0; x < ow; ++x) {
        for (int b = 0; b < bands; ++b) {
          float acc = 0.f;
          for (int j = 0; j < count[x]; ++j) acc += weights[x][j] * row[size_t(first[x] + j) * bands + b];
          dst[size_t(x) * bands + b] = acc;
        }
      }
    }
  } else {
    const size_t stride = size_t(w) * bands;
    for (int y = 0; y < oh; ++y) {
      float* dst = out.data() + size_t(y) * stride;
      for (int j = 0; j < count[y]; ++j) {
        const float* row = pixels + size_t(first[y] + j) * stride;
        const float k = weights[y][j];
        for (size_t i = 0; i < stride; ++i) dst[i] += k * row[i];
      }
    }
  }
  VipsImage* made =
      vips_image_new_from_memory_copy(out.data(), out.size() * sizeof(float), ow, oh, bands, VIPS_FORMAT_FLOAT);
  if (!made) fail(MediaError::Kind::Encode, "cannot resample");
  Ref result(made);
  Ref typed;
  if (vips_copy(result.get(), typed.out(), "interpretation", in->Type, nullptr)) {
    fail(MediaError::Kind::Encode, "cannot resample");
  }
  return typed;
}

// Brings an image back to a band format, rounding to the nearest value and clipping.
Ref cast_to(VipsImage* in, VipsBandFormat format) {
  if (in->BandFmt == format) return Ref::share(in);
  Ref rounded, cast;
  if (vips_band_format_isint(format) && !vips_band_format_isint(in->BandFmt)) {
    if (vips_rint(in, rounded.out(), nullptr)) fail(MediaError::Kind::Encode, "cannot resample");
    in = rounded.get();
  }
  if (vips_cast(in, cast.out(), format, nullptr)) fail(MediaError::Kind::Encode, "cannot resample");
  return cast;
}

// One frame resized to width x height, each axis on its own: shrinking uses libvips'
// Lanczos-3 reduction, enlarging the resampler above.
Ref resize_frame(VipsImage* frame, int width, int height) {
  const VipsBandFormat format = frame->BandFmt;
  const bool alpha = has_alpha(frame);
  Ref current = Ref::share(frame);
  if (alpha) {
    Ref p;
    if (vips_premultiply(current.get(), p.out(), nullptr)) fail(MediaError::Kind::Encode, "cannot resample");
    current = std::move(p);
  }
  auto fit_width = [&](int want) {
    if (current->Xsize == want) return;
    Ref fixed;
    if (current->Xsize > want) {
      if (vips_extract_area(current.get(), fixed.out(), 0, 0, want, current->Ysize, nullptr)) {
        fail(MediaError::Kind::Encode, "cannot resample");
      }
    } else if (vips_embed(current.get(), fixed.out(), 0, 0, want, current->Ysize, "extend", VIPS_EXTEND_COPY, nullptr)) {
      fail(MediaError::Kind::Encode, "cannot resample");
    }
    current = std::move(fixed);
  };
  auto fit_height = [&](int want) {
    if (current->Ysize == want) return;
    Ref fixed;
    if (current->Ysize > want) {
      if (vips_extract_area(current.get(), fixed.out(), 0, 0, current->Xsize, want, nullptr)) {
        fail(MediaError::Kind::Encode, "cannot resample");
      }
    } else if (vips_embed(current.get(), fixed.out(), 0, 0, current->Xsize, want, "extend", VIPS_EXTEND_COPY, nullptr)) {
      fail(MediaError::Kind::Encode, "cannot resample");
    }
    current = std::move(fixed);
  };
  // Reductions first, vertical before horizontal: the horizontal pass then reads rows the
  // vertical pass has already made, instead of recomputing them for every output tile.
  if (height < current->Ysize) {
    Ref r;
    if (vips_reducev(current.get(), r.out(), double(current->Ysize) / height, "kernel", VIPS_KERNEL_LANCZOS3,
                     nullptr)) {
      fail(MediaError::Kind::Encode, "cannot resample");
    }
    current = std::move(r);
    fit_height(height);
  }
  if (width < current->Xsize) {
    Ref r;
    if (vips_reduceh(current.get(), r.out(), double(current->Xsize) / width, "kernel", VIPS_KERNEL_LANCZOS3, nullptr)) {
      fail(MediaError::Kind::Encode, "cannot resample");
    }
    current = std::move(r);
    fit_width(width);
  }
  if (width > current->Xsize) current = upsample(current.get(), width, true);
  if (height > current->Ysize) current = upsample(current.get(), height, false);
  if (alpha) {
    Ref u;
    if (vips_unpremultiply(current.get(), u.out(), nullptr)) fail(MediaError::Kind::Encode, "cannot resample");
    current = std::move(u);
  }
  return cast_to(current.get(), format);
}

// The media library's formats by name.
const ImageFormat* find_format(std::string_view name) {
  for (const ImageFormat& f : kImageFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// --- Image -------------------------------------------------------------------------------

class VipsBackedImage final : public Image {
 public:
  VipsBackedImage() = default;
  ~VipsBackedImage() override {
    if (image_) g_object_unref(image_);
  }

  int width() const override { return width_; }
  int height() const override { return height_; }
  int frames() const override { return frames_; }
  const std::string& format() const override { return format_; }
  std::string mode() const override;
  std::shared_ptr<const Image> resize(int width, int height) const override;
  std::shared_ptr<const Image> to_rgb() const override;
  std::string encode(std::string_view format) const override;

  static std::shared_ptr<const Image> open(std::string data, std::string_view mime);

 private:
  static std::shared_ptr<const Image> made(VipsImage* decoded, int width, int height, int frames);
  // The decoded pixels (all frames stacked top to bottom), decoded at the first call.
  VipsImage* pixels() const;
  [[noreturn]] void frames_lost(std::string_view format) const;

  std::string data_;  // the encoded source, read by the loader until the pixels are decoded
  mutable std::mutex mu_;
  mutable VipsImage* image_ = nullptr;  // the loader's image, replaced by the decoded pixels
  mutable bool decoded_ = false;
  int width_ = 0;
  int height_ = 0;
  int frames_ = 1;
  bool frames_readable_ = true;  // every frame can be decoded (same size, supported)
  std::string format_;
};

VipsImage* VipsBackedImage::pixels() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!decoded_) {
    VipsImage* m = vips_image_copy_memory(image_);
    if (!m) fail(MediaError::Kind::Decode, "cannot decode the image");
    g_object_unref(image_);
    image_ = m;
    decoded_ = true;
    auto& data = const_cast<std::string&>(data_);
    data.clear();
    data.shrink_to_fit();
  }
  return image_;
}

std::shared_ptr<const Image> VipsBackedImage::open(std::string data, std::string_view mime) {
  init_vips();
  const LoaderRow* row = nullptr;
  for (const LoaderRow& r : kLoaders) {
    if (r.mime == mime) row = &r;
  }
  if (!row) throw MediaError(MediaError::Kind::Decode, "cannot identify image file");

  auto image = std::make_shared<VipsBackedImage>();
  image->data_ = std::move(data);
  image->format_ = std::string(row->format);
  Ref first = load(row->loader, image->data_, false);
  image->width_ = first->Xsize;
  image->height_ = first->Ysize;
  Ref chosen = std::move(first);
  if (mime == "image/apng") {
    image->frames_ = png_frames(image->data_);
    image->frames_readable_ = image->frames_ == 1;
  } else if (row->pages) {
    int pages = vips_image_get_n_pages(chosen.get());
    if (pages > 1) {
      image->frames_ = pages;
      try {
        Ref all = load(row->loader, image->data_, true);
        int page_height = vips_image_get_page_height(all.get());
        if (all->Xsize == image->width_ && page_height == image->height_ && all->Ysize == page_height * pages) {
          chosen = std::move(all);
        } else {
          image->frames_readable_ = false;
        }
      } catch (const MediaError&) {
        image->frames_readable_ = false;  // frames of different sizes
      }
    }
  }
  int64_t total = int64_t(image->width_) * image->height_ * image->frames_;
  if (total > kMaxImagePixels) {
    throw MediaError(MediaError::Kind::Decode, "Image size (" + std::to_string(total) + " pixels) exceeds the limit of " +
                                                   std::to_string(kMaxImagePixels) + " pixels");
  }
  image->image_ = chosen.release();
  return image;
}

std::string VipsBackedImage::mode() const {
  VipsImage* im = image_;
  if (is_cmyk(im)) return "CMYK";
  switch (im->Bands) {
    case 1:
      if (im->BandFmt == VIPS_FORMAT_USHORT) return "I;16";
      if (im->BandFmt == VIPS_FORMAT_FLOAT || im->BandFmt == VIPS_FORMAT_DOUBLE) return "F";
      return im->BandFmt == VIPS_FORMAT_UCHAR ? "L" : "I";
    case 2:
      return "LA";
    case 3:
      return "RGB";
    default:
      return "RGBA";
  }
}

std::shared_ptr<const Image> VipsBackedImage::made(VipsImage* decoded, int width, int height, int frames) {
  auto image = std::make_shared<VipsBackedImage>();
  image->image_ = decoded;
  image->decoded_ = true;
  image->width_ = width;
  image->height_ = height;
  image->frames_ = frames;
  return image;
}

void VipsBackedImage::frames_lost(std::string_view format) const {
  throw MediaError(MediaError::Kind::Frames,
                   "The image has " + std::to_string(frames_) + " frames" +
                       (format.empty() ? std::string() : " and " + std::string(format) + " holds one") +
                       "; it cannot be resized or re-encoded without dropping frames.");
}

std::shared_ptr<const Image> VipsBackedImage::resize(int width, int height) const {
  if (width < 1 || height < 1) throw MediaError(MediaError::Kind::Format, "height and width must be > 0");
  if (!frames_readable_) frames_lost({});
  Ref out;
  if (frames_ == 1) {
    out = resize_frame(pixels(), width, height);
  } else {
    VipsImage* src = pixels();
    std::vector<Ref> parts;
    std::vector<VipsImage*> raw;
    for (int i = 0; i < frames_; ++i) {
      Ref frame;
      if (vips_extract_area(src, frame.out(), 0, i * height_, width_, height_, nullptr)) {
        fail(MediaError::Kind::Encode, "cannot resample");
      }
      parts.push_back(resize_frame(frame.get(), width, height));
      raw.push_back(parts.back().get());
    }
    Ref joined;
    if (vips_arrayjoin(raw.data(), joined.out(), frames_, "across", 1, nullptr)) {
      fail(MediaError::Kind::Encode, "cannot resample");
    }
    if (vips_copy(joined.get(), out.out(), nullptr)) fail(MediaError::Kind::Encode, "cannot resample");
    vips_image_set_int(out.get(), VIPS_META_PAGE_HEIGHT, height);
  }
  Ref result = memory(out.get(), MediaError::Kind::Encode, "cannot resample");
  return made(result.release(), width, height, frames_);
}

std::shared_ptr<const Image> VipsBackedImage::to_rgb() const {
  if (!frames_readable_) frames_lost({});
  Ref current = Ref::share(pixels());
  if (has_alpha(current.get())) {
    Ref dropped;
    if (vips_extract_band(current.get(), dropped.out(), 0, "n", current->Bands - 1, nullptr)) {
      fail(MediaError::Kind::Encode, "cannot convert to RGB");
    }
    current = std::move(dropped);
  }
  if (is_cmyk(current.get())) {
    Ref rgb;
    if (vips_colourspace(current.get(), rgb.out(), VIPS_INTERPRETATION_sRGB, nullptr)) {
      fail(MediaError::Kind::Encode, "cannot convert to RGB");
    }
    current = std::move(rgb);
  }
  if (current->BandFmt == VIPS_FORMAT_USHORT) {
    Ref shifted;
    if (vips_cast(current.get(), shifted.out(), VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr)) {
      fail(MediaError::Kind::Encode, "cannot convert to RGB");
    }
    current = std::move(shifted);
  } else {
    current = cast_to(current.get(), VIPS_FORMAT_UCHAR);
  }
  if (current->Bands == 1) {
    VipsImage* same[3] = {current.get(), current.get(), current.get()};
    Ref joined;
    if (vips_bandjoin(same, joined.out(), 3, nullptr)) fail(MediaError::Kind::Encode, "cannot convert to RGB");
    current = std::move(joined);
  }
  Ref typed;
  if (vips_copy(current.get(), typed.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) {
    fail(MediaError::Kind::Encode, "cannot convert to RGB");
  }
  Ref result = memory(typed.get(), MediaError::Kind::Encode, "cannot convert to RGB");
  return made(result.release(), width_, height_, frames_);
}

std::string VipsBackedImage::encode(std::string_view format) const {
  init_vips();
  const ImageFormat* row = find_format(format);
  if (!row) throw MediaError(MediaError::Kind::Format, "cannot write images in the format '" + std::string(format) + "'");
  if (!frames_readable_ || (frames_ > 1 && !row->multi_frame)) {
    frames_lost(frames_readable_ ? row->name : std::string_view());
  }
  VipsImage* src = pixels();
  if ((row->name == "JPEG" && has_alpha(src)) || (row->name == "PNG" && is_cmyk(src))) {
    throw MediaError(MediaError::Kind::Mode, "cannot write mode " + mode() + " as " + std::string(row->name));
  }
  VipsOperation* op = vips_operation_new(row->saver);
  if (!op) fail(MediaError::Kind::Format, "cannot write images in the format '" + std::string(format) + "'");
  g_object_set(op, "in", src, "strip", TRUE, nullptr);
  if (row->name == "WEBP") g_object_set(op, "Q", 80, nullptr);
  if (row->name == "AVIF") g_object_set(op, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr);
  if (row->name == "HEIF") g_object_set(op, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
  if (vips_cache_operation_buildp(&op)) {
    vips_object_unref_outputs(VIPS_OBJECT(op));
    g_object_unref(op);
    fail(MediaError::Kind::Encode, "cannot write the image as " + std::string(row->name));
  }
  VipsBlob* blob = nullptr;
  g_object_get(op, "buffer", &blob, nullptr);
  std::string out;
  if (blob) {
    size_t length = 0;
    const void* bytes = vips_blob_get(blob, &length);
    out.assign(static_cast<const char*>(bytes), length);
    vips_area_unref(VIPS_AREA(blob));
  }
  vips_object_unref_outputs(VIPS_OBJECT(op));
  g_object_unref(op);
  return out;
}

std::shared_ptr<const Image> open_image(std::string data, std::string_view mime) {
  return VipsBackedImage::open(std::move(data), mime);
}

}  // namespace native::media
