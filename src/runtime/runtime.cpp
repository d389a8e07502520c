#include "runtime/runtime.hpp"

#include <algorithm>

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
  work_.reset();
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
