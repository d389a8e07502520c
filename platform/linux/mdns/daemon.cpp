/*
 * Owns the lifetime of the avahi-core objects and holds the helpers that publish.cpp and
 * browse.cpp share. start() creates the threaded poll, the server and the address watch before the
 * poll thread runs, so that setup needs no lock. The destructor stops that thread first and then
 * frees everything without locking. server_cb publishes the registration once the server is
 * running and moves its host name aside on a collision. arm and disarm_free manage every
 * AvahiTimeout the other files use.
 */
#include "mdns/avahi_daemon.hpp"

#include <unistd.h>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/timeval.h>
#include <avahi-core/log.h>

#include <cstdio>
#include <random>

#include "mdns/daemon.hpp"

namespace tarno {

namespace avahi {

namespace {

std::string random_host_label() {
  std::random_device rd;
  char buf[32];
  // One random_device draw, formatted as eight hex digits: a draw of 42 gives "tarno-0000002a".
  std::snprintf(buf, sizeof buf, "tarno-%08x", static_cast<unsigned>(rd()));
  return buf;
}

}  // namespace

Error avahi_error(const std::string& what, int code) {
  return Error::make(ErrorKind::other, what + ": " + avahi_strerror(code));
}

std::string without_root_dot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

// Needs at least two dots and something after the second one: "_a._tcp.example.com" gives type
// "_a._tcp" and domain "example.com", while "_a._tcp." fails.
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

std::string full_service_name(const ServiceDescription& s) {
  std::string type, domain;
  split_service_type(s.service_type, type, domain);
  char buf[AVAHI_DOMAIN_NAME_MAX];
  // avahi escapes the instance label; a name that would overflow AVAHI_DOMAIN_NAME_MAX yields an
  // empty string.
  if (avahi_service_name_join(buf, sizeof buf, s.instance_name.c_str(), type.c_str(), domain.c_str()) < 0) return {};
  return buf;
}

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
    // Each browse's channel is closed once its avahi objects are gone.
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
  // If any step fails, the caller drops the daemon and the destructor frees whatever was already
  // created.
  if (auto st = create_server(); !st) return st;
  watch_addresses();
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
  // server_ is still null here; server_cb fills it from its argument if it fires before this
  // returns.
  AvahiServer* s = avahi_server_new(api_, &config, server_cb, this, &error);
  avahi_server_config_free(&config);
  if (!s) return avahi_error("avahi", error);
  server_ = s;
  return Ok{};
}

// An existing timeout is only rescheduled, so cb and userdata keep the values from its first
// arming.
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
  // Nulling lets the next arm create a new timeout and keeps the destructor from freeing it twice.
  t = nullptr;
}

void AvahiDaemon::server_cb(AvahiServer* s, AvahiServerState state, void* userdata) {
  auto* d = static_cast<AvahiDaemon*>(userdata);
  if (!d->server_) d->server_ = s;
  if (state == AVAHI_SERVER_RUNNING) {
    // A registration made before the server was running is published now; publish_service returns
    // 0 while it is not running.
    d->publish_service();
  } else if (state == AVAHI_SERVER_COLLISION) {
    char* n = avahi_alternative_host_name(avahi_server_get_host_name(s));
    avahi_server_set_host_name(s, n);
    avahi_free(n);
  }
}

}  // namespace avahi

Result<std::shared_ptr<MdnsDaemon>> make_avahi_daemon() {
  // The program keeps no log; avahi would otherwise write its own to standard error.
  avahi_set_log_function([](AvahiLogLevel, const char*) {});
  auto d = std::make_shared<avahi::AvahiDaemon>();
  if (auto st = d->start(); !st) return std::move(st).error();
  return std::shared_ptr<MdnsDaemon>(std::move(d));
}

}  // namespace tarno
