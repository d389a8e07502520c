#pragma once
// The avahi-core daemon's own type, shared by its three files: daemon.cpp (the poll
// thread, the server and their lifetime), publish.cpp (this device's announcement and
// address records) and browse.cpp (browsing, resolving per interface and merging what
// the interfaces say into one report per instance).
//
// Threading: everything that touches avahi runs either on the poll thread (the
// callbacks, which avahi calls with the poll lock held) or under
// avahi_threaded_poll_lock from a caller's thread. Callbacks never call the program:
// they only push onto the browse's MdnsEventChannel.

#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "discovery/mdns.hpp"

namespace tarno::avahi {

Error avahi_error(const std::string& what, int code);

std::string without_root_dot(std::string_view s);

// "_parcelry._udp.local." -> type "_parcelry._udp", domain "local".
bool split_service_type(std::string_view full, std::string& type, std::string& domain);

// "<instance>.<type>.<domain>" with the instance escaped as DNS wants it; empty when it
// does not fit.
std::string full_service_name(const ServiceDescription& s);

inline bool same_txt(const std::vector<TxtProperty>& a, const std::vector<TxtProperty>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TxtProperty& x, const TxtProperty& y) { return x.key == y.key && x.value == y.value; });
}

struct LocalAddress {
  AvahiIfIndex ifindex;
  asio::ip::address addr;
  bool loopback;
  auto key() const { return std::tuple(loopback, ifindex, addr); }
  bool operator==(const LocalAddress& o) const { return key() == o.key(); }
  bool operator<(const LocalAddress& o) const { return key() < o.key(); }
};

// This computer's IPv4 and IPv6 addresses on interfaces that are up and can multicast
// (and the loopback, which lets copies on one computer see each other); routable
// interfaces first.
std::vector<LocalAddress> local_addresses();

class AvahiDaemon;
struct Browse;

// Userdata of one resolver (one instance on one interface) and of its retry timer.
struct ResolverCtx {
  Browse* browse;
  std::string name;
  AvahiIfIndex ifindex;
};

// Userdata of one instance's debounce timer.
struct InstanceCtx {
  Browse* browse;
  std::string name;
};

// What one interface's resolver said of an instance.
struct Resolved {
  std::string host;
  std::optional<uint32_t> addr_net;  // IPv4, network byte order
  bool loopback_if = false;          // resolved on the loopback interface
  uint16_t port = 0;
  std::vector<TxtProperty> txt;
  uint64_t seq = 0;  // when it came in, to take the newest TXT and port
};

struct IfaceEntry {
  std::unique_ptr<ResolverCtx> ctx;
  AvahiSServiceResolver* resolver = nullptr;
  AvahiTimeout* retry = nullptr;
  std::optional<Resolved> result;
};

struct Instance {
  std::unique_ptr<InstanceCtx> ctx;
  AvahiTimeout* debounce = nullptr;
  std::map<AvahiIfIndex, IfaceEntry> ifaces;
  std::optional<ServiceDescription> reported;  // what the channel was told last
};

struct Browse {
  AvahiDaemon* daemon = nullptr;
  std::string full_type;  // as the caller gave it
  std::string type, domain;
  AvahiSServiceBrowser* browser = nullptr;
  std::shared_ptr<MdnsEventChannel> channel;
  std::map<std::string, Instance> instances;
};

// One instance as all its interfaces together describe it: the newest TXT, host and
// port, every IPv4 address (routable ones first). Nothing while no interface has
// resolved it.
std::optional<ServiceDescription> merge_interfaces(const Browse& b, const std::string& name, const Instance& inst);

class AvahiDaemon : public MdnsDaemon {
 public:
  AvahiDaemon() = default;
  ~AvahiDaemon() override;

  Status start();
  Status register_service(const ServiceDescription& service) override;
  Result<std::shared_ptr<MdnsEventChannel>> browse(std::string_view service_type, asio::any_io_executor ex) override;
  std::optional<ServiceDescription> registered() override {
    std::lock_guard g(registered_mutex_);
    return registered_;
  }

 private:
  class PollLock {
   public:
    explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
    ~PollLock() { avahi_threaded_poll_unlock(p_); }

   private:
    AvahiThreadedPoll* p_;
  };

  // daemon.cpp
  Status create_server();
  bool running() const { return server_ && avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING; }
  void arm(AvahiTimeout*& t, unsigned ms, AvahiTimeoutCallback cb, void* userdata);
  void disarm_free(AvahiTimeout*& t);
  static void server_cb(AvahiServer* s, AvahiServerState state, void* userdata);

  // publish.cpp
  void watch_addresses();
  int publish_service();
  int publish_addresses();
  int add_record(AvahiSEntryGroup* g, AvahiIfIndex ifindex, AvahiPublishFlags flags, AvahiRecord* r);
  static void group_cb(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState, void*) {}
  static void address_timer_cb(AvahiTimeout* t, void* userdata);
  static void netlink_cb(AvahiWatch* w, int fd, AvahiWatchEvent event, void* userdata);

  // browse.cpp
  int start_browser(Browse& b);
  void on_browse(Browse& b, AvahiIfIndex ifindex, AvahiBrowserEvent event, const char* name);
  void start_resolver(Browse& b, const std::string& name, AvahiIfIndex ifindex);
  void drop_iface(Instance& inst, AvahiIfIndex ifindex);
  void report(Browse& b, const std::string& name);
  static void browser_cb(AvahiSServiceBrowser*, AvahiIfIndex ifindex, AvahiProtocol, AvahiBrowserEvent event,
                         const char* name, const char*, const char*, AvahiLookupResultFlags, void* userdata);
  static void resolver_cb(AvahiSServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char*, const char*, const char*, const char* host_name, const AvahiAddress* a,
                          uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata);
  static void retry_cb(AvahiTimeout* t, void* userdata);
  static void debounce_cb(AvahiTimeout* t, void* userdata);

  AvahiThreadedPoll* poll_ = nullptr;
  const AvahiPoll* api_ = nullptr;
  AvahiServer* server_ = nullptr;

  // Publishing.
  AvahiSEntryGroup* service_group_ = nullptr;
  AvahiSEntryGroup* address_group_ = nullptr;
  AvahiTimeout* address_timer_ = nullptr;
  int netlink_fd_ = -1;
  AvahiWatch* netlink_watch_ = nullptr;
  std::optional<ServiceDescription> wanted_;     // the registration to announce
  std::optional<ServiceDescription> published_;  // what service_group_ holds
  std::vector<LocalAddress> addresses_;          // this computer's, as last seen
  bool addresses_dirty_ = true;                  // address_group_ does not match them
  // When this computer's addresses or links last changed (poll thread only): browse
  // results lost with an interface of ours are not taken for peers that went away.
  std::chrono::steady_clock::time_point local_change_{};
  std::mutex registered_mutex_;
  std::optional<ServiceDescription> registered_;

  // Browsing.
  std::vector<std::unique_ptr<Browse>> browses_;
  uint64_t seq_ = 0;
};

}  // namespace tarno::avahi
