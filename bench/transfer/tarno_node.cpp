// A headless transfer engine for benchmarks, without window or discovery.
//
//   tarno_node receive DIR        server endpoint and accept loop; accepts every offer into
//                                 DIR; prints "port N" once listening, then one line per
//                                 finished reception; runs until killed
//   tarno_node send ADDR:PORT PATH...
//                                 sends PATHs, prints the events (progress only as a count)
//                                 and the elapsed time; exit code 0 on "transfer-done"

#include <asio/ip/address_v4.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/send_task.hpp"
#include "receive/receive.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// TARNO_NODE_WORKERS=N runs the engine on a runtime of N workers and N pool threads
// instead of the process-wide one (one worker per logical processor).
tarno::rt::Runtime& runtime() {
  static tarno::rt::Runtime* rt = [] {
    const char* n = std::getenv("TARNO_NODE_WORKERS");
    if (!n) return &tarno::rt::Runtime::get();
    const unsigned k = static_cast<unsigned>(std::max(1, std::atoi(n)));
    return new tarno::rt::Runtime(k, k);
  }();
  return *rt;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Prints every event but progress, which is only counted; remembers the last one.
class PrintingShell : public tarno::Shell {
 public:
  std::function<void(std::string_view, const std::string&)> on_emit;

  void emit(std::string_view event, std::string payload) override {
    if (on_emit) on_emit(event, payload);
    if (event == "transfer-progress") {
      progress_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::lock_guard lock(mutex_);
    if (event != "incoming-offer" && event != "transfer-files") {
      std::printf("%.3f %.*s %s (%llu progress events)\n", seconds_since(start_), int(event.size()), event.data(),
                  payload.c_str(), static_cast<unsigned long long>(progress_.load()));
    } else {
      std::printf("%.3f %.*s (%zu bytes of JSON)\n", seconds_since(start_), int(event.size()), event.data(),
                  payload.size());
    }
    std::fflush(stdout);
    last_ = std::string(event);
    changed_.notify_all();
  }
  std::shared_ptr<tarno::Window> get_window(std::string_view) override { return nullptr; }
  void request_exit(int) override {}
  tarno::Status open_folder(const std::string&) override { return tarno::Error{tarno::ErrorKind::other, "none"}; }

  std::string wait_final() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return last_ == "transfer-done" || last_ == "transfer-declined" || last_ == "transfer-error";
    });
    return last_;
  }

 private:
  const Clock::time_point start_ = Clock::now();
  std::atomic<uint64_t> progress_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string last_;
};

int receive(const std::string& dir) {
  auto& rt = runtime();
  auto shell = std::make_shared<PrintingShell>();
  auto state = tarno::new_app_state(tarno::Identity{"00000000-0000-4000-8000-00000000b002", "bench-receiver"});
  state->download_dir.set(dir);
  // Accept every offer at once, as respond_offer would.
  shell->on_emit = [state](std::string_view event, const std::string& payload) {
    if (event != "incoming-offer") return;
    const auto start = payload.find("\"in-");
    const auto end = payload.find('"', start + 1);
    const std::string id = payload.substr(start + 1, end - start - 1);
    state->pending_offers.with([&](auto& offers) {
      auto it = offers.find(id);
      if (it == offers.end()) return;
      auto reply = std::move(it->second);
      offers.erase(it);
      reply.send(true);
    });
  };
  auto endpoint = rt.block_on([&]() -> tarno::rt::Task<tarno::Result<tarno::transport::Endpoint>> {
    co_return tarno::transport::make_server_endpoint(rt);
  }());
  if (!endpoint) {
    std::fprintf(stderr, "server endpoint: %s\n", endpoint.error().text.c_str());
    return 1;
  }
  auto local = endpoint->local_addr();
  if (!local) {
    std::fprintf(stderr, "no local addr: %s\n", local.error().text.c_str());
    return 1;
  }
  std::printf("port %u\n", unsigned(local->port()));
  std::fflush(stdout);
  tarno::ReceiveOptions options;
  options.runtime = &rt;
  rt.spawn(tarno::accept_loop(tarno::ShellHandle(shell), *endpoint, state, options));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int send(const std::string& target, std::vector<std::string> paths) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return 2;
  asio::error_code ec;
  const auto ip = asio::ip::make_address_v4(target.substr(0, colon), ec);
  if (ec) {
    std::fprintf(stderr, "bad address %s\n", target.c_str());
    return 2;
  }
  const asio::ip::udp::endpoint addr(ip, static_cast<uint16_t>(std::stoul(target.substr(colon + 1))));
  auto& rt = runtime();
  auto shell = std::make_shared<PrintingShell>();
  const auto start = Clock::now();
  rt.spawn(tarno::send_task(tarno::ShellHandle(shell), "out-bench", addr, "bench-sender",
                            "00000000-0000-4000-8000-00000000b001", std::move(paths), std::nullopt, rt));
  const std::string last = shell->wait_final();
  std::printf("elapsed %.6f\n", seconds_since(start));
  std::fflush(stdout);
  std::_Exit(last == "transfer-done" ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "receive") return receive(args[1]);
  if (args.size() >= 3 && args[0] == "send") return send(args[1], {args.begin() + 2, args.end()});
  std::fprintf(stderr, "usage: tarno_node receive DIR | tarno_node send ADDR:PORT PATH...\n");
  return 2;
}
