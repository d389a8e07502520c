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

namespace {
// The io_context of the worker running on this thread, if it is one.
thread_local asio::io_context* current_worker = nullptr;

// How long a worker that has just run something keeps looking for more before it goes
// to sleep. Waking a sleeping thread (an eventfd, an inter-processor interrupt in a
// virtual machine) cost more than the work of a whole small file; a transfer's next
// packet or finished disk job mostly comes within this window.
constexpr auto kSpin = std::chrono::microseconds(200);
// The same for a thread of the blocking pool (see BlockingPool), which waits longer: a
// transfer of small files posts its next file's job a round trip to the sender and back
// after the last one ended, a few hundred microseconds later.
constexpr auto kPoolSpin = std::chrono::microseconds(1000);

void run_worker(asio::io_context& io) {
  using clock = std::chrono::steady_clock;
  auto busy = clock::now();
  for (;;) {
    if (io.poll() > 0) {
      busy = clock::now();
      continue;
    }
    if (io.stopped()) return;
    if (clock::now() - busy < kSpin) continue;
    if (io.run_one() == 0) return;
    busy = clock::now();
  }
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : pool_(blocking_threads, kPoolSpin) {
  workers = std::max(1u, workers);
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    w->thread = std::thread([io = &w->io] {
      current_worker = io;
      run_worker(*io);
    });
  }
}

Runtime::~Runtime() {
  // Let what is still running finish on its own first (connections closing, their last
  // timers), so that nothing is cut off half-way; then stop whatever still waits.
  for (auto& w : workers_) w->work.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto all_stopped = [&] {
    return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->io.stopped(); });
  };
  while (!all_stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : workers_) w->io.stop();
  for (auto& w : workers_) w->thread.join();
  pool_.join();
}

asio::io_context& Runtime::next() {
  return workers_[turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io;
}

asio::io_context& Runtime::io() {
  if (current_worker != nullptr) {
    for (auto& w : workers_) {
      if (&w->io == current_worker) return w->io;
    }
  }
  return next();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(next(), std::move(task), [](std::exception_ptr) {
    // A task that failed hard (a poisoned lock) simply ends.
  });
}

}  // namespace tarno::rt
