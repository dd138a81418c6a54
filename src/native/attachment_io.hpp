// Whole-file reads and replacing writes of attachment content (no Python inside).
#pragma once

#include <string>
#include <string_view>

namespace native::attachment_io {

// Reads the whole file at `path` into `out`. Returns 0, or the errno of the failure.
int read_file(const std::string& path, std::string& out);

// Writes `data` to `path` by way of a new temporary file in the same folder that is
// renamed over `path` once it is complete, so `path` holds either its old content or all
// of `data`, never a part. An existing file's permission bits carry over. Returns 0, or
// the errno of the failure (the temporary file is removed then).
int write_file_replacing(const std::string& path, std::string_view data);

}  // namespace native::attachment_io
