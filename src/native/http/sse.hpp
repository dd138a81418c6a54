// Line splitting and Server-Sent Events parsing over a byte stream that arrives in
// chunks of any size: a line ending (LF, CRLF or CR) or a UTF-8 sequence may be cut
// anywhere. Text is kept as bytes; decoding is the consumer's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace native::http {

class LineSplitter {
 public:
  // Calls on_line(std::string_view) for every complete line, without its ending.
  template <class F>
  void feed(std::string_view s, F&& on_line) {
    const char* p = s.data();
    size_t n = s.size(), i = 0;
    if (n == 0) return;
    if (after_cr_) {
      after_cr_ = false;
      if (n && p[0] == '\n') i = 1;  // the LF of a CRLF cut between chunks
    }
    while (i < n) {
      size_t j = i;
      while (j < n && p[j] != '\n' && p[j] != '\r') ++j;
      if (j == n) {
        partial_.append(p + i, n - i);
        return;
      }
      if (partial_.empty()) {
        on_line(std::string_view(p + i, j - i));
      } else {
        partial_.append(p + i, j - i);
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      if (p[j] == '\r') {
        if (j + 1 < n) {
          if (p[j + 1] == '\n') ++j;
        } else {
          after_cr_ = true;
        }
      }
      i = j + 1;
    }
  }

  // End of stream: hands out an unterminated last line, if any.
  template <class F>
  void finish(F&& on_line) {
    if (!partial_.empty()) on_line(std::string_view(partial_));
    partial_.clear();
    after_cr_ = false;
  }

  size_t pending() const { return partial_.size(); }

 private:
  std::string partial_;
  bool after_cr_ = false;
};

// One parsed event, viewing the parser's buffers: valid during the callback only.
struct SseEventView {
  std::string_view event;  // the event type ("message" unless the stream named one)
  std::string_view data;   // data lines joined with LF
  std::string_view id;     // the last event id seen on the stream so far
  int64_t retry = -1;      // reconnection time in ms set since the last event; -1: none
};

// An event that owns its text.
struct SseEvent {
  std::string event = "message";
  std::string data;
  std::string id;
  int64_t retry = -1;

  SseEvent() = default;
  explicit SseEvent(const SseEventView& v) : event(v.event), data(v.data), id(v.id), retry(v.retry) {}
};

// Parses the event stream format: fields "event", "data", "id" and "retry", comment
// lines (starting with ':') ignored, a blank line dispatching the event to
// on_event(const SseEventView&). A block without any data line dispatches nothing; a
// pending event at the end of the stream (no closing blank line) is dropped, as
// browsers do. Buffers are reused from event to event: no allocation per event.
class SseParser {
 public:
  template <class F>
  void feed(std::string_view chunk, F&& on_event) {
    lines_.feed(chunk, [&](std::string_view l) { line(l, on_event); });
  }

  void finish() {
    lines_.finish([](std::string_view) {});
    reset_event();
  }

  size_t pending() const { return lines_.pending() + data_.size(); }

 private:
  template <class F>
  void line(std::string_view l, F& on_event) {
    if (first_line_) {
      first_line_ = false;
      if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
    }
    if (l.empty()) {
      if (has_data_) {
        SseEventView ev;
        ev.event = event_.empty() ? std::string_view("message") : std::string_view(event_);
        ev.data = std::string_view(data_).substr(0, data_.size() - 1);  // without the last LF
        ev.id = last_id_;
        ev.retry = retry_;
        on_event(ev);
      }
      reset_event();
      return;
    }
    if (l[0] == ':') return;  // comment
    std::string_view field = l, value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      data_.append(value);
      data_.push_back('\n');
      has_data_ = true;
    } else if (field == "event") {
      event_.assign(value);
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    } else if (field == "retry") {
      if (!value.empty() && value.size() < 19 && value.find_first_not_of("0123456789") == std::string_view::npos) {
        retry_ = std::stoll(std::string(value));
      }
    }
  }

  void reset_event() {
    event_.clear();
    data_.clear();
    has_data_ = false;
    retry_ = -1;
  }

  LineSplitter lines_;
  std::string event_, data_, last_id_;
  int64_t retry_ = -1;
  bool has_data_ = false;
  bool first_line_ = true;
};

}  // namespace native::http
