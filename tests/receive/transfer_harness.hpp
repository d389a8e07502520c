#pragma once
// Two transfer engines in one process, talking QUIC over 127.0.0.1: a receiver (server
// endpoint, accept loop, shared state) and either the real sender (send_task) or a
// hand-driven one that can break the protocol on purpose. Each engine has a runtime of
// its own; a shell fake records the events it is given.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "commands/send_task.hpp"
#include "protocol_io/protocol_io.hpp"
#include "receive/receive.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"
#include "transport/options.hpp"
#include "transport/transport.hpp"

namespace tarno::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

struct Event {
  std::string name;
  std::string payload;
};

class RecordingShell : public Shell {
 public:
  // Called for every event before it is recorded, on the emitting thread.
  std::function<void(const Event&)> on_emit;

  void emit(std::string_view name, std::string payload) override {
    Event e{std::string(name), std::move(payload)};
    if (on_emit) on_emit(e);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  void request_exit(int) override {}
  Status open_folder(const std::string&) override { return Error{ErrorKind::other, "no opener"}; }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `pred` holds for the events so far; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  // The first event named one of `names` whose payload is `payload`.
  std::optional<Event> wait_for_any(std::vector<std::string> names, const std::string& payload,
                                    std::chrono::milliseconds timeout = 30s) {
    std::optional<Event> found;
    wait_until(
        [&](const std::vector<Event>& events) {
          for (auto& e : events)
            for (auto& n : names)
              if (e.name == n && e.payload == payload) {
                found = e;
                return true;
              }
          return false;
        },
        timeout);
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Runs a task on `runtime` and waits for its value from the test's thread.
template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task) {
  auto wrap = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
  return *asio::co_spawn(runtime.io(), wrap(std::move(task)), asio::use_future).get();
}

template <class T>
std::future<std::optional<T>> start(rt::Runtime& runtime, rt::Task<T> task) {
  auto wrap = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
  return asio::co_spawn(runtime.io(), wrap(std::move(task)), asio::use_future);
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "tarno-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Deterministic bytes that are not one repeated pattern.
inline std::string pattern_bytes(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline std::string blake3_hex(const std::string& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  return hash_to_hex(h);
}

// Every regular file below `root`, as "/"-separated paths relative to it.
inline std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string payload_transfer_id(const std::string& payload) {
  return nlohmann::json::parse(payload).at("transfer_id").get<std::string>();
}

// The "transfer-file-failed" events of one transfer, as (file_name, error) pairs in order.
inline std::vector<std::pair<std::string, std::string>> failed_files(const std::vector<Event>& events,
                                                                      const std::string& transfer_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : events) {
    if (e.name != "transfer-file-failed") continue;
    auto p = nlohmann::json::parse(e.payload);
    if (p.at("transfer_id") == transfer_id) out.emplace_back(p.at("file_name"), p.at("error"));
  }
  return out;
}

// The server side: endpoint, accept loop and shared state, answering offers by policy.
class ReceiverEngine {
 public:
  enum class Answer { accept, decline, none };

  rt::Runtime rt{2, 2};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state = new_app_state(Identity{"00000000-0000-4000-8000-000000000002", "Bob"});
  std::atomic<Answer> answer{Answer::accept};
  transport::Endpoint endpoint;
  udp::endpoint addr;

  // Starts the endpoint; with `loop` the accept loop takes its connections.
  explicit ReceiverEngine(const fs::path& download_dir, ReceiveOptions options = {}, bool loop = true,
                          transport::EndpointOptions endpoint_options = {}) {
    options.runtime = &rt;
    options_ = options;
    state->download_dir.set(download_dir);
    shell->on_emit = [this](const Event& e) {
      if (e.name != "incoming-offer" || answer == Answer::none) return;
      respond(payload_transfer_id(e.payload), answer == Answer::accept);
    };
    auto ep = run(rt, make_endpoint_on(rt, endpoint_options));
    if (!ep) {
      ADD_FAILURE() << "server endpoint: " << ep.error().text;
      return;
    }
    endpoint = *ep;
    addr = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), endpoint.local_addr()->port());
    if (loop) loop_ = start(rt, run_loop(ShellHandle(shell), endpoint, state, options_));
  }
  // Ends the accept loop and every reception, so that nothing is left suspended when the
  // runtime goes.
  ~ReceiverEngine() {
    endpoint.abandon();
    if (loop_.valid()) loop_.wait_for(10s);
  }

  const ReceiveOptions& options() const { return options_; }

  // What respond_offer does: take the entry out and send the answer through it.
  bool respond(const std::string& transfer_id, bool accept) {
    return state->pending_offers.with([&](auto& offers) {
      auto it = offers.find(transfer_id);
      if (it == offers.end()) return false;
      auto reply = std::move(it->second);
      offers.erase(it);
      return reply.send(accept);
    });
  }
  size_t pending_count() {
    return state->pending_offers.with([](auto& offers) { return offers.size(); });
  }

  // One reception run by hand (without the accept loop), so that its result can be seen.
  std::future<std::optional<Result<ReceiveOutcome>>> serve_one() { return start(rt, serve(endpoint, shell, state, options_)); }

 private:
  static rt::Task<Result<transport::Endpoint>> make_endpoint_on(rt::Runtime& r, transport::EndpointOptions o) {
    co_return transport::make_server_endpoint(r, o);
  }

  static rt::Task<Result<ReceiveOutcome>> serve(transport::Endpoint ep, std::shared_ptr<RecordingShell> shell,
                                                std::shared_ptr<AppState> state, ReceiveOptions options) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return Error{ErrorKind::connection, "endpoint closed"};
    auto conn = co_await incoming->handshake();
    if (!conn) co_return std::move(conn).error();
    co_return co_await receive_files(*conn, ShellHandle(shell), state, incoming_transfer_id(conn->stable_id()),
                                     state->download_dir.get(), options);
  }

