// The engine against a small scripted server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/http/engine.hpp"

namespace nh = native::http;
using namespace std::chrono_literals;

namespace {

// Answers each connection's first request with `respond(request_head, send)`, where
// `send` writes raw bytes; the connection closes when `respond` returns.
class Server {
 public:
  using Respond = std::function<void(const std::string& head, const std::function<bool(std::string_view)>& send)>;

  explicit Server(Respond respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : handlers_) t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_.load(); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      handlers_.emplace_back([this, c] {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        respond_(head, [c](std::string_view data) {
          return ::send(c, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
        });
        ::close(c);
      });
    }
  }

  Respond respond_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> handlers_;
};

std::string chunk(std::string_view s) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", s.size());
  return size + std::string(s) + "\r\n";
}

// Waits on a transfer's notifier from a test thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int signals = 0;
  std::function<void()> notifier() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++signals;
      cv.notify_all();
    };
  }
  // Blocks until `want` is met.
  void wait(nh::Transfer& t, nh::Transfer::Want want) {
    std::unique_lock<std::mutex> lock(mu);
    int seen = signals;
    lock.unlock();
    if (!t.arm(want)) return;
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return signals != seen; }));
  }
};

}  // namespace

TEST(HttpEngine, BufferedExchange) {
  std::string seen;
  Server srv([&](const std::string& head, auto send) {
    seen = head;
    send("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Test: a\r\nX-Test: b\r\n\r\nhello");
  });
  nh::Engine engine;
  auto pool = engine.open_pool({});
  nh::Request req;
  req.method = "PUT";
  req.url = srv.url("/path?q=1");
  req.body = "payload";
  req.headers = {{"X-Mine", "1"}};
  auto t = engine.perform(pool, req);
  ASSERT_FALSE(t->error()) << t->error().message;
  EXPECT_EQ(t->head().status, 201);
  EXPECT_EQ(t->head().reason, "Created");
  EXPECT_EQ(t->head().http_version, "HTTP/1.1");
  EXPECT_EQ(t->head().header("x-test"), "a");
  EXPECT_EQ(t->body(), "hello");
  EXPECT_TRUE(seen.starts_with("PUT /path?q=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("X-Mine: 1\r\n"), std::string::npos);
  EXPECT_EQ(seen.find("Expect:"), std::string::npos);
  EXPECT_EQ(engine.active_transfers(), 0u);
}

TEST(HttpEngine, StreamsEventsAsTheyArrive) {
  Server srv([](const std::string&, auto send) {
    send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      send(chunk("data: " + std::to_string(i) + "\n\n"));
      std::this_thread::sleep_for(5ms);
    }
    send("0\r\n\r\n");
  });
  nh::Engine engine;
  auto pool = engine.open_pool({});
  Waiter w;
  nh::Request req;
  req.url = srv.url("/events");
  auto t = engine.start(pool, req, nh::BodyMode::Sse, w.notifier());
  w.wait(*t, nh::Transfer::Want::Head);
  EXPECT_EQ(t->head().status, 200);
  std::vector<std::string> data;
  nh::SseBatch events;
  for (;;) {
    auto r = t->take(events);
    for (size_t i = 0; i < events.size(); ++i) data.emplace_back(events[i].data);
    events.clear();
    if (r == nh::Transfer::Take::End) break;
    if (r == nh::Transfer::Take::Empty) w.wait(*t, nh::Transfer::Want::Items);
  }
  EXPECT_FALSE(t->error());
  EXPECT_EQ(data, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(HttpEngine, CancelAbortsAndFreesTheSlot) {
  std::atomic<bool> client_gone{false};
  Server srv([&](const std::string& head, auto send) {
    if (head.find("/slow") == std::string::npos) {
      send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 1000 && send(chunk("x")); ++i) std::this_thread::sleep_for(10ms);
    client_gone = true;
  });
  nh::Engine engine;
  nh::PoolOptions o;
  o.max_connections_per_host = 1;
  auto pool = engine.open_pool(o);
  Waiter w;
  nh::Request slow;
  slow.url = srv.url("/slow");
  auto t = engine.start(pool, slow, nh::BodyMode::Raw, w.notifier());
  w.wait(*t, nh::Transfer::Want::Head);
  engine.cancel(t);
  w.wait(*t, nh::Transfer::Want::End);
  EXPECT_EQ(t->error().kind, nh::ErrorKind::Cancelled);
  nh::Request quick;
  quick.url = srv.url("/quick");
  auto q = engine.perform(pool, quick);
  EXPECT_EQ(q->body(), "ok");
  for (int i = 0; i < 200 && !client_gone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client_gone);
  EXPECT_EQ(engine.active_transfers(), 0u);
}

TEST(HttpEngine, PoolTimeoutWhileTheHostIsBusy) {
  Server srv([](const std::string&, auto send) {
    std::this_thread::sleep_for(500ms);
    send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  nh::Engine engine;
  nh::PoolOptions o;
  o.max_connections = 1;
  auto pool = engine.open_pool(o);
  Waiter w;
  nh::Request req;
  req.url = srv.url("/");
  auto first = engine.start(pool, req, nh::BodyMode::Buffer, w.notifier());
  req.timeouts.pool = 0.05;
  auto second = engine.perform(pool, req);
  EXPECT_EQ(second->error().kind, nh::ErrorKind::PoolTimeout);
  w.wait(*first, nh::Transfer::Want::End);
  EXPECT_EQ(first->head().status, 204);
}

TEST(HttpEngine, FailuresAreClassified) {
  nh::Engine engine;
  auto pool = engine.open_pool({});
  struct Case {
    const char* url;
    nh::ErrorKind kind;
  } cases[] = {
      {"http://127.0.0.1:1/", nh::ErrorKind::Connect},
      {"ftp://127.0.0.1/", nh::ErrorKind::UnsupportedProtocol},
      {"http://[::1/", nh::ErrorKind::InvalidUrl},
  };
  for (const auto& c : cases) {
    nh::Request req;
    req.url = c.url;
    EXPECT_EQ(engine.perform(pool, req)->error().kind, c.kind) << c.url;
  }
  Server drop([](const std::string&, auto send) { send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); });
  nh::Request req;
  req.url = drop.url("/");
  EXPECT_EQ(engine.perform(pool, req)->error().kind, nh::ErrorKind::RemoteProtocol);
  Server big([](const std::string&, auto send) { send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')); });
  req.url = big.url("/");
  req.max_response_size = 10;
  EXPECT_EQ(engine.perform(pool, req)->error().kind, nh::ErrorKind::TooLarge);
}

TEST(HttpEngine, ShutdownEndsRunningTransfersAndRefusesNewOnes) {
  Server srv([](const std::string&, auto send) {
    send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 300 && send(chunk("x")); ++i) std::this_thread::sleep_for(10ms);
  });
  nh::Engine engine;
  auto pool = engine.open_pool({});
  Waiter w;
  nh::Request req;
  req.url = srv.url("/");
  auto t = engine.start(pool, req, nh::BodyMode::Raw, w.notifier());
  w.wait(*t, nh::Transfer::Want::Head);
  engine.shutdown();
  EXPECT_FALSE(engine.running());
  EXPECT_EQ(t->error().kind, nh::ErrorKind::Closed);
  EXPECT_EQ(engine.perform(pool, req)->error().kind, nh::ErrorKind::Closed);
}

TEST(HttpEngine, ASlowConsumerPausesTheTransferWithoutLosingBytes) {
  const std::string block(64 * 1024, 'p');
  Server srv([&](const std::string&, auto send) {
    send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(block.size() * 160) + "\r\n\r\n");
    for (int i = 0; i < 160; ++i) send(block);
  });
  nh::Engine engine;
  auto pool = engine.open_pool({});
  Waiter w;
  nh::Request req;
  req.url = srv.url("/");
  req.timeouts.read = 0.2;  // a paused transfer is not idle
  auto t = engine.start(pool, req, nh::BodyMode::Raw, w.notifier());
  size_t total = 0;
  std::deque<std::string> chunks;
  for (int round = 0;; ++round) {
    auto r = t->take(chunks);
    for (auto& c : chunks) total += c.size();
    chunks.clear();
    if (r == nh::Transfer::Take::End) break;
    if (round % 4 == 0) std::this_thread::sleep_for(30ms);
    if (r == nh::Transfer::Take::Empty) w.wait(*t, nh::Transfer::Want::Items);
  }
  EXPECT_FALSE(t->error()) << t->error().message;
  EXPECT_EQ(total, block.size() * 160);
}
