#include "runtime/blocking_pool.hpp"

namespace tarno::rt {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

BlockingPool::BlockingPool(unsigned threads, std::chrono::microseconds spin) : spin_(spin) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run_thread(); });
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
  if (stop_) return;
  stop_ = true;
  lock.unlock();
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void BlockingPool::post(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // A thread that is looking takes it; only jobs beyond those need a sleeper.
    wake = sleeping_ > 0 && jobs_.size() > spinning_;
  }
  if (wake) wake_.notify_one();
}

void BlockingPool::run_thread() {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stop_) return;
      ++sleeping_;
      wake_.wait(lock);
      --sleeping_;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs report their failures themselves; one that throws ends only itself.
    }
    lock.lock();
    --running_;
    if (running_ == 0 && jobs_.empty()) idle_.notify_all();
    if (!jobs_.empty() || stop_) continue;
    // Look for the next job a little while before sleeping.
    ++spinning_;
    lock.unlock();
    const auto until = clock::now() + spin_;
    while (queued_.load(std::memory_order_acquire) == 0 && clock::now() < until) cpu_relax();
    lock.lock();
    --spinning_;
  }
}

}  // namespace tarno::rt
