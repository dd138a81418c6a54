// File type detection of byte buffers and the MIME type to extension table (no Python
// inside). Detection tries the signature table first (magic numbers at fixed places of
// well-known formats) and falls back to libmagic for everything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace native::mime {

// A file kind recognised by its signature.
struct Kind {
  std::string_view mime;       // "image/png"
  std::string_view extension;  // "png", without a dot
};

// The kind whose signature the start of `bytes` carries, if any. Looks into ZIP
// containers for the office, OpenDocument and EPUB formats.
std::optional<Kind> match_signature(std::string_view bytes);

// The registered extension of a MIME type ("txt" for "text/plain"), without a dot; empty
// when the table has none. The type is matched without regard to letter case and
// without parameters.
std::string_view extension_for(std::string_view mime_type);

struct Detected {
  std::string mime_type;
  std::string extension;
  bool by_signature = false;
};

// The MIME type and extension of `bytes`: the signature table's kind when one matches;
// otherwise libmagic's MIME type with the table's extension, or the subtype when the
// table has none. Throws std::runtime_error when libmagic fails. Thread-safe.
Detected detect(std::string_view bytes);

// The subtype of "type/subtype" (up to a further "/", if any); the text itself when it
// has no "/".
std::string_view subtype_of(std::string_view mime_type);

// Whether the extension table is in the order its lookup needs (for the test suite).
bool extension_table_sorted();

}  // namespace native::mime
