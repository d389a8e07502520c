#pragma once
// A blocking-pool job that starts now and is awaited later, so that a task can overlap
// disk work with stream work (read the next chunk while the current one is sent, write
// one chunk while the next is received). Anything the job touches must be kept alive by
// the job itself (capture shared_ptrs), since its awaiter may give up on it.

#include <asio/post.hpp>
#include <asio/any_io_executor.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace tarno::rt {

template <class R>
class PendingJob {
 public:
  static_assert(detail::is_result<R>::value, "a blocking job returns a Result");

  bool active() const { return rx_.has_value(); }

  // The job's result; "background task failed" when it threw. Awaited at most once.
  Task<R> wait() {
    auto rx = std::move(*rx_);
    rx_.reset();
    auto v = co_await rx.recv();
    if (!v || !*v) co_return R(Error{ErrorKind::other, "background task failed"});
    co_return std::move(**v);
  }

  template <class F>
  friend PendingJob<std::invoke_result_t<F>> start_blocking(Runtime& runtime, asio::any_io_executor ex, F fn);

 private:
  std::optional<OneshotReceiver<std::optional<R>>> rx_;
};

// Posts `fn` to the blocking pool of `runtime` at once; the result is delivered on `ex`
// (the awaiting task's executor). Not a coroutine: GCC 12 destroys the captures of a
// lambda passed by value to a coroutine twice.
template <class F>
PendingJob<std::invoke_result_t<F>> start_blocking(Runtime& runtime, asio::any_io_executor ex, F fn) {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = make_oneshot<std::optional<R>>(std::move(ex));
  asio::post(runtime.blocking_pool(), [fn = std::move(fn), tx = std::move(tx)]() mutable {
    std::optional<R> r;
    try {
      r.emplace(fn());
    } catch (...) {
      r.emplace(Error{ErrorKind::other, "background task failed"});
    }
    tx.send(std::move(r));
  });
  PendingJob<R> job;
  job.rx_.emplace(std::move(rx));
  return job;
}

}  // namespace tarno::rt
