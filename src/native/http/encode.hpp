// Request bodies and URLs built from parts: query strings, form bodies, multipart bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace native::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything but the unreserved characters (RFC 3986); with
// `space_as_plus`, a space becomes '+' as in form bodies.
void percent_encode(std::string_view in, std::string& out, bool space_as_plus = false);

// "a=1&b=x+y": the form encoding of application/x-www-form-urlencoded and of queries.
std::string form_encode(const Pairs& pairs);

// Appends query parameters to a URL (before any fragment), after '?' or '&'.
std::string with_query(std::string_view url, const Pairs& params);

// Joins a relative URL onto a base URL: an absolute URL is returned as it is; otherwise
// the base's path and the URL's path are joined with one slash.
std::string join_url(std::string_view base, std::string_view url);

// A multipart/form-data body.
class Multipart {
 public:
  Multipart();  // picks a random boundary
  explicit Multipart(std::string boundary) : boundary_(std::move(boundary)) {}

  void field(std::string_view name, std::string_view value);
  // A file part; `content_type` defaults to application/octet-stream. Extra part headers
  // ("Name: value") may be given.
  void file(std::string_view name, std::string_view filename, std::string_view content,
            std::string_view content_type = {}, const Pairs& headers = {});

  const std::string& boundary() const { return boundary_; }
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  // The whole body, closing delimiter included.
  std::string finish() &&;

 private:
  void begin_part(std::string_view name);
  std::string boundary_;
  std::string body_;
};

}  // namespace native::http
