#include "runtime/blocking_pool.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tarno::rt {
namespace {

using namespace std::chrono_literals;

// Threads that sleep at once, and threads that look for the next job for a while first:
// a job must run in both cases, whether it comes while a thread looks or after.
class BlockingPoolTest : public ::testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(BlockingPoolTest, RunsJobsPostedOneAfterAnother) {
  BlockingPool pool(4, GetParam());
  for (int i = 0; i < 300; ++i) {
    auto done = asio::post(pool, asio::use_future([i] { return i; }));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "job " << i;
    EXPECT_EQ(done.get(), i);
  }
}

TEST_P(BlockingPoolTest, JobsPostedTogetherRunAtTheSameTime) {
  // Each job waits until all of them have started: the pool must not keep a job queued
  // behind a thread that is still looking, or behind one another.
  constexpr int kJobs = 4;
  BlockingPool pool(kJobs, GetParam());
  for (int round = 0; round < 50; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::future<bool>> jobs;
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back(asio::post(pool, asio::use_future([&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        return cv.wait_for(lock, 30s, [&] { return started == kJobs; });
      })));
    }
    for (auto& j : jobs) ASSERT_TRUE(j.get()) << "round " << round << ": only " << started << " jobs ran at once";
  }
}

TEST_P(BlockingPoolTest, JoinWaitsForJobsThatJobsPost) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(2, GetParam());
    auto ex = pool.get_executor();
    asio::post(ex, [&ran, ex] {
      for (int i = 0; i < 20; ++i) asio::post(ex, [&ran] { ran.fetch_add(1); });
      ran.fetch_add(1);
    });
    pool.join();
    EXPECT_EQ(ran.load(), 21);
  }  // the destructor joins again: nothing more happens
  EXPECT_EQ(ran.load(), 21);
}

TEST_P(BlockingPoolTest, AStrandOverThePoolKeepsOrderAndAJobThatThrowsEndsOnlyItself) {
  BlockingPool pool(4, GetParam());
  const asio::any_io_executor queue = asio::make_strand(pool.get_executor());
  asio::post(queue, [] { throw std::runtime_error("a job that fails"); });
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) asio::post(queue, [&order, i] { order.push_back(i); });
  auto last = asio::post(queue, asio::use_future([&order] { return order.size(); }));
  ASSERT_EQ(last.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(last.get(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

INSTANTIATE_TEST_SUITE_P(Spin, BlockingPoolTest, ::testing::Values(0us, 1000us),
                         [](const auto& info) { return info.param.count() == 0 ? "sleeping" : "looking"; });

}  // namespace
}  // namespace tarno::rt
