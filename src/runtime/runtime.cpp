#include "runtime/runtime.hpp"

#include <algorithm>
#include <chrono>

namespace tarno::rt {

Runtime& Runtime::get() {
  static Runtime* runtime = [] {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    // Leaked on purpose: workers may still run while static destructors do.
    return new Runtime(n, std::max(4u, n));
  }();
  return *runtime;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers)), work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // Let what is still running finish on its own first (connections closing, their last
  // timers), so that nothing is cut off half-way; then stop whatever still waits.
  work_.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.join();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {
    // A task that failed hard (a poisoned lock) simply ends.
  });
}

}  // namespace tarno::rt
