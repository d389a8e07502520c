#pragma once
// The runtime's pool for blocking work: a few threads that run file-system jobs, usable
// as an asio execution context (asio::post, strands, any_io_executor).
//
// A transfer of many small files hands one job to the pool per file, and the file's
// acknowledgement waits for it. Waking a sleeping thread for each one (a futex and, in a
// virtual machine, an inter-processor interrupt) cost more than the job itself, so a
// thread that has just finished a job keeps looking for the next one for a short while
// before it sleeps, and a job posted while one is looking wakes nobody. An idle pool
// sleeps.

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarno::rt {

class BlockingPool : public asio::execution_context {
 public:
  class executor_type;

  // `spin`: how long a thread that finished a job looks for another before sleeping.
  explicit BlockingPool(unsigned threads, std::chrono::microseconds spin = std::chrono::microseconds(200));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept;

  // Waits until no job is queued or running (jobs may post more meanwhile), then ends
  // the threads. Idempotent.
  void join();

 private:
  // A queued job: any callable, moved in, run once.
  class Job {
   public:
    template <class F>
    explicit Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()() { impl_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F&& fn) : f(std::move(fn)) {}
      explicit Impl(const F& fn) : f(fn) {}
      void run() override { std::move(f)(); }
      F f;
    };
    std::unique_ptr<Base> impl_;
  };

  void post(Job job);
  void run_thread();

  const std::chrono::microseconds spin_;
  std::mutex mu_;
  std::condition_variable wake_;  // sleeping threads wait here for a job or the end
  std::condition_variable idle_;  // join() waits here for the pool to run dry
  std::deque<Job> jobs_;
  std::atomic<size_t> queued_{0};  // jobs_.size(), read by spinning threads without the lock
  size_t spinning_ = 0;             // threads looking for a job without the lock
  size_t sleeping_ = 0;
  size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    pool_->post(Job(std::forward<F>(f)));
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

 private:
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace tarno::rt
