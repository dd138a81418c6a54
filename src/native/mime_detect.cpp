#include "native/mime_detect.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "native/base64_sniff.hpp"

namespace native::mime {

namespace {

using u8 = unsigned char;

u8 at(std::string_view b, size_t i) { return static_cast<u8>(b[i]); }

// `sig` at `offset`; "?" bytes are not listed here: every byte of `sig` must match.
bool has(std::string_view b, size_t offset, std::string_view sig) {
  return b.size() >= offset + sig.size() && b.compare(offset, sig.size(), sig) == 0;
}

uint16_t le16(std::string_view b, size_t i) { return static_cast<uint16_t>(at(b, i) | (at(b, i + 1) << 8)); }
uint32_t be32(std::string_view b, size_t i) {
  return (uint32_t{at(b, i)} << 24) | (uint32_t{at(b, i + 1)} << 16) | (uint32_t{at(b, i + 2)} << 8) | at(b, i + 3);
}

constexpr Kind kZip{"application/zip", "zip"};
constexpr Kind kDocx{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"};
constexpr Kind kXlsx{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"};
constexpr Kind kPptx{"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"};

// The kind an archive member's name reveals (office documents keep their parts in
// "word/", "xl/" and "ppt/").
std::optional<Kind> office_member(std::string_view name) {
  if (name.starts_with("word/")) return kDocx;
  if (name.starts_with("xl/")) return kXlsx;
  if (name.starts_with("ppt/")) return kPptx;
  return std::nullopt;
}

// A ZIP archive: OpenDocument and EPUB files name their type in a first, stored member
// "mimetype"; office documents are told by their members' folders (local headers and
// central directory entries alike are searched).
Kind zip_kind(std::string_view b) {
  if (b.size() >= 30 && le16(b, 26) == 8 && has(b, 30, "mimetype")) {
    const size_t size = le16(b, 18) | (size_t{le16(b, 20)} << 16);
    const size_t start = 38 + le16(b, 28);
    if (start <= b.size()) {
      std::string_view type = b.substr(start, std::min(size, b.size() - start));
      struct Stored {
        std::string_view mime, ext;
      };
      static constexpr Stored kStored[] = {
          {"application/epub+zip", "epub"},
          {"application/vnd.oasis.opendocument.text", "odt"},
          {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
          {"application/vnd.oasis.opendocument.presentation", "odp"},
      };
      for (const Stored& s : kStored)
        if (type == s.mime) return {s.mime, s.ext};
    }
  }
  struct Header {
    std::string_view sig;
    size_t name_len_at, name_at;
  };
  static constexpr Header kHeaders[] = {{"PK\x03\x04", 26, 30}, {"PK\x01\x02", 28, 46}};
  for (const Header& h : kHeaders) {
    for (size_t pos = b.find(h.sig); pos != std::string_view::npos; pos = b.find(h.sig, pos + 4)) {
      if (pos + h.name_at > b.size()) break;
      size_t len = le16(b, pos + h.name_len_at);
      std::string_view name = b.substr(pos + h.name_at, std::min(len, b.size() - pos - h.name_at));
      if (auto k = office_member(name)) return *k;
    }
  }
  return kZip;
}

// ISO base media files ("ftyp" box): the major brand tells the kind.
std::optional<Kind> ftyp_kind(std::string_view b) {
  if (!has(b, 4, "ftyp") || b.size() < 12) return std::nullopt;
  std::string_view brand = b.substr(8, 4);
  if (brand == "avif" || brand == "avis") return Kind{"image/avif", "avif"};
  if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") return Kind{"image/heic", "heic"};
  if (brand == "mif1" || brand == "msf1") return Kind{"image/heif", "heif"};
  if (brand == "qt  ") return Kind{"video/quicktime", "mov"};
  if (brand == "M4A " || brand == "M4B ") return Kind{"audio/mp4", "m4a"};
  if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return Kind{"video/x-m4v", "m4v"};
  if (brand.starts_with("3gp") || brand.starts_with("3gg")) return Kind{"video/3gpp", "3gp"};
  if (brand.starts_with("3g2")) return Kind{"video/3gpp2", "3g2"};
  if (brand == "crx ") return Kind{"image/x-canon-cr3", "cr3"};
  if (brand == "jp2 ") return Kind{"image/jp2", "jp2"};
  static constexpr std::string_view kMp4[] = {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42",
                                              "mp71", "avc1", "dash", "MSNV", "NDAS", "F4V ", "F4P ", "mmp4"};
  for (auto m : kMp4)
    if (brand == m) return Kind{"video/mp4", "mp4"};
  return std::nullopt;
}

// Matroska and WebM share the EBML header; its DocType tells them apart.
std::optional<Kind> ebml_kind(std::string_view b) {
  if (!has(b, 0, "\x1A\x45\xDF\xA3")) return std::nullopt;
  std::string_view head = b.substr(0, std::min<size_t>(b.size(), 64));
  if (head.find("webm") != std::string_view::npos) return Kind{"video/webm", "webm"};
  return Kind{"video/x-matroska", "mkv"};
}

// An MPEG audio frame header: sync bits, then layer III (MP3) or an ADTS header (AAC).
std::optional<Kind> mpeg_audio_kind(std::string_view b) {
  if (b.size() < 3 || at(b, 0) != 0xFF) return std::nullopt;
  const u8 b1 = at(b, 1);
  if ((b1 & 0xF6) == 0xF0) return Kind{"audio/aac", "aac"};  // ADTS: layer bits 00
  if ((b1 & 0xE0) == 0xE0 && ((b1 >> 1) & 0x3) == 0x1 && ((b1 >> 3) & 0x3) != 0x1) {
    const u8 b2 = at(b, 2);
    if ((b2 >> 4) != 0xF && ((b2 >> 2) & 0x3) != 0x3) return Kind{"audio/mpeg", "mp3"};
  }
  return std::nullopt;
}

std::optional<Kind> riff_kind(std::string_view b) {
  if (!has(b, 0, "RIFF") || b.size() < 12) return std::nullopt;
  if (has(b, 8, "WEBP")) return Kind{"image/webp", "webp"};
  if (has(b, 8, "WAVE")) return Kind{"audio/x-wav", "wav"};
  if (has(b, 8, "AVI ")) return Kind{"video/x-msvideo", "avi"};
  return std::nullopt;
}

std::optional<Kind> png_kind(std::string_view b) {
  if (!has(b, 0, "\x89PNG\r\n\x1A\n")) return std::nullopt;
  // An animated PNG announces itself with an "acTL" chunk before the image data; the
  // first chunk (IHDR) is 25 bytes long, so the second starts at offset 33.
  if (b.size() >= 41 && be32(b, 8) == 13 && has(b, 37, "acTL")) return Kind{"image/apng", "apng"};
  return Kind{"image/png", "png"};
}

// Signatures that sit at the very start of the content.
struct Prefix {
  std::string_view sig;
  Kind kind;
};

// Order matters where one signature is the start of another.
constexpr Prefix kPrefixes[] = {
    // images
    {"\xFF\xD8\xFF", {"image/jpeg", "jpg"}},
    {std::string_view("\x00\x00\x00\x0CjP  \r\n\x87\n", 12), {"image/jpx", "jpx"}},
    {"GIF87a", {"image/gif", "gif"}},
    {"GIF89a", {"image/gif", "gif"}},
    {"\xFF\x0A", {"image/jxl", "jxl"}},
    {std::string_view("\x00\x00\x00\x0CJXL \r\n\x87\n", 12), {"image/jxl", "jxl"}},
    {"II\xBC", {"image/vnd.ms-photo", "jxr"}},
    {"8BPS", {"image/vnd.adobe.photoshop", "psd"}},
    {std::string_view("\x00\x00\x01\x00", 4), {"image/x-icon", "ico"}},
    {"\x76\x2F\x31\x01", {"image/x-exr", "exr"}},
    // audio and video
    {"ID3", {"audio/mpeg", "mp3"}},
    {"MThd", {"audio/midi", "mid"}},
    {"fLaC", {"audio/x-flac", "flac"}},
    {"#!AMR\n", {"audio/amr", "amr"}},
    {"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9", {"video/x-ms-asf", "wmv"}},
    {std::string_view("\x00\x00\x01\xBA", 4), {"video/mpeg", "mpg"}},
    {std::string_view("\x00\x00\x01\xB3", 4), {"video/mpeg", "mpg"}},
    {"FLV\x01", {"video/x-flv", "flv"}},
    // documents and archives
    {"%PDF-", {"application/pdf", "pdf"}},
    {"{\\rtf", {"application/rtf", "rtf"}},
    {"%!PS", {"application/postscript", "ps"}},
    {"\x1F\x8B", {"application/gzip", "gz"}},
    {"BZh", {"application/x-bzip2", "bz2"}},
    {"\x37\x7A\xBC\xAF\x27\x1C", {"application/x-7z-compressed", "7z"}},
    {"Rar!\x1A\x07", {"application/vnd.rar", "rar"}},
    {std::string_view("\xFD" "7zXZ\x00", 6), {"application/x-xz", "xz"}},
    {"\x28\xB5\x2F\xFD", {"application/zstd", "zst"}},
    {"\x04\x22\x4D\x18", {"application/x-lz4", "lz4"}},
    {"\x1F\x9D", {"application/x-compress", "Z"}},
    {"\x1F\xA0", {"application/x-compress", "Z"}},
    {"MSCF", {"application/vnd.ms-cab-compressed", "cab"}},
    {"!<arch>\ndebian-binary", {"application/x-deb", "deb"}},
    {"!<arch>\n", {"application/x-unix-archive", "ar"}},
    {std::string_view("\xED\xAB\xEE\xDB", 4), {"application/x-rpm", "rpm"}},
    {std::string_view("SQLite format 3\x00", 16), {"application/vnd.sqlite3", "sqlite"}},
    {"\x7F" "ELF", {"application/x-executable", "elf"}},
    {std::string_view("\x00" "asm", 4), {"application/wasm", "wasm"}},
    {"Cr24", {"application/x-google-chrome-extension", "crx"}},
    {"FWS", {"application/x-shockwave-flash", "swf"}},
    {"CWS", {"application/x-shockwave-flash", "swf"}},
    // fonts
    {"wOFF", {"font/woff", "woff"}},
    {"wOF2", {"font/woff2", "woff2"}},
    {"OTTO", {"font/otf", "otf"}},
    {std::string_view("\x00\x01\x00\x00\x00", 5), {"font/ttf", "ttf"}},
};

struct Registered {
  std::string_view mime, ext;
};

// MIME type -> registered extension. Sorted by MIME type (checked by the test suite).
constexpr Registered kExtensions[] = {
    {"application/dicom", "dcm"},
    {"application/epub+zip", "epub"},
    {"application/gzip", "gz"},
    {"application/java-archive", "jar"},
    {"application/javascript", "js"},
    {"application/json", "json"},
    {"application/ld+json", "jsonld"},
    {"application/msword", "doc"},
    {"application/octet-stream", "bin"},
    {"application/ogg", "ogx"},
    {"application/pdf", "pdf"},
    {"application/postscript", "ps"},
    {"application/rtf", "rtf"},
    {"application/vnd.adobe.photoshop", "psd"},
    {"application/vnd.ms-cab-compressed", "cab"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-fontobject", "eot"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.rar", "rar"},
    {"application/vnd.sqlite3", "sqlite"},
    {"application/wasm", "wasm"},
    {"application/x-7z-compressed", "7z"},
    {"application/x-bzip2", "bz2"},
    {"application/x-compress", "Z"},
    {"application/x-deb", "deb"},
    {"application/x-gzip", "gz"},
    {"application/x-lz4", "lz4"},
    {"application/x-rar", "rar"},
    {"application/x-rar-compressed", "rar"},
    {"application/x-rpm", "rpm"},
    {"application/x-sh", "sh"},
    {"application/x-shockwave-flash", "swf"},
    {"application/x-sqlite3", "sqlite"},
    {"application/x-tar", "tar"},
    {"application/x-tex", "tex"},
    {"application/x-xz", "xz"},
    {"application/xhtml+xml", "xhtml"},
    {"application/xml", "xml"},
    {"application/yaml", "yaml"},
    {"application/zip", "zip"},
    {"application/zstd", "zst"},
    {"audio/aac", "aac"},
    {"audio/aiff", "aiff"},
    {"audio/amr", "amr"},
    {"audio/flac", "flac"},
    {"audio/midi", "mid"},
    {"audio/mp4", "m4a"},
    {"audio/mpeg", "mp3"},
    {"audio/ogg", "ogg"},
    {"audio/opus", "opus"},
    {"audio/vnd.wave", "wav"},
    {"audio/wav", "wav"},
    {"audio/webm", "weba"},
    {"audio/x-aiff", "aiff"},
    {"audio/x-flac", "flac"},
    {"audio/x-m4a", "m4a"},
    {"audio/x-wav", "wav"},
    {"font/otf", "otf"},
    {"font/ttf", "ttf"},
    {"font/woff", "woff"},
    {"font/woff2", "woff2"},
    {"image/apng", "apng"},
    {"image/avif", "avif"},
    {"image/bmp", "bmp"},
    {"image/gif", "gif"},
    {"image/heic", "heic"},
    {"image/heif", "heif"},
    {"image/jp2", "jp2"},
    {"image/jpeg", "jpg"},
    {"image/jpx", "jpx"},
    {"image/jxl", "jxl"},
    {"image/png", "png"},
    {"image/svg+xml", "svg"},
    {"image/tiff", "tiff"},
    {"image/vnd.microsoft.icon", "ico"},
    {"image/vnd.ms-photo", "jxr"},
    {"image/webp", "webp"},
    {"image/x-canon-cr2", "cr2"},
    {"image/x-icon", "ico"},
    {"image/x-ms-bmp", "bmp"},
    {"text/calendar", "ics"},
    {"text/css", "css"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"text/javascript", "js"},
    {"text/markdown", "md"},
    {"text/plain", "txt"},
    {"text/rtf", "rtf"},
    {"text/tab-separated-values", "tsv"},
    {"text/x-c", "c"},
    {"text/x-c++", "cpp"},
    {"text/x-java", "java"},
    {"text/x-python", "py"},
    {"text/x-script.python", "py"},
    {"text/x-shellscript", "sh"},
    {"text/x-tex", "tex"},
    {"text/xml", "xml"},
    {"video/3gpp", "3gp"},
    {"video/3gpp2", "3g2"},
    {"video/mp2t", "ts"},
    {"video/mp4", "mp4"},
    {"video/mpeg", "mpeg"},
    {"video/ogg", "ogv"},
    {"video/quicktime", "mov"},
    {"video/webm", "webm"},
    {"video/x-flv", "flv"},
    {"video/x-m4v", "m4v"},
    {"video/x-matroska", "mkv"},
    {"video/x-ms-asf", "asf"},
    {"video/x-ms-wmv", "wmv"},
    {"video/x-msvideo", "avi"},
};

bool iless(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<u8>(x)) < std::tolower(static_cast<u8>(y));
  });
}

}  // namespace

std::optional<Kind> match_signature(std::string_view b) {
  if (auto k = png_kind(b)) return k;
  if (auto k = riff_kind(b)) return k;
  if (auto k = ftyp_kind(b)) return k;
  if (auto k = ebml_kind(b)) return k;
  // A Canon raw file is a TIFF with "CR" after the header.
  if ((has(b, 0, std::string_view("II*\x00", 4)) && has(b, 8, "CR"))) return Kind{"image/x-canon-cr2", "cr2"};
  if (has(b, 0, std::string_view("II*\x00", 4)) || has(b, 0, std::string_view("MM\x00*", 4))) {
    return Kind{"image/tiff", "tif"};
  }
  // A bitmap: "BM", the file size, then two reserved words that are zero.
  if (has(b, 0, "BM") && b.size() >= 14 && std::memcmp(b.data() + 6, "\0\0\0\0", 4) == 0) {
    return Kind{"image/bmp", "bmp"};
  }
  if (has(b, 0, "FORM") && b.size() >= 12 && (has(b, 8, "AIFF") || has(b, 8, "AIFC"))) {
    return Kind{"audio/x-aiff", "aiff"};
  }
  if (has(b, 0, "OggS")) {
    if (has(b, 28, "OpusHead")) return Kind{"audio/opus", "opus"};
    if (has(b, 28, "\x80theora")) return Kind{"video/ogg", "ogv"};
    return Kind{"audio/ogg", "ogg"};
  }
  if (has(b, 0, "PK\x03\x04") || has(b, 0, "PK\x05\x06") || has(b, 0, "PK\x07\x08")) return zip_kind(b);
  if (has(b, 128, "DICM")) return Kind{"application/dicom", "dcm"};
  if (has(b, 257, "ustar")) return Kind{"application/x-tar", "tar"};
  for (const Prefix& p : kPrefixes) {
    if (has(b, 0, p.sig)) return p.kind;
  }
  if (auto k = mpeg_audio_kind(b)) return k;
  // A Windows executable: "MZ" and a PE header where the DOS header points.
  if (has(b, 0, "MZ") && b.size() >= 64) {
    uint32_t pe = static_cast<uint32_t>(le16(b, 60)) | (static_cast<uint32_t>(le16(b, 62)) << 16);
    if (pe + 4 <= b.size() && has(b, pe, std::string_view("PE\x00\x00", 4))) {
      return Kind{"application/vnd.microsoft.portable-executable", "exe"};
    }
  }
  return std::nullopt;
}

std::string_view extension_for(std::string_view mime_type) {
  std::string_view t = mime_type.substr(0, mime_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  auto it = std::lower_bound(std::begin(kExtensions), std::end(kExtensions), t,
                             [](const Registered& r, std::string_view key) { return iless(r.mime, key); });
  if (it != std::end(kExtensions) && !iless(t, it->mime)) return it->ext;
  return {};
}

std::string_view subtype_of(std::string_view mime_type) {
  auto slash = mime_type.find('/');
  if (slash == std::string_view::npos) return mime_type;
  std::string_view rest = mime_type.substr(slash + 1);
  return rest.substr(0, rest.find('/'));
}

Detected detect(std::string_view bytes) {
  Detected d;
  if (auto k = match_signature(bytes)) {
    d.mime_type = k->mime;
    d.extension = k->extension;
    d.by_signature = true;
    return d;
  }
  d.mime_type = native::base64_sniff::mime_type(bytes);
  std::string_view ext = extension_for(d.mime_type);
  d.extension = ext.empty() ? std::string(subtype_of(d.mime_type)) : std::string(ext);
  return d;
}

// For the test suite: the table must stay sorted for the binary search.
bool extension_table_sorted() {
  return std::is_sorted(std::begin(kExtensions), std::end(kExtensions),
                        [](const Registered& a, const Registered& b) { return iless(a.mime, b.mime); });
}

}  // namespace native::mime
