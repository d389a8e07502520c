// Browsing one service type: a resolver per instance and interface, whose results are
// merged into one report per instance and handed to the browse's channel.

#include <arpa/inet.h>
#include <net/if.h>

#include <avahi-common/strlst.h>

#include <algorithm>
#include <cstring>

#include "mdns/daemon.hpp"

namespace tarno::avahi {

namespace {

// Results come per interface and one record at a time; wait this long after the last
// change of an instance before reporting it, so that one report carries all of it.
constexpr unsigned kDebounceMs = 60;
// An instance that no interface lists any more is reported removed only after this
// long: an interface that loses its address and gets a new one drops the cache of
// everything seen on it, which would otherwise show as a flap on the page.
constexpr unsigned kRemoveDelayMs = 1500;
// And not before this long after an address or link of this computer changed: finding
// everything again on an interface that came back takes a few seconds on a busy
// computer, longer than a peer's goodbye needs.
constexpr auto kLocalChangeHold = std::chrono::milliseconds(10000);
// A resolver that gave up while the browser still lists the instance tries again.
constexpr unsigned kResolveRetryMs = 1000;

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

}  // namespace

std::optional<ServiceDescription> merge_interfaces(const Browse& b, const std::string& name, const Instance& inst) {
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
  if (!newest) return std::nullopt;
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
  return d;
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

int AvahiDaemon::start_browser(Browse& b) {
  // Prepare, then start: the callback may fire at once and must find b.browser set.
  b.browser = avahi_s_service_browser_prepare(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, b.type.c_str(),
                                              b.domain.c_str(), static_cast<AvahiLookupFlags>(0), browser_cb, &b);
  if (!b.browser) return avahi_server_errno(server_);
  avahi_s_service_browser_start(b.browser);
  return 0;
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
    const auto held = local_change_ + kLocalChangeHold - std::chrono::steady_clock::now();
    if (inst.reported && held.count() > 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count() + 1;
      arm(inst.debounce, static_cast<unsigned>(ms), debounce_cb, inst.ctx.get());
      return;
    }
    if (inst.reported) {
      std::string full = full_service_name(*inst.reported) + ".";
      b.channel->push(MdnsRemoved{b.full_type, std::move(full), name});
    }
    disarm_free(inst.debounce);
    b.instances.erase(it);
    return;
  }

  auto d = merge_interfaces(b, name, inst);
  if (!d) return;  // seen, not resolved (yet or any more): wait for the browser
  if (inst.reported && same_report(*inst.reported, *d)) return;
  inst.reported = *d;
  b.channel->push(MdnsResolved{std::move(*d)});
}

}  // namespace tarno::avahi