  static rt::Task<int> run_loop(ShellHandle shell, transport::Endpoint ep, std::shared_ptr<AppState> state,
                                ReceiveOptions options) {
    co_await accept_loop(std::move(shell), std::move(ep), std::move(state), std::move(options));
    co_return 0;
  }

  ReceiveOptions options_;
  std::future<std::optional<int>> loop_;
};

// The real sending side, through send_task.
class SenderEngine {
 public:
  rt::Runtime rt{2, 2};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

  void send(const std::string& transfer_id, udp::endpoint to, std::vector<std::string> paths) {
    tasks_.push_back(start(rt, run_send(ShellHandle(shell), transfer_id, to, std::move(paths), rt)));
  }
  // Lets every send task end (it releases its connection after its last event).
  ~SenderEngine() {
    for (auto& t : tasks_) t.wait_for(30s);
  }
  // The final event of the transfer: "transfer-done", "transfer-declined" or "transfer-error".
  std::optional<Event> outcome(const std::string& transfer_id, std::chrono::milliseconds timeout = 60s) {
    std::optional<Event> found;
    shell->wait_until(
        [&](const std::vector<Event>& events) {
          for (auto& e : events) {
            const bool bare = (e.name == "transfer-done" || e.name == "transfer-declined") && e.payload == quoted(transfer_id);
            const bool error = e.name == "transfer-error" &&
                               nlohmann::json::parse(e.payload).at("id").get<std::string>() == transfer_id;
            if (bare || error) {
              found = e;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  static rt::Task<int> run_send(ShellHandle shell, std::string id, udp::endpoint to, std::vector<std::string> paths,
                                rt::Runtime& runtime) {
    co_await send_task(std::move(shell), std::move(id), to, "Alice", "00000000-0000-4000-8000-000000000001",
                       std::move(paths), std::nullopt, runtime);
    co_return 0;
  }
  std::vector<std::future<std::optional<int>>> tasks_;
};

// A sender driven step by step, free to break the protocol.
class HandSender {
 public:
  rt::Runtime rt{2, 2};
  // What writing each file's stream came to in transfer(), in order.
  std::vector<Status> sends;

  struct FilePlan {
    FileHeader header;
    std::string bytes;                  // written raw after the header (when header.ok)
    std::optional<std::string> trailer;  // the FileTrailer's blake3_hex, if one is written
  };
  // A well-formed file: header, bytes and their digest.
  static FilePlan good(const std::string& rel_path, const std::string& bytes) {
    return {FileHeader{fs::path(rel_path).filename().string(), rel_path, bytes.size(), true}, bytes, blake3_hex(bytes)};
  }

  Status connect(udp::endpoint to) { return run(rt, do_connect(to)); }
  Status offer(const Offer& offer) { return run(rt, do_offer(offer)); }
  // Opens the control stream and writes `bytes` on it as they are.
  Status offer_raw(std::string bytes) { return run(rt, do_offer_raw(std::move(bytes))); }
  Result<AcceptDecision> decision() { return run(rt, do_decision()); }
  Status send_file(const FilePlan& plan) { return run(rt, do_send_file(plan)); }
  // Opens a file stream, writes the header and the first `n` bytes, and keeps the stream.
  Status send_partial(const FilePlan& plan, size_t n) { return run(rt, do_partial(plan, n)); }
  Result<FileAck> ack() { return run(rt, do_ack()); }
  Status finish() { return control_ ? control_->send.finish() : Status(Ok{}); }
  // Lets go of everything, which closes the connection.
  void drop() {
    run(rt, do_drop());
  }
  // Goes silent at once, as if the process had died: the peer only notices by its idle
  // timeout.
  void vanish() {
    if (endpoint_) endpoint_->abandon();
    drop();
  }

  // Offer `files`, read the answer, send each file and read its ack.
  Result<std::vector<FileAck>> transfer(const std::vector<FilePlan>& files) {
    Offer o{"Mallory", "00000000-0000-4000-8000-000000000003", {}, 0};
    for (auto& f : files) {
      o.files.push_back(OfferedFile{f.header.name, f.header.rel_path, f.header.size});
      o.total_size += f.header.size;
    }
    return transfer(o, files);
  }
  Result<std::vector<FileAck>> transfer(const Offer& o, const std::vector<FilePlan>& files) {
    if (auto st = offer(o); !st) return st.error();
    auto d = decision();
    if (!d) return d.error();
    if (!d->ok) return Error{ErrorKind::other, "declined"};
    std::vector<FileAck> acks;
    for (auto& f : files) {
      // A receiver that refuses a file may stop its stream while it is still being written.
      auto st = send_file(f);
      if (!st && st.error().kind != ErrorKind::stream) return st.error();
      sends.push_back(std::move(st));
      auto a = ack();
      if (!a) return a.error();
      acks.push_back(*a);
    }
    (void)finish();
    return acks;
  }

 private:
  rt::Task<Status> do_connect(udp::endpoint to) {
    auto ep = transport::make_client_endpoint(rt);
    if (!ep) co_return ep.error();
    endpoint_ = *ep;
    std::string name = "parcelry.local";
    auto c = co_await endpoint_->connect(to, std::move(name));
    if (!c) co_return c.error();
    conn_ = *c;
    co_return Ok{};
  }
  rt::Task<Status> do_offer(Offer o) {
    auto bi = co_await conn_->open_bi();
    if (!bi) co_return bi.error();
    control_.emplace(std::move(bi).value());
    co_return co_await write_message(control_->send, o);
  }
  rt::Task<Status> do_offer_raw(std::string bytes) {
    auto bi = co_await conn_->open_bi();
    if (!bi) co_return bi.error();
    control_.emplace(std::move(bi).value());
    co_return co_await control_->send.write_all({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  rt::Task<Result<AcceptDecision>> do_decision() { co_return co_await read_message<AcceptDecision>(control_->recv); }
  rt::Task<Result<FileAck>> do_ack() { co_return co_await read_message<FileAck>(control_->recv); }
  rt::Task<Status> do_send_file(FilePlan plan) {
    auto s = co_await conn_->open_uni();
    if (!s) co_return s.error();
    if (auto st = co_await write_message(*s, plan.header); !st) co_return st;
    if (plan.header.ok) {
      if (auto st = co_await s->write_all({reinterpret_cast<const uint8_t*>(plan.bytes.data()), plan.bytes.size()}); !st)
        co_return st;
      if (plan.trailer) {
        const FileTrailer trailer{*plan.trailer};  // named: GCC 12 destroys such temporaries twice
        if (auto st = co_await write_message(*s, trailer); !st) co_return st;
      }
    }
    co_return s->finish();
  }
  rt::Task<Status> do_partial(FilePlan plan, size_t n) {
    auto s = co_await conn_->open_uni();
    if (!s) co_return s.error();
    if (auto st = co_await write_message(*s, plan.header); !st) co_return st;
    auto st = co_await s->write_all({reinterpret_cast<const uint8_t*>(plan.bytes.data()), n});
    partial_.emplace(std::move(s).value());
    co_return st;
  }
  rt::Task<int> do_drop() {
    partial_.reset();
    control_.reset();
    conn_.reset();
    endpoint_.reset();
    co_return 0;
  }

  std::optional<transport::Endpoint> endpoint_;
  std::optional<transport::Connection> conn_;
  std::optional<transport::BiStream> control_;
  std::optional<transport::SendStream> partial_;
};

}  // namespace tarno::test
