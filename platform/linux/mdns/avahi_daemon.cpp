#include "mdns/avahi_daemon.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// Threading: everything below that touches avahi runs either on the poll thread (the
// callbacks, which avahi calls with the poll lock held) or under
// avahi_threaded_poll_lock from a caller's thread. Callbacks never call the program:
// they only push onto the browse's MdnsEventChannel.

namespace tarno {

namespace {

// Address changes are announced by the kernel over netlink; a change is looked at this
// long after its first message (they come in bursts), and every kAddressPollMs anyway in
// case a message was lost.
constexpr unsigned kAddressSettleMs = 100;
constexpr unsigned kAddressPollMs = 10000;
// Results come per interface and one record at a time; wait this long after the last
// change of an instance before reporting it, so that one report carries all of it.
constexpr unsigned kDebounceMs = 60;
// An instance that no interface lists any more is reported removed only after this
// long: an interface that loses its address and gets a new one drops the cache of
// everything seen on it, which would otherwise show as a flap on the page.
constexpr unsigned kRemoveDelayMs = 1500;
// A resolver that gave up while the browser still lists the instance tries again.
constexpr unsigned kResolveRetryMs = 1000;

Error avahi_error(const std::string& what, int code) {
  return Error::make(ErrorKind::other, what + ": " + avahi_strerror(code));
}

std::string without_root_dot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

// "_parcelry._udp.local." -> type "_parcelry._udp", domain "local".
bool split_service_type(std::string_view full, std::string& type, std::string& domain) {
  std::string s = without_root_dot(full);
  const size_t first = s.find('.');
  if (first == std::string::npos) return false;
  const size_t second = s.find('.', first + 1);
  if (second == std::string::npos || second + 1 >= s.size()) return false;
  type = s.substr(0, second);
  domain = s.substr(second + 1);
  return true;
}

struct LocalAddress {
  AvahiIfIndex ifindex;
  uint32_t addr_net;  // network byte order
  bool loopback;
  auto key() const { return std::tuple(loopback, ifindex, addr_net); }
  bool operator==(const LocalAddress& o) const { return key() == o.key(); }
  bool operator<(const LocalAddress& o) const { return key() < o.key(); }
};

// This computer's IPv4 addresses on interfaces that are up and can multicast (and the
// loopback, which lets copies on one computer see each other); routable ones first.
std::vector<LocalAddress> local_ipv4_addresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    const bool loopback = i->ifa_flags & IFF_LOOPBACK;
    if (!loopback && !(i->ifa_flags & IFF_MULTICAST)) continue;
    std::string name = i->ifa_name;  // "eth0:1" is an address label of eth0
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    const unsigned idx = if_nametoindex(name.c_str());
    if (idx == 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out.push_back({static_cast<AvahiIfIndex>(idx), sin->sin_addr.s_addr, loopback});
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool same_txt(const std::vector<TxtProperty>& a, const std::vector<TxtProperty>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TxtProperty& x, const TxtProperty& y) { return x.key == y.key && x.value == y.value; });
}

bool same_report(const ServiceDescription& a, const ServiceDescription& b) {
  return a.instance_name == b.instance_name && a.host_name == b.host_name && a.port == b.port &&
         a.addresses == b.addresses && same_txt(a.txt, b.txt);
}

// The TXT strings in wire order ("key=value"; a string without "=" is a key with an
// empty value). avahi keeps parsed lists in reverse.
std::vector<TxtProperty> txt_from_avahi(AvahiStringList* list) {
  std::vector<TxtProperty> out;
  for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
    const auto* text = reinterpret_cast<const char*>(avahi_string_list_get_text(l));
    std::string_view s(text, avahi_string_list_get_size(l));
    if (s.empty()) continue;
    const size_t eq = s.find('=');
    if (eq == 0) continue;  // no key
    if (eq == std::string_view::npos) {
      out.push_back({std::string(s), ""});
    } else {
      out.push_back({std::string(s.substr(0, eq)), std::string(s.substr(eq + 1))});
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string random_host_label() {
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "tarno-%08x", static_cast<unsigned>(rd()));
  return buf;
}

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

class AvahiDaemon : public MdnsDaemon {
 public:
  AvahiDaemon() = default;
  ~AvahiDaemon() override;

  Status start();
  Status create_server();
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

  bool running() const { return server_ && avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING; }
  int publish_service();
  int publish_addresses();
  int add_record(AvahiSEntryGroup* g, AvahiIfIndex ifindex, AvahiPublishFlags flags, AvahiRecord* r);
  std::string full_name(const ServiceDescription& s) const;

  void arm(AvahiTimeout*& t, unsigned ms, AvahiTimeoutCallback cb, void* userdata);
  void disarm_free(AvahiTimeout*& t);

  int start_browser(Browse& b);
  void on_browse(Browse& b, AvahiIfIndex ifindex, AvahiBrowserEvent event, const char* name);
  void start_resolver(Browse& b, const std::string& name, AvahiIfIndex ifindex);
  void drop_iface(Instance& inst, AvahiIfIndex ifindex);
  void report(Browse& b, const std::string& name);

  static void server_cb(AvahiServer* s, AvahiServerState state, void* userdata);
  static void group_cb(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState, void*) {}
  static void address_timer_cb(AvahiTimeout* t, void* userdata);
  static void netlink_cb(AvahiWatch* w, int fd, AvahiWatchEvent event, void* userdata);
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
  AvahiSEntryGroup* service_group_ = nullptr;
  AvahiSEntryGroup* address_group_ = nullptr;
  AvahiTimeout* address_timer_ = nullptr;
  int netlink_fd_ = -1;
  AvahiWatch* netlink_watch_ = nullptr;

  std::optional<ServiceDescription> wanted_;     // the registration to announce
  std::optional<ServiceDescription> published_;  // what service_group_ holds
  std::vector<LocalAddress> addresses_;          // this computer's, as last seen
  bool addresses_dirty_ = true;                  // address_group_ does not match them
  std::vector<std::unique_ptr<Browse>> browses_;
  uint64_t seq_ = 0;

  std::mutex registered_mutex_;
  std::optional<ServiceDescription> registered_;
};

AvahiDaemon::~AvahiDaemon() {
  // With the poll thread stopped nothing else touches avahi; free it all here.
  if (poll_) avahi_threaded_poll_stop(poll_);
  for (auto& b : browses_) {
    for (auto& [name, inst] : b->instances) {
      for (auto& [idx, e] : inst.ifaces) {
        if (e.resolver) avahi_s_service_resolver_free(e.resolver);
        if (e.retry) api_->timeout_free(e.retry);
      }
      if (inst.debounce) api_->timeout_free(inst.debounce);
    }
    if (b->browser) avahi_s_service_browser_free(b->browser);
    b->channel->close();
  }
  if (address_timer_) api_->timeout_free(address_timer_);
  if (netlink_watch_) api_->watch_free(netlink_watch_);
  if (netlink_fd_ >= 0) close(netlink_fd_);
  if (service_group_) avahi_s_entry_group_free(service_group_);
  if (address_group_) avahi_s_entry_group_free(address_group_);
  if (server_) avahi_server_free(server_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

Status AvahiDaemon::start() {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) return Error::make(ErrorKind::other, "avahi: cannot create the poll thread");
  api_ = avahi_threaded_poll_get(poll_);
  if (auto st = create_server(); !st) return st;

  addresses_ = local_ipv4_addresses();
  arm(address_timer_, kAddressPollMs, address_timer_cb, this);
  // Without netlink the timer alone follows the addresses, only more slowly.
  netlink_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (netlink_fd_ >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(netlink_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      netlink_watch_ = api_->watch_new(api_, netlink_fd_, AVAHI_WATCH_IN, netlink_cb, this);
    }
  }

  if (avahi_threaded_poll_start(poll_) < 0) return Error::make(ErrorKind::other, "avahi: cannot start the poll thread");
  return Ok{};
}

// Before the poll thread runs.
Status AvahiDaemon::create_server() {
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  // The server's own host name is never published (publish_addresses = 0); a random one
  // keeps copies on one computer from fighting over it.
  avahi_free(config.host_name);
  config.host_name = avahi_strdup(random_host_label().c_str());
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.add_service_cookie = 0;
  config.enable_wide_area = 0;
  config.disallow_other_stacks = 0;  // share port 5353 with other stacks and copies

  int error = 0;
  // Callbacks may already run inside avahi_server_new; server_cb takes the server from
  // its argument.
  server_ = nullptr;
  AvahiServer* s = avahi_server_new(api_, &config, server_cb, this, &error);
  avahi_server_config_free(&config);
  if (!s) return avahi_error("avahi", error);
  server_ = s;
  return Ok{};
}

int AvahiDaemon::start_browser(Browse& b) {
  // Prepare, then start: the callback may fire at once and must find b.browser set.
  b.browser = avahi_s_service_browser_prepare(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, b.type.c_str(),
                                              b.domain.c_str(), static_cast<AvahiLookupFlags>(0), browser_cb, &b);
  if (!b.browser) return avahi_server_errno(server_);
  avahi_s_service_browser_start(b.browser);
  return 0;
}

std::string AvahiDaemon::full_name(const ServiceDescription& s) const {
  std::string type, domain;
  split_service_type(s.service_type, type, domain);
  char buf[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(buf, sizeof buf, s.instance_name.c_str(), type.c_str(), domain.c_str()) < 0) return {};
  return buf;
}

void AvahiDaemon::arm(AvahiTimeout*& t, unsigned ms, AvahiTimeoutCallback cb, void* userdata) {
  timeval tv;
  avahi_elapse_time(&tv, ms, 0);
  if (t) {
    api_->timeout_update(t, &tv);
  } else {
    t = api_->timeout_new(api_, &tv, cb, userdata);
  }
}

void AvahiDaemon::disarm_free(AvahiTimeout*& t) {
  if (t) api_->timeout_free(t);
  t = nullptr;
}

int AvahiDaemon::add_record(AvahiSEntryGroup* g, AvahiIfIndex ifindex, AvahiPublishFlags flags, AvahiRecord* r) {
  if (!r) return AVAHI_ERR_NO_MEMORY;
  const int ret = avahi_server_add(server_, g, ifindex, AVAHI_PROTO_INET, flags, r);
  avahi_record_unref(r);
  return ret;
}

AvahiRecord* ptr_record(const std::string& name, const std::string& target) {
  AvahiRecord* r = avahi_record_new_full(name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, kMdnsRecordTtl);
  if (r) r->data.ptr.name = avahi_strdup(target.c_str());
  return r;
}

AvahiRecord* srv_record(const std::string& name, uint16_t port, const std::string& target) {
  AvahiRecord* r = avahi_record_new_full(name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, kMdnsRecordTtl);
  if (!r) return r;
  r->data.srv.priority = 0;
  r->data.srv.weight = 0;
  r->data.srv.port = port;
  r->data.srv.name = avahi_strdup(target.c_str());
  return r;
}

AvahiRecord* txt_record(const std::string& name, const std::vector<TxtProperty>& txt) {
  AvahiRecord* r = avahi_record_new_full(name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, kMdnsRecordTtl);
  if (!r) return r;
  // Added in order, the list goes on the wire in that order.
  AvahiStringList* l = nullptr;
  for (const auto& p : txt) {
    l = avahi_string_list_add_pair_arbitrary(l, p.key.c_str(), reinterpret_cast<const uint8_t*>(p.value.data()),
                                             p.value.size());
  }
  r->data.txt.string_list = l;
  return r;
}

AvahiRecord* a_record(const std::string& host, uint32_t addr_net) {
  AvahiRecord* r = avahi_record_new_full(host.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, kMdnsRecordTtl);
  if (r) r->data.a.address.address = addr_net;
  return r;
}

// Announces wanted_: the service records (PTR, SRV, TXT and the type's entry in the
// service enumeration) in one group. A new TXT or port of the same instance is updated
// in place, which announces it at once without probing again.
int AvahiDaemon::publish_service() {
  if (!running() || !wanted_) return 0;
  if (!service_group_) {
    service_group_ = avahi_s_entry_group_new(server_, group_cb, this);
    if (!service_group_) return avahi_server_errno(server_);
  }
  const ServiceDescription& w = *wanted_;
  const std::string name = full_name(w);
  const std::string host = without_root_dot(w.host_name);
  std::string type, domain;
  split_service_type(w.service_type, type, domain);
  const std::string type_name = type + "." + domain;

  const bool same_instance = published_ && published_->instance_name == w.instance_name &&
                             published_->host_name == w.host_name && published_->service_type == w.service_type &&
                             !avahi_s_entry_group_is_empty(service_group_);
  int ret = 0;
  if (same_instance) {
    const auto update = static_cast<AvahiPublishFlags>(AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_UPDATE);
    if (published_->port != w.port) ret = add_record(service_group_, AVAHI_IF_UNSPEC, update, srv_record(name, w.port, host));
    if (ret == 0 && !same_txt(published_->txt, w.txt)) {
      ret = add_record(service_group_, AVAHI_IF_UNSPEC, update, txt_record(name, w.txt));
    }
  } else {
    avahi_s_entry_group_reset(service_group_);
    ret = add_record(service_group_, AVAHI_IF_UNSPEC, static_cast<AvahiPublishFlags>(0), ptr_record(type_name, name));
    if (ret == 0) ret = add_record(service_group_, AVAHI_IF_UNSPEC, AVAHI_PUBLISH_UNIQUE, srv_record(name, w.port, host));
    if (ret == 0) ret = add_record(service_group_, AVAHI_IF_UNSPEC, AVAHI_PUBLISH_UNIQUE, txt_record(name, w.txt));
    if (ret == 0) {
      ret = add_record(service_group_, AVAHI_IF_UNSPEC, static_cast<AvahiPublishFlags>(0),
                       ptr_record("_services._dns-sd._udp." + domain, type_name));
    }
    if (ret == 0) ret = avahi_s_entry_group_commit(service_group_);
    if (ret != 0) avahi_s_entry_group_reset(service_group_);
    addresses_dirty_ = true;  // the host name may be new
  }
  if (ret != 0) {
    published_.reset();
    return ret;
  }
  published_ = w;
  return publish_addresses();
}

// Publishes the A records of the registered host: each local address on its own
// interface (given addresses on every interface). No reverse PTR: another stack on the
// same address would claim it too and both would rename forever.
int AvahiDaemon::publish_addresses() {
  if (!running() || !published_ || !addresses_dirty_) return 0;
  if (!address_group_) {
    address_group_ = avahi_s_entry_group_new(server_, group_cb, this);
    if (!address_group_) return avahi_server_errno(server_);
  }
  avahi_s_entry_group_reset(address_group_);
  const std::string host = without_root_dot(published_->host_name);
  const auto flags = static_cast<AvahiPublishFlags>(AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_ALLOW_MULTIPLE);
  int ret = 0;
  bool any = false;
  if (published_->auto_addresses) {
    for (const auto& a : addresses_) {
      if (ret == 0) ret = add_record(address_group_, a.ifindex, flags, a_record(host, a.addr_net));
      any = true;
    }
  } else {
    for (const auto& a : published_->addresses) {
      if (!a.is_v4()) continue;
      if (ret == 0) ret = add_record(address_group_, AVAHI_IF_UNSPEC, flags, a_record(host, htonl(a.to_v4().to_uint())));
      any = true;
    }
  }
  if (ret == 0 && any) ret = avahi_s_entry_group_commit(address_group_);
  if (ret != 0) {
    avahi_s_entry_group_reset(address_group_);
    return ret;
  }
  addresses_dirty_ = false;
  return 0;
}

Status AvahiDaemon::register_service(const ServiceDescription& service) {
  std::string type, domain;
  if (!split_service_type(service.service_type, type, domain)) {
    return Error::make(ErrorKind::invalid_data, "invalid service type: " + service.service_type);
  }
  int ret;
  {
    PollLock lock(poll_);
    wanted_ = service;
    ret = publish_service();
  }
  if (ret != 0) return avahi_error("cannot announce the service", ret);
  std::lock_guard g(registered_mutex_);
  registered_ = service;
  return Ok{};
}

Result<std::shared_ptr<MdnsEventChannel>> AvahiDaemon::browse(std::string_view service_type, asio::any_io_executor ex) {
  auto b = std::make_unique<Browse>();
  b->daemon = this;
  b->full_type = std::string(service_type);
  if (!split_service_type(service_type, b->type, b->domain)) {
    return Error::make(ErrorKind::invalid_data, "invalid service type: " + std::string(service_type));
  }
  b->channel = std::make_shared<MdnsEventChannel>(std::move(ex));
  PollLock lock(poll_);
  auto channel = b->channel;
  channel->push(MdnsOther{"search started"});
  if (int ret = start_browser(*b); ret != 0) return avahi_error("cannot browse", ret);
  browses_.push_back(std::move(b));
  return channel;
}

void AvahiDaemon::server_cb(AvahiServer* s, AvahiServerState state, void* userdata) {
  auto* d = static_cast<AvahiDaemon*>(userdata);
  if (!d->server_) d->server_ = s;
  if (state == AVAHI_SERVER_RUNNING) {
    d->publish_service();
  } else if (state == AVAHI_SERVER_COLLISION) {
    char* n = avahi_alternative_host_name(avahi_server_get_host_name(s));
    avahi_server_set_host_name(s, n);
    avahi_free(n);
  }
}

void AvahiDaemon::netlink_cb(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
  auto* d = static_cast<AvahiDaemon*>(userdata);
  char buf[8192];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  d->arm(d->address_timer_, kAddressSettleMs, address_timer_cb, d);
}

void AvahiDaemon::address_timer_cb(AvahiTimeout*, void* userdata) {
  auto* d = static_cast<AvahiDaemon*>(userdata);
  auto now = local_ipv4_addresses();
  if (now != d->addresses_) {
    d->addresses_ = std::move(now);
    d->addresses_dirty_ = true;
  }
  d->publish_addresses();  // also retries a failed earlier attempt
  d->arm(d->address_timer_, kAddressPollMs, address_timer_cb, d);
}

void AvahiDaemon::browser_cb(AvahiSServiceBrowser*, AvahiIfIndex ifindex, AvahiProtocol, AvahiBrowserEvent event,
                             const char* name, const char*, const char*, AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  b->daemon->on_browse(*b, ifindex, event, name);
}

void AvahiDaemon::on_browse(Browse& b, AvahiIfIndex ifindex, AvahiBrowserEvent event, const char* name) {
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      auto [it, fresh] = b.instances.try_emplace(name);
      Instance& inst = it->second;
      if (fresh) {
        inst.ctx = std::make_unique<InstanceCtx>(InstanceCtx{&b, name});
        b.channel->push(MdnsOther{"service found"});
      }
      if (!inst.ifaces.count(ifindex)) start_resolver(b, name, ifindex);
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = b.instances.find(name);
      if (it == b.instances.end()) break;
      drop_iface(it->second, ifindex);
      arm(it->second.debounce, it->second.ifaces.empty() ? kRemoveDelayMs : kDebounceMs, debounce_cb,
          it->second.ctx.get());
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      b.channel->push(MdnsOther{"search stopped"});
      break;
    default:
      break;
  }
}

void AvahiDaemon::start_resolver(Browse& b, const std::string& name, AvahiIfIndex ifindex) {
  IfaceEntry& e = b.instances[name].ifaces[ifindex];
  if (!e.ctx) e.ctx = std::make_unique<ResolverCtx>(ResolverCtx{&b, name, ifindex});
  if (e.resolver) return;
  e.resolver = avahi_s_service_resolver_prepare(server_, ifindex, AVAHI_PROTO_INET, name.c_str(), b.type.c_str(),
                                                b.domain.c_str(), AVAHI_PROTO_INET,
                                                static_cast<AvahiLookupFlags>(0), resolver_cb, e.ctx.get());
  if (!e.resolver) {
    arm(e.retry, kResolveRetryMs, retry_cb, e.ctx.get());
    return;
  }
  avahi_s_service_resolver_start(e.resolver);
}

void AvahiDaemon::drop_iface(Instance& inst, AvahiIfIndex ifindex) {
  auto it = inst.ifaces.find(ifindex);
  if (it == inst.ifaces.end()) return;
  if (it->second.resolver) avahi_s_service_resolver_free(it->second.resolver);
  disarm_free(it->second.retry);
  inst.ifaces.erase(it);
}

void AvahiDaemon::resolver_cb(AvahiSServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                              const char*, const char*, const char*, const char* host_name, const AvahiAddress* a,
                              uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* ctx = static_cast<ResolverCtx*>(userdata);
  Browse& b = *ctx->browse;
  AvahiDaemon* d = b.daemon;
  Instance& inst = b.instances[ctx->name];
  IfaceEntry& e = inst.ifaces[ctx->ifindex];
  if (event == AVAHI_RESOLVER_FOUND) {
    Resolved res;
    res.host = host_name ? host_name : "";
    if (a && a->proto == AVAHI_PROTO_INET) res.addr_net = a->data.ipv4.address;
    char ifname[IF_NAMESIZE] = {};
    res.loopback_if = if_indextoname(static_cast<unsigned>(ctx->ifindex), ifname) && std::strcmp(ifname, "lo") == 0;
    res.port = port;
    res.txt = txt_from_avahi(txt);
    res.seq = ++d->seq_;
    e.result = std::move(res);
  } else {
    // Gave up (timed out or the records went away). The browser decides whether the
    // instance is gone; while it still lists it, ask again shortly.
    e.result.reset();
    avahi_s_service_resolver_free(r);
    e.resolver = nullptr;
    d->arm(e.retry, kResolveRetryMs, retry_cb, ctx);
  }
  d->arm(inst.debounce, kDebounceMs, debounce_cb, inst.ctx.get());
}

void AvahiDaemon::retry_cb(AvahiTimeout*, void* userdata) {
  auto* ctx = static_cast<ResolverCtx*>(userdata);
  Browse& b = *ctx->browse;
  IfaceEntry& e = b.instances[ctx->name].ifaces[ctx->ifindex];
  AvahiDaemon* d = b.daemon;
  d->disarm_free(e.retry);  // ctx stays valid: the entry owns it
  d->start_resolver(b, ctx->name, ctx->ifindex);
}

void AvahiDaemon::debounce_cb(AvahiTimeout*, void* userdata) {
  auto* ctx = static_cast<InstanceCtx*>(userdata);
  // A fired timeout stays disarmed until it is updated again. Copy the name: report()
  // may erase the instance that owns ctx.
  Browse& b = *ctx->browse;
  const std::string name = ctx->name;
  b.daemon->report(b, name);
}

// Tells the channel what is known of one instance now: "removed" once no interface
// lists it (only if it was reported), otherwise "resolved" when the merged view of all
// interfaces differs from the last report.
void AvahiDaemon::report(Browse& b, const std::string& name) {
  auto it = b.instances.find(name);
  if (it == b.instances.end()) return;
  Instance& inst = it->second;

  if (inst.ifaces.empty()) {
    if (inst.reported) {
      std::string full = full_name(*inst.reported) + ".";
      b.channel->push(MdnsRemoved{b.full_type, std::move(full)});
    }
    disarm_free(inst.debounce);
    b.instances.erase(it);
    return;
  }

  const Resolved* newest = nullptr;
  std::vector<std::pair<bool, asio::ip::address>> addrs;  // (on loopback, address)
  for (const auto& [idx, e] : inst.ifaces) {
    if (!e.result) continue;
    if (!newest || e.result->seq > newest->seq) newest = &*e.result;
    if (e.result->addr_net) {
      asio::ip::address a = asio::ip::address_v4(ntohl(*e.result->addr_net));
      addrs.emplace_back(e.result->loopback_if || a.to_v4().is_loopback(), a);
    }
  }
  if (!newest) return;  // seen, not resolved (yet or any more): wait for the browser
  // Routable addresses first; copies on this computer also answer on the loopback.
  std::stable_sort(addrs.begin(), addrs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

  ServiceDescription d;
  d.service_type = b.full_type;
  d.instance_name = name;
  d.host_name = newest->host.empty() ? std::string() : newest->host + ".";
  d.port = newest->port;
  d.txt = newest->txt;
  for (const auto& [lo, a] : addrs) {
    if (std::find(d.addresses.begin(), d.addresses.end(), a) == d.addresses.end()) d.addresses.push_back(a);
  }
  if (inst.reported && same_report(*inst.reported, d)) return;
  inst.reported = d;
  b.channel->push(MdnsResolved{std::move(d)});
}

}  // namespace

Result<std::shared_ptr<MdnsDaemon>> make_avahi_daemon() {
  // The program keeps no log; avahi would otherwise write its own to standard error.
  avahi_set_log_function([](AvahiLogLevel, const char*) {});
  auto d = std::make_shared<AvahiDaemon>();
  if (auto st = d->start(); !st) return std::move(st).error();
  return std::shared_ptr<MdnsDaemon>(std::move(d));
}

}  // namespace tarno
