#include "native/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>

TEST(ThreadPool, RunsEveryQueuedJobBeforeShutdownReturns) {
  std::atomic<int> done{0};
  native::ThreadPool pool(3);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pool.submit([&] { done.fetch_add(1); }));
  pool.shutdown();
  EXPECT_EQ(done.load(), 500);
}

TEST(ThreadPool, RefusesWorkAfterShutdown) {
  native::ThreadPool pool(1);
  pool.shutdown();
  EXPECT_FALSE(pool.submit([] {}));
  pool.shutdown();  // idempotent
}
