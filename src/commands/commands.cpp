#include "commands/commands.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <charconv>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "commands/send_task.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "discovery/discovery.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"

namespace tarno {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr size_t kMaxNameChars = 40;

// Reads one named argument of a command; a missing key, a null or a value of another
// type is an argument error that names the key and the command.
class Args {
 public:
  Args(std::string_view command, std::string_view text) : command_(command) {
    auto parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) args_ = std::move(parsed);
  }

  Result<std::string> string(const char* key) const {
    const Json* v = find(key);
    if (!v || !v->is_string()) return bad(key, "a string");
    return v->get<std::string>();
  }
  Result<bool> boolean(const char* key) const {
    const Json* v = find(key);
    if (!v || !v->is_boolean()) return bad(key, "a boolean");
    return v->get<bool>();
  }
  Result<std::vector<std::string>> strings(const char* key) const {
    const Json* v = find(key);
    if (!v || !v->is_array()) return bad(key, "an array of strings");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      if (!e.is_string()) return bad(key, "an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

 private:
  const Json* find(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  Error bad(const char* key, const char* expected) const {
    return Error{ErrorKind::invalid_data, "invalid args `" + std::string(key) + "` for command `" + command_ +
                                              "`: expected " + expected};
  }

  std::string command_;
  Json args_;
};

Result<std::string> ok_null() { return std::string("null"); }

Result<std::string> get_identity(AppState& state) {
  return serialize_identity(state.identity.get());
}

Result<std::string> list_peers(AppState& state) {
  std::string out = "[";
  state.peers.with([&](auto& map) {
    for (const auto& [id, peer] : map) {
      if (out.size() > 1) out += ',';
      out += serialize_peer_info(peer);
    }
  });
  out += ']';
  return out;
}

Result<std::string> respond_offer(AppState& state, const Args& args) {
  auto id = args.string("transferId");
  if (!id) return std::move(id).error();
  auto accept = args.boolean("accept");
  if (!accept) return std::move(accept).error();
  state.pending_offers.with([&](auto& map) {
    auto it = map.find(*id);
    if (it == map.end()) return;
    OfferReply reply = std::move(it->second);
    map.erase(it);
    (void)reply.send(*accept);  // the receiving task may have gone: ignored
  });
  return ok_null();
}

// The first `n` code points of valid UTF-8 text.
std::string first_code_points(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) utf8::next(s, i);
  return std::string(s.substr(0, i));
}

// Command bodies that wait (on the disk, the desktop or the mDNS daemon) never run on the
// caller's thread, which is the window's event loop: they run on the runtime's pool for
// blocking work and reply from there. Settings changes run one at a time, in the order of
// the calls, so that "config.json" always ends with the latest one.
using Body = std::function<Result<std::string>()>;

void reply_later(const asio::any_io_executor& where, CommandCall call, Body body) {
  asio::post(where, [call = std::move(call), body = std::move(body)] {
    Result<std::string> result = Error{ErrorKind::other, "background task failed"};
    try {
      result = body();
    } catch (...) {
      // A poisoned lock ends this job only; the page's call still gets its answer.
    }
    call.reply(std::move(result));
  });
}

const asio::any_io_executor& settings_queue() {
  static const asio::any_io_executor queue = asio::make_strand(rt::Runtime::get().blocking_pool().get_executor());
  return queue;
}

asio::any_io_executor blocking_pool() { return rt::Runtime::get().blocking_pool().get_executor(); }

// Checks and cuts the name at once; storing, saving and announcing it wait.
Result<Body> set_display_name(std::shared_ptr<AppState> state, const Args& args) {
  auto raw = args.string("name");
  if (!raw) return std::move(raw).error();
  const std::string_view trimmed = utf8::trim(*raw);
  if (trimmed.empty()) return Error{ErrorKind::invalid_data, "Name can't be empty"};
  return Body([state = std::move(state), name = first_code_points(trimmed, kMaxNameChars)]() -> Result<std::string> {
    state->set_display_name(name);
    if (auto daemon = state->daemon_handle()) {
      const std::string peer_id = state->identity.with([](Identity& id) { return id.peer_id; });
      const uint16_t port = state->port.get();
      // A failed re-announcement is ignored; the new name is stored all the same.
      (void)register_service(*daemon, peer_id, name, port, announced_cert_sha256(*daemon));
    }
    return json::quoted(name);
  });
}

std::string download_dir_text(AppState& state) { return utf8::lossy(state.get_download_dir().native()); }

Result<std::string> get_download_dir(AppState& state) { return json::quoted(download_dir_text(state)); }

// The folder check itself may wait (a network file system), so all of it waits.
Result<Body> set_download_dir(std::shared_ptr<AppState> state, const Args& args) {
  auto path = args.string("path");
  if (!path) return std::move(path).error();
  return Body([state = std::move(state), path = std::move(*path)]() -> Result<std::string> {
    std::error_code ec;
    if (!fs::is_directory(fs::path(path), ec)) return Error{ErrorKind::invalid_data, "Not a folder"};
    state->set_download_dir(fs::path(path));
    return json::quoted(path);
  });
}

Body open_download_dir(AppState& state, ShellHandle shell) {
  return [shell = std::move(shell), dir = download_dir_text(state)]() -> Result<std::string> {
    if (auto opened = shell.open_folder(dir); !opened) return std::move(opened).error();
    return ok_null();
  };
}

rt::Task<void> send_to_peer(CommandCall call, std::shared_ptr<AppState> state) {
  const Args args("send_to_peer", call.args_json);
  auto reply = [&](Result<std::string> r) { call.reply(std::move(r)); };
  auto peer_id = args.string("peerId");
  if (!peer_id) co_return reply(std::move(peer_id).error());
  auto paths = args.strings("paths");
  if (!paths) co_return reply(std::move(paths).error());

  auto peer = state->peer(*peer_id);
  if (!peer) co_return reply(Error{ErrorKind::not_found, "peer not found"});
  auto addr = parse_socket_addr(peer->addr);
  if (!addr) co_return reply(Error{ErrorKind::invalid_data, "bad addr: " + addr.error().text});
  auto [name, own_id] = state->identity.with([](Identity& id) { return std::pair(id.display_name, id.peer_id); });
  std::optional<std::string> pin;
  if (!peer->cert_sha256.empty()) pin = peer->cert_sha256;

  std::string transfer_id = "out-" + new_uuid_v4();
  rt::Runtime::get().spawn(send_task(call.shell, transfer_id, *addr, std::move(name), std::move(own_id),
                                     std::move(*paths), std::move(pin)));
  reply(json::quoted(transfer_id));
}

}  // namespace

Result<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  const Error syntax{ErrorKind::invalid_data, "invalid socket address syntax"};
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return syntax;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return syntax;  // bare IPv6 needs brackets
  }
  uint16_t port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return syntax;
  asio::error_code aec;
  asio::ip::address address;
  if (text.starts_with('[')) {
    address = asio::ip::make_address_v6(std::string(host), aec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), aec);
  }
  if (aec) return syntax;
  return asio::ip::udp::endpoint(address, port_number);
}

bool dispatch_command(CommandCall call, const std::shared_ptr<AppState>& state) {
  const std::string& name = call.name;
  if (name == "send_to_peer") {
    rt::Runtime::get().spawn(send_to_peer(std::move(call), state));
    return true;
  }
  const Args args(name, call.args_json);
  // Either the reply now, or a body that waits and replies from the pool.
  auto later = [&](Result<Body> body, const asio::any_io_executor& where) {
    if (!body) return call.reply(std::move(body).error());
    reply_later(where, std::move(call), std::move(*body));
  };
  if (name == "get_identity") {
    call.reply(get_identity(*state));
  } else if (name == "list_peers") {
    call.reply(list_peers(*state));
  } else if (name == "respond_offer") {
    call.reply(respond_offer(*state, args));
  } else if (name == "set_display_name") {
    later(set_display_name(state, args), settings_queue());
  } else if (name == "get_download_dir") {
    call.reply(get_download_dir(*state));
  } else if (name == "set_download_dir") {
    later(set_download_dir(state, args), settings_queue());
  } else if (name == "open_download_dir") {
    later(open_download_dir(*state, call.shell), blocking_pool());
  } else {
    return false;
  }
  return true;
}

}  // namespace tarno
