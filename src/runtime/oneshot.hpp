#pragma once
// A one-shot channel carrying one value from any thread to one waiting task. Dropping
// the sending end without sending closes the channel: the receiver then gets nothing.
// The receive supports asio cancellation, so it can race other waits with `||`.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace tarno::rt {

template <class T>
using OneshotChannel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotChannel<T>> ch) : ch_(std::move(ch)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    close();
    ch_ = std::move(o.ch_);
    return *this;
  }
  ~OneshotSender() { close(); }

  // Sends the value; never waits. False when the receiver has gone or a value was sent.
  bool send(T value) {
    if (!ch_) return false;
    const bool sent = ch_->try_send(asio::error_code{}, std::move(value));
    // After a send the channel stays open: closing would discard the buffered value.
    if (sent) ch_.reset();
    close();
    return sent;
  }

 private:
  void close() {
    if (ch_) {
      ch_->close();
      ch_.reset();
    }
  }
  std::shared_ptr<OneshotChannel<T>> ch_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotChannel<T>> ch) : ch_(std::move(ch)) {}

  // The value, or nothing when the sender went away without sending.
  Task<std::optional<T>> recv() {
    auto [ec, value] = co_await ch_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  std::shared_ptr<OneshotChannel<T>> ch_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(asio::any_io_executor ex) {
  auto ch = std::make_shared<OneshotChannel<T>>(ex, 1);
  return {OneshotSender<T>(ch), OneshotReceiver<T>(ch)};
}

}  // namespace tarno::rt
