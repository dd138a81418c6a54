#include "native/http/encode.hpp"

#include <random>

namespace native::http {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Quotes a name or file name inside a Content-Disposition header: '"' and line breaks
// are percent-encoded, as browsers do.
void quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

void percent_encode(std::string_view in, std::string& out, bool space_as_plus) {
  static const char hex[] = "0123456789ABCDEF";
  out.reserve(out.size() + in.size());
  for (unsigned char c : in) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

std::string form_encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    percent_encode(k, out, true);
    out.push_back('=');
    percent_encode(v, out, true);
  }
  return out;
}

std::string with_query(std::string_view url, const Pairs& params) {
  if (params.empty()) return std::string(url);
  auto hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  std::string out(head);
  if (head.find('?') == std::string_view::npos) out.push_back('?');
  else if (!head.ends_with('?') && !head.ends_with('&')) out.push_back('&');
  out += form_encode(params);
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

std::string join_url(std::string_view base, std::string_view url) {
  if (base.empty() || url.find("://") != std::string_view::npos) return std::string(url);
  std::string out(base);
  if (url.empty()) return out;
  bool base_slash = out.ends_with('/');
  bool url_slash = url.starts_with('/');
  if (base_slash && url_slash) out.pop_back();
  else if (!base_slash && !url_slash && !url.starts_with('?')) out.push_back('/');
  out += url;
  return out;
}

Multipart::Multipart() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  static const char hex[] = "0123456789abcdef";
  boundary_.reserve(32);
  for (int i = 0; i < 32; ++i) boundary_.push_back(hex[rng() & 15]);
}

void Multipart::begin_part(std::string_view name) {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=";
  quoted(name, body_);
}

void Multipart::field(std::string_view name, std::string_view value) {
  begin_part(name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void Multipart::file(std::string_view name, std::string_view filename, std::string_view content,
                     std::string_view content_type, const Pairs& headers) {
  begin_part(name);
  body_ += "; filename=";
  quoted(filename, body_);
  body_ += "\r\nContent-Type: ";
  body_ += content_type.empty() ? std::string_view("application/octet-stream") : content_type;
  for (const auto& [k, v] : headers) {
    body_ += "\r\n";
    body_ += k;
    body_ += ": ";
    body_ += v;
  }
  body_ += "\r\n\r\n";
  body_ += content;
  body_ += "\r\n";
}

std::string Multipart::finish() && {
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
  return std::move(body_);
}

}  // namespace native::http
