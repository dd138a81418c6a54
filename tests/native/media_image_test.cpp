#include "native/media/image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace m = native::media;

namespace {

uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

std::string chunk(const std::string& type, const std::string& body) {
  return be32(uint32_t(body.size())) + type + body + be32(crc32(type + body));
}

// An 8-bit PNG (channels 3: RGB, 4: RGBA) whose pixels `pixel(x, y, c)` gives, stored without
// compression.
template <typename F>
std::string png(int width, int height, int channels, F pixel) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) raw.push_back(char(pixel(x, y, c)));
    }
  }
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n >= raw.size() ? 1 : 0);
    z += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char((~n >> 8) & 0xFF)};
    z += raw.substr(at, n);
    if (at + n >= raw.size()) break;
  }
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  std::string ihdr = be32(uint32_t(width)) + be32(uint32_t(height)) + std::string{8, char(channels == 4 ? 6 : 2), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

std::string gradient(int width, int height, int channels = 3) {
  return png(width, height, channels, [](int x, int y, int c) { return c == 3 ? 128 : (x * 5 + y * 3 + c * 40) % 256; });
}

}  // namespace

TEST(MediaImagePlan, CasesAndWorkedFigures) {
  struct Case {
    m::Size size;
    m::PixelBounds bounds;
    m::PixelCase kind;
    m::Size expected;
  };
  const Case cases[] = {
      {{4000, 3000}, {{}, {}, 1024, 1024}, m::PixelCase::Reduce, {1024, 768}},
      {{50, 2000}, {100, 100, 1000, 1000}, m::PixelCase::Stretch, {100, 1000}},
      {{50, 200}, {100, 100, 300, 300}, m::PixelCase::Enlarge, {100, 400}},
      {{4000, 100}, {50, 50, 1000, 1000}, m::PixelCase::Reduce, {1000, 25}},
      {{7, 7}, {61, 61, {}, {}}, m::PixelCase::Enlarge, {61, 61}},  // 7 * (61 / 7) is just under 61
      {{3000, 2}, {{}, {}, 1000, 1000}, m::PixelCase::Reduce, {1000, 1}},
      {{640, 480}, {100, 100, 640, 480}, m::PixelCase::Unchanged, {640, 480}},
  };
  for (const Case& c : cases) {
    m::PixelPlan plan = m::plan_pixel_resize(c.size, c.bounds);
    EXPECT_EQ(plan.kind, c.kind) << c.size.width << "x" << c.size.height;
    EXPECT_EQ(plan.size, c.expected) << c.size.width << "x" << c.size.height;
  }
  EXPECT_EQ(7 * (61.0 / 7) < 61.0, true);  // the product the minimum mends
  EXPECT_EQ(m::byte_resize_step({4000, 3000}, 1'000'000, 4'000'000, 0.85), (m::Size{1843, 1382}));
  EXPECT_EQ(m::byte_resize_step({1, 1}, 10, 500, 0.85), (m::Size{1, 1}));
  EXPECT_EQ(m::clamp_axis(5, 10, 20), 10);
  EXPECT_EQ(m::clamp_axis(25, 10, 20), 20);
  EXPECT_EQ(m::clamp_axis(25, {}, {}), 25);
}

TEST(MediaImageFormats, Tables) {
  EXPECT_EQ(m::image_format_for_extension(".jpg"), "JPEG");
  EXPECT_EQ(m::image_format_for_extension(".jpeg"), "JPEG");
  EXPECT_EQ(m::image_format_for_extension(".JPG"), "");
  EXPECT_EQ(m::image_format_for_extension(".bmp"), "");
  EXPECT_EQ(m::image_format_for_mime("IMAGE/JPG; q=1"), "JPEG");
  EXPECT_EQ(m::image_format_for_mime("image/x-icon"), "");
  EXPECT_EQ(m::image_mime_for_format("WEBP"), "image/webp");
  EXPECT_EQ(m::image_extension_for_format("JPEG"), "jpg");
  EXPECT_EQ(m::image_mime_for_format("BMP"), "");
}

TEST(MediaImage, DecodeResizeEncode) {
  auto image = m::Image::open(gradient(96, 64));
  EXPECT_EQ(image->width(), 96);
  EXPECT_EQ(image->height(), 64);
  EXPECT_EQ(image->format(), "PNG");
  EXPECT_EQ(image->mode(), "RGB");
  for (auto [w, h] : {std::pair{48, 32}, std::pair{200, 10}, std::pair{96, 64}}) {
    auto resized = image->resize(w, h);
    EXPECT_EQ(resized->format(), "");
    auto back = m::Image::open(resized->encode("JPEG"));
    EXPECT_EQ(back->format(), "JPEG");
    EXPECT_EQ(back->width(), w);
    EXPECT_EQ(back->height(), h);
  }
  EXPECT_THROW(image->resize(0, 3), m::MediaError);
}

TEST(MediaImage, AlphaNeedsConversionForJpeg) {
  auto rgba = m::Image::open(gradient(10, 10, 4));
  EXPECT_EQ(rgba->mode(), "RGBA");
  EXPECT_FALSE(rgba->encode("PNG").empty());
  try {
    rgba->encode("JPEG");
    FAIL() << "alpha was written as JPEG";
  } catch (const m::MediaError& e) {
    EXPECT_EQ(e.kind(), m::MediaError::Kind::Mode);
    EXPECT_STREQ(e.what(), "cannot write mode RGBA as JPEG");
  }
  auto rgb = rgba->to_rgb();
  EXPECT_EQ(rgb->mode(), "RGB");
  EXPECT_EQ(m::Image::open(rgb->encode("JPEG"))->format(), "JPEG");
}

TEST(MediaImage, Failures) {
  auto kind_of = [](auto&& f) {
    try {
      f();
    } catch (const m::MediaError& e) {
      return e.kind();
    }
    return m::MediaError::Kind::Unavailable;
  };
  EXPECT_EQ(kind_of([] { m::Image::open("not an image"); }), m::MediaError::Kind::Decode);
  std::string cut = gradient(64, 64);
  cut.resize(cut.size() / 2);
  EXPECT_EQ(kind_of([&] { m::Image::open(cut)->encode("PNG"); }), m::MediaError::Kind::Decode);
  EXPECT_EQ(kind_of([] { m::Image::open(gradient(4, 4))->encode("BMP"); }), m::MediaError::Kind::Format);
}

TEST(MediaImage, SharedBetweenThreads) {
  auto image = m::Image::open(gradient(300, 200));
  std::vector<std::thread> threads;
  std::vector<size_t> sizes(6);
  for (size_t i = 0; i < sizes.size(); ++i) {
    threads.emplace_back([&, i] { sizes[i] = image->resize(150, 100)->encode("PNG").size(); });
  }
  for (auto& t : threads) t.join();
  for (size_t s : sizes) EXPECT_EQ(s, sizes[0]);
}
