#include "receive/receive.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "fileutil/fileutil.hpp"
#include "json/write.hpp"
#include "protocol_io/protocol_io.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/pending_job.hpp"

namespace tarno {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunkSize = 64 * 1024;
// Chunks stored by one job of the blocking pool: fewer trips to the pool and back.
constexpr size_t kChunksPerJob = 16;
constexpr size_t kDrainLimit = 1024;
// The application error code with which a refused file stream is stopped.
constexpr uint64_t kStopCode = 0;

// The file being stored; its descriptor goes with the last chunk's write job.
struct Destination {
  fs::path path;
  fileutil::UniqueFd fd;
};

using Buffer = std::vector<uint8_t>;

Status write_fully(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno();
    }
    if (w == 0) return Error{ErrorKind::write_zero, "write zero"};
    done += static_cast<size_t>(w);
  }
  return Ok{};
}

// Whatever still arrives on the control stream, up to a small limit, until the sender
// ends its direction. The outcome does not matter.
rt::Task<void> drain_and_finish(transport::BiStream& control) {
  auto drained = co_await control.recv.read_to_end(kDrainLimit);
  (void)drained;
  (void)control.send.finish();
}

struct FileContext {
  ShellHandle& shell;
  const std::string& transfer_id;
  const fs::path& download_dir;
  rt::Runtime& rt;
};

// A file of one batch after its job: created or not, and if created, written or not.
struct Stored {
  std::shared_ptr<Destination> dest;  // null: it could not be created
  bool written = false;
};

// The job of a file of one batch: hash its bytes, create the file, write and close it.
template <class Create>
rt::PendingJob<Result<Stored>> store_single(rt::Runtime& rt, asio::any_io_executor ex, const Create& create,
                                            std::shared_ptr<std::array<Buffer, 2>> bufs,
                                            std::shared_ptr<blake3_hasher> hasher, size_t n) {
  return rt::start_blocking(rt, std::move(ex), [create, bufs, hasher, n]() -> Result<Stored> {
    const uint8_t* data = (*bufs)[0].data();
    blake3_hasher_update(hasher.get(), data, n);
    Stored stored;
    auto created = create();
    if (!created) return stored;
    stored.dest = std::make_shared<Destination>(Destination{created->path, std::move(created->fd)});
    stored.written = write_fully(stored.dest->fd.get(), data, n).ok();
    stored.dest->fd = fileutil::UniqueFd();
    return stored;
  });
}

