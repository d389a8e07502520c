// A copy of Tarno's discovery without any window: it announces itself with avahi-core,
// browses, and prints each event it would send to the page, one line each:
//   <unix time in ms> <event> <payload>
// It starts with "ready <peer id>". Commands on standard input:
//   rename <name>   announce a new display name (as the rename command does)
//   peers           print "peers <id> <name> <addr> <cert>" lines, then "end"
//   list_peers      print "reply <json>", the page's answer to its list_peers command
//   quit            end at once, withdrawing nothing (as the program does)
//   stop            shut the daemon down (its destructor), print "stopped", go on
// Usage: discovery_node [--id ID] [--name NAME] [--port PORT] [--cert HEX]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/commands.hpp"
#include "common/uuid.hpp"
#include "discovery/discovery.hpp"
#include "mdns/avahi_daemon.hpp"

namespace {

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard g(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintingShell : public tarno::Shell {
 public:
  void emit(std::string_view event, std::string payload) override {
    print_line(std::to_string(now_ms()) + " " + std::string(event) + " " + payload);
  }
  std::shared_ptr<tarno::Window> get_window(std::string_view) override { return nullptr; }
  void request_exit(int code) override { std::_Exit(code); }
  tarno::Status open_folder(const std::string&) override { return tarno::Ok{}; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string id = tarno::new_uuid_v4(), name = "node", cert(64, '0');
  uint16_t port = 40000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--id") {
      id = v;
    } else if (k == "--name") {
      name = v;
    } else if (k == "--port") {
      port = static_cast<uint16_t>(std::stoul(v));
    } else if (k == "--cert") {
      cert = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }

  auto state = tarno::new_app_state(tarno::Identity{id, name});
  tarno::ShellHandle shell(std::make_shared<PrintingShell>());
  auto st = tarno::start_discovery(shell, state, port, cert, tarno::make_avahi_daemon);
  if (!st) {
    std::fprintf(stderr, "failed to start discovery: %s\n", st.error().text.c_str());
    return 1;
  }
  print_line("ready " + id);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("rename ", 0) == 0) {
      const std::string new_name = line.substr(7);
      state->identity.with([&](tarno::Identity& me) { me.display_name = new_name; });
      auto daemon = state->daemon_handle();
      if (!daemon) {
        print_line("rename failed: no daemon");
        continue;
      }
      auto r = tarno::register_service(*daemon, id, new_name, port, tarno::announced_cert_sha256(*daemon));
      print_line(r ? "renamed" : "rename failed: " + r.error().text);
    } else if (line == "peers") {
      auto peers = state->peers.get();
      for (const auto& [k, p] : peers) {
        print_line("peers " + p.peer_id + " " + p.display_name + " " + p.addr + " " + p.cert_sha256);
      }
      print_line("end");
    } else if (line == "list_peers") {
      tarno::CommandCall call{"list_peers", "{}", shell, [](tarno::Result<std::string> r) {
                                print_line(r ? "reply " + *r : "reply-error " + r.error().text);
                              }};
      tarno::dispatch_command(std::move(call), state);
    } else if (line == "stop") {
      state->set_daemon(nullptr);  // the last reference: the daemon's thread ends here
      print_line("stopped");
    } else if (line == "quit") {
      std::_Exit(0);
    }
  }
  for (;;) pause();
}
