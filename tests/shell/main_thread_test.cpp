// Work for the main loop runs on the thread that iterates it, and on no other.
#include "main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using tarno::shell::on_main;

// Iterates the default context on this thread until `done` holds (or a generous limit).
template <class F>
bool iterate_until(F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(OnMain, WorkFromAnotherThreadWaitsForTheLoopEvenWhenNoLoopRuns) {
  // No loop runs now, as after the program's loop has ended: the worker must not run it.
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] { on_main([&] { ran_on = std::this_thread::get_id(), ran = true; }); });
  worker.join();
  EXPECT_FALSE(ran) << "ran on the worker";
  ASSERT_TRUE(iterate_until([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, main_thread);
}

TEST(OnMain, RunsAtOnceFromTheRunningLoop) {
  struct Probe {
    bool dispatched = false, ran_inline = false;
  } probe;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto& probe = *static_cast<Probe*>(p);
        bool ran = false;
        on_main([&] { ran = true; });
        probe.ran_inline = ran;
        probe.dispatched = true;
        return G_SOURCE_REMOVE;
      },
      &probe);
  ASSERT_TRUE(iterate_until([&] { return probe.dispatched; }));
  EXPECT_TRUE(probe.ran_inline);
}

}  // namespace
