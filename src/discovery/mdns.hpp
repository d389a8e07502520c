#pragma once
// What discovery needs of a multicast DNS / DNS-SD daemon: announce one service
// description and browse one service type. The daemon runs on a thread of its own and
// hands its browse results to one task through an MdnsEventChannel. The Linux daemon
// (platform/linux/mdns) implements it on avahi-core; tests use a fake. Nothing here
// knows avahi.

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace tarno {

struct TxtProperty {
  std::string key;
  std::string value;
};

// One service instance as announced or as resolved from the network.
struct ServiceDescription {
  std::string service_type;   // e.g. "_parcelry._udp.local."
  std::string instance_name;  // the first label of the full service name, unescaped
  std::string host_name;      // e.g. "<peer id>.local."
  // Announce: addresses given by hand (empty with auto_addresses). Resolved: every
  // address the daemon learnt for the host, in the daemon's order.
  std::vector<asio::ip::address> addresses;
  uint16_t port = 0;
  std::vector<TxtProperty> txt;  // in announcement order
  // The daemon publishes this computer's own interface addresses for host_name.
  bool auto_addresses = false;

  // The value of the first TXT property with that key (keys compare without regard to
  // ASCII case, as DNS-SD says); nothing when there is none. A property written without
  // "=" has an empty value.
  std::optional<std::string> txt_value(std::string_view key) const;

  ServiceDescription& enable_addr_auto() {
    auto_addresses = true;
    return *this;
  }
};

// Checks the parts against the DNS-SD rules (labels of at most 63 bytes, a ".local."
// host, TXT keys of printable ASCII without "=", each property at most 255 bytes) and
// builds the description; an invalid part gives an invalid_data error naming it.
Result<ServiceDescription> make_service_description(std::string service_type, std::string instance_name,
                                                    std::string host_name,
                                                    std::vector<asio::ip::address> addresses, uint16_t port,
                                                    std::vector<TxtProperty> txt);

// Browse results.
struct MdnsResolved {
  ServiceDescription service;
};
struct MdnsRemoved {
  std::string service_type;
  std::string full_name;      // "<instance>.<service type>", the instance escaped as in DNS
  std::string instance_name;  // the instance unescaped, as MdnsResolved's instance_name
};
// Search started or stopped, service seen but not yet resolved, and the like.
struct MdnsOther {
  std::string what;
};
using MdnsEvent = std::variant<MdnsResolved, MdnsRemoved, MdnsOther>;

// The hand-over of browse events from the daemon's thread to one task: push never
// waits and never runs the receiver's code (the queue has no bound: events are few and
// small), recv waits on the task's executor.
class MdnsEventChannel {
 public:
  explicit MdnsEventChannel(asio::any_io_executor ex) : signal_(std::move(ex), 1) {}

  // Any thread. Events pushed after close() are dropped.
  void push(MdnsEvent event) {
    {
      std::lock_guard guard(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(event));
    }
    wake();
  }
  // Any thread. The receiver gets what is queued, then the end.
  void close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
    }
    wake();
  }

  // One receiver at a time. Nothing means the channel is closed and drained.
  rt::Task<std::optional<MdnsEvent>> recv() {
    for (;;) {
      {
        std::lock_guard guard(mutex_);
        if (!queue_.empty()) {
          MdnsEvent e = std::move(queue_.front());
          queue_.pop_front();
          co_return std::optional<MdnsEvent>(std::move(e));
        }
        if (closed_) co_return std::nullopt;
      }
      // A push between the check and this wait has already left a token behind.
      co_await signal_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

 private:
  void wake() { (void)signal_.try_send(asio::error_code{}, 0); }

  std::mutex mutex_;
  std::deque<MdnsEvent> queue_;
  bool closed_ = false;
  // Capacity one: a token left behind means "look at the queue again".
  asio::experimental::concurrent_channel<void(asio::error_code, int)> signal_;
};

// The running daemon. Copies of the shared_ptr share it; every method may be called from
// any thread except the daemon's own.
class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;

  // Announces `service` until the process ends. Registering again under the same
  // instance name replaces the announced description (a rename).
  virtual Status register_service(const ServiceDescription& service) = 0;

  // Browses one service type; events arrive on the returned channel, whose waits run on
  // `ex`. This device's own announcement is reported too.
  virtual Result<std::shared_ptr<MdnsEventChannel>> browse(std::string_view service_type,
                                                           asio::any_io_executor ex) = 0;

  // The description registered last, if any.
  virtual std::optional<ServiceDescription> registered() = 0;
};

}  // namespace tarno
