// Helpers shared by the units of the attachment package (defined in attachment.cpp).
#pragma once

#include <string>
#include <string_view>

#include "toolkit/tk.hpp"

namespace vorn::attachment {

// Seconds: the time-out of connecting and of each wait for data.
constexpr double kTimeout = 5.0;

// The foundations' log-safe form of a URL (default length); never fails.
std::string redact(py::handle url);

// The part of a URL that a file name may be taken from: the query and the fragment go,
// so that signed-URL tokens never reach file names.
std::string_view without_query(std::string_view url);

// "Client error '404 Not Found' for url '<redacted url>'" for a 4xx or 5xx status.
std::string status_error_text(int status, std::string_view reason, py::handle url);

// Raises httpx.HTTPStatusError for a response with a 4xx or 5xx status.
void raise_for_status(py::handle response);

// The whole file at `path` (str, bytes or path-like) as bytes, read without the GIL;
// the file system's OSError on failure.
py::object read_file(py::handle path);

// The same, read on the native worker pool: an asyncio future of the running loop.
py::object read_file_async(py::handle path);

// A new AsyncHTTPClient of the package's transport for one fetch (5-second time-outs).
py::object new_http_client(bool follow_redirects);

}  // namespace vorn::attachment
