#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/http/encode.hpp"
#include "native/http/sse.hpp"

using native::http::LineSplitter;
using native::http::SseParser;
using namespace std::string_literals;

namespace {

const std::string kSample =
    "\xEF\xBB\xBF: comment\r\n"
    "event: greeting\r\n"
    "data: h\xC3\xA9llo\r\n"
    "id: 7\r\n"
    "\r\n"
    "data: one\n"
    "data:  two\n"
    "data\n"
    "retry: 1500\n"
    "\n"
    "event: named-only\n"
    "\n"
    "id: bad\0id\r"
    "data: \xE6\x97\xA5\xE6\x9C\xAC\r"
    "retry: 12x\r"
    "\r"
    "data: pending at the end\n"s;

struct Ev {
  std::string event, data, id;
  int64_t retry;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.event << "|" << e.data << "|" << e.id << "|" << e.retry << "}";
}

const std::vector<Ev> kExpected = {
    {"greeting", "h\xC3\xA9llo", "7", -1},
    {"message", "one\n two\n", "7", 1500},
    {"message", "\xE6\x97\xA5\xE6\x9C\xAC", "7", -1},
};

std::vector<Ev> parse(const std::vector<std::string_view>& chunks) {
  SseParser p;
  std::vector<Ev> out;
  for (auto chunk : chunks) {
    p.feed(chunk, [&](const native::http::SseEventView& e) {
      out.push_back({std::string(e.event), std::string(e.data), std::string(e.id), e.retry});
    });
  }
  p.finish();
  return out;
}

}  // namespace

TEST(SseParser, ParsesEveryFieldAndLineEnding) {
  EXPECT_EQ(parse({kSample}), kExpected);
}

TEST(SseParser, AnySplitIntoThreeChunksGivesTheSameEvents) {
  const std::string_view s(kSample);
  for (size_t i = 0; i <= s.size(); ++i) {
    for (size_t j = i; j <= s.size(); ++j) {
      ASSERT_EQ(parse({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), kExpected) << "split at " << i << ", " << j;
    }
  }
}

TEST(SseParser, ByteAtATime) {
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < kSample.size(); ++i) bytes.push_back(std::string_view(kSample).substr(i, 1));
  EXPECT_EQ(parse(bytes), kExpected);
}

TEST(SseParser, IdPersistsAndEmptyDataStillDispatches) {
  EXPECT_EQ(parse({"id: a\ndata:\n\ndata: x\n\nid\ndata: y\n\n"}),
            (std::vector<Ev>{{"message", "", "a", -1}, {"message", "x", "a", -1}, {"message", "y", "", -1}}));
}

TEST(LineSplitter, EndingsAcrossChunks) {
  LineSplitter ls;
  std::vector<std::string> lines;
  auto add = [&](std::string_view l) { lines.emplace_back(l); };
  for (std::string_view c : {"a\r", "\nb\r", "\r\n", "c", "\n\n", "tail"}) ls.feed(c, add);
  ls.finish(add);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c", "", "tail"}));
}

TEST(Encode, QueriesFormsAndUrls) {
  using namespace native::http;
  EXPECT_EQ(form_encode({{"a b", "x&y=z"}, {"\xC3\xA9", "~-._"}}), "a+b=x%26y%3Dz&%C3%A9=~-._");
  EXPECT_EQ(with_query("http://h/p?x=1#frag", {{"y", "2"}}), "http://h/p?x=1&y=2#frag");
  EXPECT_EQ(with_query("http://h/p", {{"y", ""}}), "http://h/p?y=");
  EXPECT_EQ(join_url("http://h/v1/", "/chat"), "http://h/v1/chat");
  EXPECT_EQ(join_url("http://h/v1", "chat"), "http://h/v1/chat");
  EXPECT_EQ(join_url("http://h/v1", "https://other/x"), "https://other/x");
}

TEST(Encode, Multipart) {
  native::http::Multipart mp("BOUNDARY");
  mp.field("name", "value");
  mp.file("up\"load", "a.txt", "bytes\r\n", "text/plain");
  EXPECT_EQ(mp.content_type(), "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(std::move(mp).finish(),
            "--BOUNDARY\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n"
            "--BOUNDARY\r\nContent-Disposition: form-data; name=\"up%22load\"; filename=\"a.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\nbytes\r\n\r\n--BOUNDARY--\r\n");
}
