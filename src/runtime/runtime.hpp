#pragma once
// The asynchronous runtime: one worker thread per logical processor, each running an
// io_context of its own, for the tasks; and a separate thread pool for blocking
// file-system work. A task stays on the worker it was started on, and what it creates
// (an endpoint, a strand) lives on that worker too, so a transfer and its connection
// never hand work across threads.
// Tasks are C++20 coroutines (asio::awaitable). The runtime is created on first use and
// lives until the process ends.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "runtime/blocking_pool.hpp"

namespace tarno::rt {

template <class T = void>
using Task = asio::awaitable<T>;

// Thrown by nothing of ours on purpose: the one exception that crosses tasks is a
// poisoned lock (see state/locked.hpp); everything else is a Result.
class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& get();

  // A runtime of its own with `workers` task threads and `blocking_threads` pool threads;
  // tests use this to run two engines side by side.
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The calling worker's io_context; from any other thread, the next worker's in turn.
  asio::io_context& io();
  asio::any_io_executor executor() { return io().get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }

  // Starts a detached task on the next worker in turn. An exception that escapes it (a
  // poisoned lock) ends only that task; the program goes on.
  void spawn(Task<void> task);

  // Runs a task to completion from a thread that is not one of the workers.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      return asio::co_spawn(next(), std::move(task), asio::use_future).get();
    } else {
      // A future needs a default-constructible value; Result<T> is not one.
      auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
      return *asio::co_spawn(next(), wrap(std::move(task)), asio::use_future).get();
    }
  }

 private:
  struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::thread thread;
  };
  asio::io_context& next();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> turn_{0};
  BlockingPool pool_;
};

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `fn` (which returns a Result) on the blocking pool of `runtime` and resumes the
// awaiting task on its own executor with the result. A job that throws yields the error
// "background task failed".
template <class F>
auto blocking(Runtime& runtime, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(detail::is_result<R>::value, "a blocking job returns a Result");
  // Not a coroutine itself: GCC 12 mishandles a coroutine parameter moved into a lambda
  // capture (the job's captures were destroyed twice), so the awaitable is returned as is.
  auto* pool = &runtime.blocking_pool();
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [pool, fn = std::move(fn)](auto handler) mutable {
        asio::post(*pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
          std::unique_ptr<R> r;
          try {
            r = std::make_unique<R>(fn());
          } catch (...) {
            r = std::make_unique<R>(Error{ErrorKind::other, "background task failed"});
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(*r));
          });
        });
      },
      asio::use_awaitable);
}

// The same on the process-wide runtime.
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F>> {
  return blocking(Runtime::get(), std::move(fn));
}

}  // namespace tarno::rt
