// This device's announcement: the service records in one entry group, and the host's
// address records in another, kept up to date as this computer's addresses change.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/rr.h>

#include <algorithm>
#include <cstring>

#include "mdns/avahi_daemon.hpp"
#include "mdns/daemon.hpp"

namespace tarno::avahi {

namespace {

// Address changes are announced by the kernel over netlink; a change is looked at this
// long after its first message (they come in bursts), and every kAddressPollMs anyway in
// case a message was lost.
constexpr unsigned kAddressSettleMs = 100;
constexpr unsigned kAddressPollMs = 10000;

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

// An A or AAAA record of `host`.
AvahiRecord* address_record(const std::string& host, const asio::ip::address& a) {
  AvahiRecord* r = avahi_record_new_full(host.c_str(), AVAHI_DNS_CLASS_IN,
                                         a.is_v4() ? AVAHI_DNS_TYPE_A : AVAHI_DNS_TYPE_AAAA, kMdnsRecordTtl);
  if (!r) return r;
  if (a.is_v4()) {
    r->data.a.address.address = htonl(a.to_v4().to_uint());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(r->data.aaaa.address.address, bytes.data(), bytes.size());
  }
  return r;
}

}  // namespace

std::vector<LocalAddress> local_addresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    const bool loopback = i->ifa_flags & IFF_LOOPBACK;
    if (!loopback && !(i->ifa_flags & IFF_MULTICAST)) continue;
    std::string name = i->ifa_name;  // "eth0:1" is an address label of eth0
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    const unsigned idx = if_nametoindex(name.c_str());
    if (idx == 0) continue;
    asio::ip::address addr;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      addr = asio::ip::address_v6(bytes);  // a link-local one is published on its own link only
    }
    out.push_back({static_cast<AvahiIfIndex>(idx), addr, loopback});
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Before the poll thread runs.
void AvahiDaemon::watch_addresses() {
  addresses_ = local_addresses();
  arm(address_timer_, kAddressPollMs, address_timer_cb, this);
  // Without netlink the timer alone follows the addresses, only more slowly.
  netlink_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (netlink_fd_ >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (bind(netlink_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      netlink_watch_ = api_->watch_new(api_, netlink_fd_, AVAHI_WATCH_IN, netlink_cb, this);
    }
  }
}

int AvahiDaemon::add_record(AvahiSEntryGroup* g, AvahiIfIndex ifindex, AvahiPublishFlags flags, AvahiRecord* r) {
  if (!r) return AVAHI_ERR_NO_MEMORY;
  const int ret = avahi_server_add(server_, g, ifindex, AVAHI_PROTO_INET, flags, r);
  avahi_record_unref(r);
  return ret;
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
  const std::string name = full_service_name(w);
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

// Publishes the A and AAAA records of the registered host: each local address on its
// own interface (given addresses on every interface). They go out over IPv4 multicast,
// the only transport the stack uses. No reverse PTR: another stack on the same address
// would claim it too and both would rename forever.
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
      if (ret == 0) ret = add_record(address_group_, a.ifindex, flags, address_record(host, a.addr));
      any = true;
    }
  } else {
    for (const auto& a : published_->addresses) {
      if (ret == 0) ret = add_record(address_group_, AVAHI_IF_UNSPEC, flags, address_record(host, a));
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

void AvahiDaemon::netlink_cb(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
  auto* d = static_cast<AvahiDaemon*>(userdata);
  // A link that went away or came back, or an address removed, holds removals; a new or
  // refreshed address does not (IPv6 router advertisements refresh lifetimes now and
  // then): the address timer holds them when the list of addresses really differs.
  alignas(nlmsghdr) char buf[8192];
  bool changed = false;
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
      if (h->nlmsg_type != RTM_NEWADDR) changed = true;
  }
  if (changed) d->local_change_ = std::chrono::steady_clock::now();
  d->arm(d->address_timer_, kAddressSettleMs, address_timer_cb, d);
}

void AvahiDaemon::address_timer_cb(AvahiTimeout*, void* userdata) {
  auto* d = static_cast<AvahiDaemon*>(userdata);
  auto now = local_addresses();
  if (now != d->addresses_) {
    d->addresses_ = std::move(now);
    d->addresses_dirty_ = true;
    d->local_change_ = std::chrono::steady_clock::now();
  }
  d->publish_addresses();  // also retries a failed earlier attempt
  d->arm(d->address_timer_, kAddressPollMs, address_timer_cb, d);
}

}  // namespace tarno::avahi
