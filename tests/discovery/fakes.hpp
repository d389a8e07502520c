#pragma once
// Test doubles for discovery: a shell that records the events it is given and a daemon
// that records registrations and lets the test push browse events.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/mdns.hpp"
#include "shell/shell.hpp"

namespace tarno::testing_fakes {

struct Emitted {
  std::string event;
  std::string payload;
  bool operator==(const Emitted&) const = default;
};

class RecordingShell : public Shell {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard g(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  void request_exit(int) override {}
  Status open_folder(const std::string&) override { return Ok{}; }

  std::vector<Emitted> events() {
    std::lock_guard g(mutex_);
    return events_;
  }
  // Waits until at least n events arrived (the loop runs on other threads), for up to
  // ten seconds: plenty even on a machine that is busy with something else.
  std::vector<Emitted> wait_for(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto e = events();
      if (e.size() >= n || std::chrono::steady_clock::now() > deadline) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Emitted> events_;
};

class FakeDaemon : public MdnsDaemon {
 public:
  Status register_service(const ServiceDescription& s) override {
    std::lock_guard g(mutex_);
    if (fail_register) return Error{ErrorKind::other, "register refused"};
    registrations.push_back(s);
    return Ok{};
  }
  Result<std::shared_ptr<MdnsEventChannel>> browse(std::string_view type, asio::any_io_executor ex) override {
    std::lock_guard g(mutex_);
    if (fail_browse) return Error{ErrorKind::other, "browse refused"};
    browsed_type = std::string(type);
    channel = std::make_shared<MdnsEventChannel>(std::move(ex));
    return channel;
  }
  std::optional<ServiceDescription> registered() override {
    std::lock_guard g(mutex_);
    if (registrations.empty()) return std::nullopt;
    return registrations.back();
  }

  std::mutex mutex_;
  bool fail_register = false;
  bool fail_browse = false;
  std::vector<ServiceDescription> registrations;
  std::string browsed_type;
  std::shared_ptr<MdnsEventChannel> channel;
};

}  // namespace tarno::testing_fakes