// One file stream. The result is the FileAck to write, or the failure that ends the
// reception (its FileHeader could not be read).
rt::Task<Result<FileAck>> receive_one_file(transport::RecvStream& stream, const OfferedFile& offered,
                                           const FileContext& ctx) {
  auto header_read = co_await read_message<FileHeader>(stream);
  if (!header_read) co_return std::move(header_read).error();
  const FileHeader header = std::move(header_read).value();
  const uint64_t size = header.size;

  auto refuse = [&](const char* text) { return FileAck{header.rel_path, false, std::string(text)}; };
  // The user accepted the offered list; a file that is not on it is neither read nor stored.
  if (header.rel_path != offered.rel_path || header.size != offered.size) {
    stream.stop(kStopCode);
    co_return refuse("doesn't match the accepted offer");
  }
  if (!header.ok) co_return refuse("couldn't be read on the sender");

  const auto ex = co_await asio::this_coro::executor;
  // A file of one batch is created, written and closed by a single job once its bytes
  // are in; a larger one is created while its first chunks are on their way.
  const bool single = size <= kChunksPerJob * kChunkSize;
  auto create = [dir = ctx.download_dir, rel = header.rel_path] { return fileutil::dest_path(dir, rel); };
  std::optional<rt::PendingJob<Result<fileutil::DestFile>>> creating;
  if (!single) creating = rt::start_blocking(ctx.rt, ex, create);
  std::optional<rt::PendingJob<Result<Stored>>> storing;
  std::shared_ptr<Destination> dest;
  bool writing = false;  // a file is open and the disk has taken every chunk so far
  bool disk_failed = false;
  bool interrupted = false;
  auto settle_create = [&]() -> rt::Task<void> {
    if (storing) {
      // The one-chunk job: created (or not), and written (or not).
      auto stored = co_await storing->wait();
      storing.reset();
      if (!stored) co_return;
      dest = stored->dest;
      disk_failed = dest && !stored->written;
      co_return;
    }
    if (!creating) co_return;
    auto created = co_await creating->wait();
    creating.reset();
    if (!created) co_return;
    dest = std::make_shared<Destination>(Destination{created->path, std::move(created->fd)});
    writing = true;
  };

  // The digest of what has arrived. While the file is being stored, each chunk is hashed
  // by its write job (one job at a time, in order), off the task that reads the stream.
  auto hasher = std::make_shared<blake3_hasher>();
  blake3_hasher_init(hasher.get());
  uint64_t received = 0;

  // Two buffers of up to kChunksPerJob chunks: one batch goes to disk while the next is
  // being received. Writes stay in order (one job at a time) and every write is done
  // before the file is judged.
  const size_t buf_len = static_cast<size_t>(std::min<uint64_t>(kChunksPerJob * kChunkSize, size));
  auto bufs = std::make_shared<std::array<Buffer, 2>>();
  (*bufs)[0].resize(buf_len);
  if (size > buf_len) (*bufs)[1].resize(buf_len);
  std::optional<rt::PendingJob<Status>> pending_write;
  auto settle_write = [&]() -> rt::Task<void> {
    if (!pending_write) co_return;
    auto st = co_await pending_write->wait();
    pending_write.reset();
    if (!st && writing) {
      writing = false;
      disk_failed = true;
    }
  };

  int cur = 0;
  while (received < size) {
    // One batch, read straight into its buffer; a progress event for each chunk of
    // kChunkSize bytes as it fills up, and for a last, shorter one.
    uint8_t* const base = (*bufs)[cur].data();
    const size_t room = static_cast<size_t>(std::min<uint64_t>(buf_len, size - received));
    size_t filled = 0;
    size_t announced = 0;
    bool ended = false;
    auto announce = [&](bool all) {
      while (filled - announced >= kChunkSize || (all && announced < filled)) {
        announced += std::min(kChunkSize, filled - announced);
        ctx.shell.emit("transfer-progress", transfer_progress_event(ctx.transfer_id, "incoming", header.rel_path,
                                                                    received + announced, size));
      }
    };
    while (filled < room) {
      auto r = co_await stream.read_some({base + filled, room - filled});
      if (!r || *r == 0) {
        interrupted = !r;
        ended = true;
        break;
      }
      filled += *r;
      announce(filled == room);
    }
    announce(true);
    received += filled;
    if (filled > 0) {
      if (single) {
        storing = store_single(ctx.rt, ex, create, bufs, hasher, filled);
      } else {
        co_await settle_create();
        co_await settle_write();
        // A file that could not be created or written has failed: its bytes are still
        // read to the end, but neither hashed nor stored.
        if (writing) {
          const bool last = received == size;
          pending_write = rt::start_blocking(ctx.rt, ex, [dest, bufs, hasher, cur, filled, last]() -> Status {
            const uint8_t* data = (*bufs)[cur].data();
            blake3_hasher_update(hasher.get(), data, filled);
            auto st = write_fully(dest->fd.get(), data, filled);
            if (last || !st) dest->fd = fileutil::UniqueFd();
            return st;
          });
        }
      }
      cur ^= 1;
    }
    if (ended) break;
  }

  if (single && !storing) storing = store_single(ctx.rt, ex, create, bufs, hasher, 0);

  // The trailer is read while the last chunk is still being written.
  std::optional<FileTrailer> trailer;
  if (received == size && !interrupted) {
    auto t = co_await read_message<FileTrailer>(stream);
    if (t) {
      trailer = std::move(t).value();
      // The end of the stream follows the trailer. Taking it, rather than dropping the
      // stream with its end unread, spares the sender a stop that could fail its finish.
      auto end = co_await stream.read_to_end(0);
      (void)end;
    }
  }
  co_await settle_create();
  co_await settle_write();
  // The descriptor is unbuffered: there is nothing of ours left to flush.
  const bool ok = !interrupted && dest && !disk_failed && received == size && trailer &&
                  trailer->blake3_hex == hash_to_hex(*hasher);

  if (ok) co_return FileAck{header.rel_path, true, std::nullopt};
  if (dest) {
    // Jobs are named before they are awaited: GCC 12 destroys the captures of a lambda
    // temporary inside a co_await expression twice.
    auto remove = [dest]() -> Status {
      dest->fd = fileutil::UniqueFd();
      ::unlink(dest->path.c_str());
      return Ok{};
    };
    auto removed = co_await rt::blocking(ctx.rt, std::move(remove));
    (void)removed;
  }
  if (interrupted) co_return refuse("transfer interrupted");
  if (!dest) co_return refuse("couldn't create file on this device");
  if (disk_failed) co_return refuse("couldn't write to disk");
  co_return refuse("integrity check failed");
}

