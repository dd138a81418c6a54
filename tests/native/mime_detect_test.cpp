#include "native/mime_detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace m = native::mime;

namespace {

std::string bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A ZIP local file header for a stored member `name` holding `content`.
std::string zip_member(const std::string& name, const std::string& content) {
  std::string h = "PK\x03\x04";
  h += bin({20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // version, flags, method, time, date, crc
  auto le32 = [](size_t v) { return bin({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); };
  auto le16 = [](size_t v) { return bin({int(v & 0xFF), int(v >> 8)}); };
  h += le32(content.size()) + le32(content.size()) + le16(name.size()) + le16(0) + name + content;
  return h;
}

const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 29);

}  // namespace

struct SignatureCase {
  const char* label;
  std::string bytes;
  const char* mime;
  const char* ext;
};

class Signatures : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(Signatures, NameTheKindAndItsExtension) {
  const SignatureCase& c = GetParam();
  auto kind = m::match_signature(c.bytes);
  ASSERT_TRUE(kind.has_value()) << c.label;
  EXPECT_EQ(kind->mime, c.mime) << c.label;
  EXPECT_EQ(kind->extension, c.ext) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Signatures,
    ::testing::Values(
        SignatureCase{"png", kPng, "image/png", "png"},
        SignatureCase{"apng", kPng + std::string("\0\0\0\0\0\0\0\x08" "acTL", 12), "image/apng", "apng"},
        SignatureCase{"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF", "image/jpeg", "jpg"},
        SignatureCase{"gif", "GIF89a\x01\0\x01\0", "image/gif", "gif"},
        SignatureCase{"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", "webp"},
        SignatureCase{"wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/x-wav", "wav"},
        SignatureCase{"tiff", std::string("II*\0\x08\0\0\0", 8), "image/tiff", "tif"},
        SignatureCase{"bmp", std::string("BM\x3A\0\0\0\0\0\0\0\x36\0\0\0", 14), "image/bmp", "bmp"},
        SignatureCase{"pdf", "%PDF-1.7\n", "application/pdf", "pdf"},
        SignatureCase{"gzip", "\x1F\x8B\x08\0", "application/gzip", "gz"},
        SignatureCase{"mp4", std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16), "video/mp4", "mp4"},
        SignatureCase{"mov", std::string("\0\0\0\x14" "ftypqt  \0\0\0\0", 16), "video/quicktime", "mov"},
        SignatureCase{"m4a", std::string("\0\0\0\x18" "ftypM4A \0\0\0\0", 16), "audio/mp4", "m4a"},
        SignatureCase{"heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16), "image/heic", "heic"},
        SignatureCase{"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", "video/webm", "webm"},
        SignatureCase{"mkv", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska", "video/x-matroska", "mkv"},
        SignatureCase{"mp3 id3", "ID3\x04\0\0\0\0\0\0", "audio/mpeg", "mp3"},
        SignatureCase{"mp3 frame", "\xFF\xFB\x90\x64", "audio/mpeg", "mp3"},
        SignatureCase{"aac adts", "\xFF\xF1\x50\x80", "audio/aac", "aac"},
        SignatureCase{"flac", "fLaC\0\0\0\x22", "audio/x-flac", "flac"},
        SignatureCase{"ogg", std::string("OggS\0\x02", 6), "audio/ogg", "ogg"},
        SignatureCase{"zip", zip_member("hello.txt", "hi"), "application/zip", "zip"},
        SignatureCase{"docx", zip_member("[Content_Types].xml", "<x/>") + zip_member("word/document.xml", "<d/>"),
                      "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        SignatureCase{"xlsx", zip_member("xl/workbook.xml", "<w/>"),
                      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        SignatureCase{"epub", zip_member("mimetype", "application/epub+zip") + zip_member("META-INF/a", "x"),
                      "application/epub+zip", "epub"},
        SignatureCase{"odt", zip_member("mimetype", "application/vnd.oasis.opendocument.text"),
                      "application/vnd.oasis.opendocument.text", "odt"},
        SignatureCase{"tar", std::string(257, '\0') + "ustar\0", "application/x-tar", "tar"},
        SignatureCase{"woff2", "wOF2\0\x01\0\0", "font/woff2", "woff2"}));

TEST(Signatures, LeaveOtherContentToLibmagic) {
  for (std::string text : {std::string("hello world\n"), std::string(), std::string("BM but no bitmap"),
                           std::string("RIFF\x10\0\0\0XXXX", 12), std::string("\xFF\xFF\xFF", 3),
                           std::string("\0\0\0\x18" "ftypzzzz", 12)}) {
    EXPECT_FALSE(m::match_signature(text).has_value()) << text;
  }
  // An OpenDocument template is another kind than the document: a plain ZIP here.
  auto kind = m::match_signature(zip_member("mimetype", "application/vnd.oasis.opendocument.text-template"));
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->mime, "application/zip");
}

TEST(Detect, SignatureFirstThenLibmagicWithTheTableExtension) {
  auto png = m::detect(kPng);
  EXPECT_EQ(png.mime_type, "image/png");
  EXPECT_EQ(png.extension, "png");
  EXPECT_TRUE(png.by_signature);

  auto text = m::detect("hello world\n");
  EXPECT_EQ(text.mime_type, "text/plain");
  EXPECT_EQ(text.extension, "txt");
  EXPECT_FALSE(text.by_signature);

  // libmagic's type for nothing is unknown to the table: its subtype stands in.
  auto empty = m::detect("");
  EXPECT_EQ(empty.mime_type, "application/x-empty");
  EXPECT_EQ(empty.extension, "x-empty");
}

TEST(Detect, IsThreadSafe) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = m::detect(i % 2 ? kPng : std::string("plain text\n")).mime_type; });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 ? "image/png" : "text/plain");
}

TEST(ExtensionTable, LooksUpRegisteredTypes) {
  EXPECT_TRUE(m::extension_table_sorted());
  EXPECT_EQ(m::extension_for("video/mp4"), "mp4");
  EXPECT_EQ(m::extension_for("IMAGE/JPEG"), "jpg");
  EXPECT_EQ(m::extension_for("text/plain; charset=utf-8"), "txt");
  EXPECT_EQ(m::extension_for("application/x-unknown-thing"), "");
  EXPECT_EQ(m::extension_for(""), "");
}

TEST(ExtensionTable, SubtypeStopsAtASecondSlash) {
  EXPECT_EQ(m::subtype_of("application/x-empty"), "x-empty");
  EXPECT_EQ(m::subtype_of("a/b/c"), "b");
  EXPECT_EQ(m::subtype_of("plain"), "plain");
}