// Takes the entry out of pending_offers; false when respond_offer took it first.
bool withdraw_offer(AppState& state, const std::string& transfer_id) {
  return state.pending_offers.with([&](auto& offers) { return offers.erase(transfer_id) > 0; });
}

}  // namespace

std::string incoming_transfer_id(uint64_t stable_id) { return "in-" + std::to_string(stable_id); }

rt::Task<Result<bool>> await_decision(ShellHandle shell, std::shared_ptr<AppState> state, std::string transfer_id,
                                      const Offer& offer, transport::Connection& conn, ReceiveOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto [reply, answer] = rt::make_oneshot<bool>(ex);
  // Stored before the event goes out, so an answer never comes before its entry.
  state->pending_offers.with([&](auto& offers) { offers.insert_or_assign(transfer_id, std::move(reply)); });
  shell.emit("incoming-offer", incoming_offer_event(transfer_id, offer));

  asio::steady_timer timer(ex, options.offer_timeout);
  auto first = co_await (answer.recv() || conn.closed() || timer.async_wait(asio::use_awaitable));
  switch (first.index()) {
    case 0:  // answered; a reply dropped unanswered is a decline
      co_return std::get<0>(first).value_or(false);
    case 1:  // the sender went away (or fell silent) before the user answered
      withdraw_offer(*state, transfer_id);
      co_return Error{ErrorKind::connection, std::get<1>(first).text};
    default:
      // Unanswered for too long: declined. If respond_offer took the entry meanwhile,
      // its answer is already on the way and wins.
      if (withdraw_offer(*state, transfer_id)) co_return false;
      co_return (co_await answer.recv()).value_or(false);
  }
}

rt::Task<Result<ReceiveOutcome>> receive_files(transport::Connection& conn, ShellHandle shell,
                                               std::shared_ptr<AppState> state, std::string transfer_id,
                                               fs::path download_dir, ReceiveOptions options) {
  auto accepted_bi = co_await conn.accept_bi();
  if (!accepted_bi) co_return std::move(accepted_bi).error();
  transport::BiStream control = std::move(accepted_bi).value();

  auto offer = co_await read_message<Offer>(control.recv);
  if (!offer) co_return std::move(offer).error();
  const size_t n = offer->files.size();

  auto decision = co_await await_decision(shell, state, transfer_id, *offer, conn, options);
  if (!decision) co_return std::move(decision).error();
  const AcceptDecision answer{*decision};
  if (auto st = co_await write_message(control.send, answer); !st) co_return std::move(st).error();
  if (!*decision) {
    co_await drain_and_finish(control);
    co_return ReceiveOutcome::declined;
  }

  rt::Runtime& rt = options.rt();
  // A folder that cannot be made shows up as each file's failure to be created.
  auto make_folder = [&download_dir]() -> Status {
    std::error_code ec;
    fs::create_directories(download_dir, ec);
    return Ok{};
  };
  auto made = co_await rt::blocking(rt, std::move(make_folder));
  (void)made;

  const FileContext ctx{shell, transfer_id, download_dir, rt};
  for (size_t i = 0; i < n; ++i) {
    auto stream = co_await conn.accept_uni();
    if (!stream) co_return std::move(stream).error();
    auto ack = co_await receive_one_file(*stream, offer->files[i], ctx);
    if (!ack) co_return std::move(ack).error();
    if (auto st = co_await write_message(control.send, *ack); !st) co_return std::move(st).error();
  }
  co_await drain_and_finish(control);
  co_return ReceiveOutcome::accepted;
}

rt::Task<void> connection_task(transport::Incoming incoming, ShellHandle shell, std::shared_ptr<AppState> state,
                               ReceiveOptions options) {
  auto conn = co_await incoming.handshake();
  if (!conn) co_return;
  const std::string transfer_id = incoming_transfer_id(conn->stable_id());
  fs::path download_dir = state->download_dir.get();
  auto outcome = co_await receive_files(*conn, shell, state, transfer_id, std::move(download_dir), options);
  if (outcome && *outcome == ReceiveOutcome::accepted) shell.emit("transfer-done", json::quoted(transfer_id));
}

rt::Task<void> accept_loop(ShellHandle shell, transport::Endpoint endpoint, std::shared_ptr<AppState> state,
                           ReceiveOptions options) {
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) break;
    // Each reception runs on the endpoint's own worker, so that its connection's work
    // never crosses threads. A task that fails hard (a poisoned lock) simply ends.
    asio::co_spawn(asio::make_strand(endpoint.executor()), connection_task(std::move(*incoming), shell, state, options),
                   [](std::exception_ptr) {});
  }
}

}  // namespace tarno
