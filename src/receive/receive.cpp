#include "receive/receive.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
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
// The application error code with which a file stream that runs on too long is stopped.
constexpr uint64_t kStopCode = 0;
// The largest FileTrailer frame a reader takes: its length field and 1 MiB of JSON.
constexpr uint64_t kTrailerFrameLimit = 4 + kMaxMessageLen;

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
rt::Task<void> drain(transport::BiStream& control) {
  auto drained = co_await control.recv.read_to_end(kDrainLimit);
  (void)drained;
}

// Finishes a sending half when the scope ends; a failure to finish does not matter.
struct FinishOnExit {
  transport::SendStream& stream;
  explicit FinishOnExit(transport::SendStream& s) : stream(s) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() { (void)stream.finish(); }
};

struct FileContext {
  ShellHandle& shell;
  const std::string& transfer_id;
  const fs::path& download_dir;
  rt::Runtime& rt;
  std::shared_ptr<fileutil::Staging> staging;
};

// The blocking pool's side of one file being stored: the file while it is pending, and
// the digest of the bytes written to it. Jobs touch it one at a time, in order.
struct DiskFile {
  fs::path download_dir;
  std::string rel_path;
  std::shared_ptr<fileutil::Staging> staging;
  std::optional<fileutil::PendingFile> file;  // created and neither placed nor dropped yet
  bool created = false;
  bool create_failed = false;
  bool write_failed = false;
  bool verified = false;  // complete, with the expected digest
  bool placed = false;
  blake3_hasher hasher;

  DiskFile(fs::path dir, std::string rel, std::shared_ptr<fileutil::Staging> st)
      : download_dir(std::move(dir)), rel_path(std::move(rel)), staging(std::move(st)) {
    blake3_hasher_init(&hasher);
  }

  void create() {
    auto made = fileutil::dest_path(download_dir, rel_path, *staging);
    if (!made) {
      create_failed = true;
      return;
    }
    file.emplace(std::move(made).value());
    created = true;
  }

  // Creates the file if that was not tried yet, then hashes and writes `n` bytes. A file
  // that could not be created or written takes nothing more.
  void write(const uint8_t* data, size_t n) {
    if (!created && !create_failed) create();
    if (!file || write_failed || n == 0) return;
    blake3_hasher_update(&hasher, data, n);
    if (!write_fully(file->fd(), data, n)) write_failed = true;
  }

  // Gives a complete file whose digest is `expected` its name; any other goes. The
  // descriptor is unbuffered: there is nothing of ours left to flush.
  void settle(const std::optional<std::string>& expected) {
    if (!created && !create_failed) create();
    verified = file && !write_failed && expected && *expected == hash_to_hex(hasher);
    if (verified) placed = file->place().ok();
    file.reset();
  }
};

// What became of a file's bytes on this side.
enum class Stored {
  placed,       // complete, verified and under its name
  not_created,  // no file could be made for it, or given its name
  disk_failed,  // a write failed
  unverified,   // no digest to check it against, or another one: removed
};

// The byte path of one file into the download folder. Bytes arrive in batches of up to
// kChunksPerJob chunks into one of two buffers; each batch of a larger file is hashed and
// written by one job of the blocking pool while the next is received into the other
// buffer. One job at a time, in order, so every write is done before the file is judged.
// A file of one batch is created, written, checked and named by a single job.
class FileSink {
 public:
  FileSink(const FileContext& ctx, asio::any_io_executor ex, std::string rel_path, uint64_t size)
      : rt_(ctx.rt),
        ex_(std::move(ex)),
        disk_(std::make_shared<DiskFile>(ctx.download_dir, std::move(rel_path), ctx.staging)),
        batch_(static_cast<size_t>(std::min<uint64_t>(kChunksPerJob * kChunkSize, size))),
        single_(size <= batch_),
        bufs_(std::make_shared<std::array<Buffer, 2>>()) {
    (*bufs_)[0].resize(batch_);
    if (!single_) {
      (*bufs_)[1].resize(batch_);
      // Created while its first bytes are on their way.
      start([](DiskFile& d) { d.create(); });
    }
  }

  // Where the next batch is received; at most this many bytes.
  std::span<uint8_t> buffer() { return {(*bufs_)[cur_].data(), batch_}; }

  // Stores the first `n` bytes of buffer(). Waits only for the previous batch's job,
  // which frees the other buffer. A file of one batch keeps its bytes for finish().
  rt::Task<void> store(size_t n) {
    if (single_) {
      held_ = n;
      co_return;
    }
    co_await settle_job();
    if (!disk_->create_failed && !disk_->write_failed) {
      const int cur = cur_;
      start([bufs = bufs_, cur, n](DiskFile& d) { d.write((*bufs)[cur].data(), n); });
    }
    cur_ ^= 1;
  }

  // Once no more bytes come: the file is named if its digest is `expected` (nothing: it
  // cannot be verified), else removed. Tells what it came to.
  // (By reference, and copied into the job: GCC 12 destroys a coroutine parameter moved
  // into a lambda capture twice.)
  rt::Task<Stored> finish(const std::optional<std::string>& expected) {
    co_await settle_job();
    start([bufs = bufs_, n = held_, expected](DiskFile& d) {
      d.write((*bufs)[0].data(), n);
      d.settle(expected);
    });
    co_await settle_job();
    if (disk_->create_failed) co_return Stored::not_created;
    if (disk_->write_failed) co_return Stored::disk_failed;
    if (disk_->placed) co_return Stored::placed;
    // Verified, and still not named: the folder would not take its name.
    if (disk_->verified) co_return Stored::not_created;
    co_return Stored::unverified;
  }

 private:
  template <class F>
  void start(F work) {
    job_ = rt::start_blocking(rt_, ex_, [disk = disk_, work = std::move(work)]() -> Status {
      work(*disk);
      return Ok{};
    });
  }

  rt::Task<void> settle_job() {
    if (!job_) co_return;
    auto done = co_await job_->wait();
    (void)done;
    job_.reset();
  }

  rt::Runtime& rt_;
  asio::any_io_executor ex_;
  std::shared_ptr<DiskFile> disk_;
  size_t batch_;
  bool single_;
  std::shared_ptr<std::array<Buffer, 2>> bufs_;
  int cur_ = 0;
  size_t held_ = 0;  // bytes of a one-batch file waiting in the first buffer
  std::optional<rt::PendingJob<Status>> job_;
};

// One "transfer-progress" per chunk of kChunkSize bytes, however the stream cuts them.
class ChunkProgress {
 public:
  ChunkProgress(const FileContext& ctx, const std::string& rel_path, uint64_t size)
      : ctx_(ctx), rel_path_(rel_path), size_(size) {}

  // `received` bytes have arrived; `all`: announce a last, shorter chunk too.
  void arrived(uint64_t received, bool all) {
    while (received - announced_ >= kChunkSize || (all && announced_ < received)) {
      announced_ += std::min<uint64_t>(kChunkSize, received - announced_);
      ctx_.shell.emit("transfer-progress",
                      transfer_progress_event(ctx_.transfer_id, "incoming", rel_path_, announced_, size_));
    }
  }

 private:
  const FileContext& ctx_;
  const std::string& rel_path_;
  uint64_t size_;
  uint64_t announced_ = 0;
};

struct Received {
  uint64_t bytes = 0;
  bool interrupted = false;  // reading the stream failed
};

// Reads up to `size` bytes of the file stream into `sink`, batch by batch, announcing
// each chunk as it arrives.
rt::Task<Received> receive_bytes(transport::RecvStream& stream, FileSink& sink, ChunkProgress& progress,
                                 uint64_t size) {
  Received got;
  while (got.bytes < size) {
    const std::span<uint8_t> buf = sink.buffer().first(
        static_cast<size_t>(std::min<uint64_t>(sink.buffer().size(), size - got.bytes)));
    size_t filled = 0;
    bool ended = false;
    while (filled < buf.size()) {
      auto r = co_await stream.read_some(buf.subspan(filled));
      if (!r || *r == 0) {
        got.interrupted = !r;
        ended = true;
        break;
      }
      filled += *r;
      progress.arrived(got.bytes + filled, filled == buf.size());
    }
    progress.arrived(got.bytes + filled, true);
    got.bytes += filled;
    if (filled > 0) co_await sink.store(filled);
    if (ended) break;
  }
  co_return got;
}

// Reads a stream to its end and drops what arrives; one that goes on beyond `limit` bytes
// is stopped there.
rt::Task<void> discard_stream(transport::RecvStream& stream, uint64_t limit) {
  std::vector<uint8_t> scratch(kChunkSize);
  uint64_t seen = 0;
  for (;;) {
    auto r = co_await stream.read_some(scratch);
    if (!r || *r == 0) co_return;
    seen += *r;
    if (seen > limit) {
      stream.stop(kStopCode);
      co_return;
    }
  }
}

// One file stream. The result is the FileAck to write, or the failure that ends the
// reception (its FileHeader could not be read).
rt::Task<Result<FileAck>> receive_one_file(transport::RecvStream& stream, const OfferedFile& offered,
                                           const FileContext& ctx) {
  auto header_read = co_await read_message<FileHeader>(stream);
  if (!header_read) co_return std::move(header_read).error();
  const FileHeader header = std::move(header_read).value();
  auto refuse = [&](const char* text) { return FileAck{header.rel_path, false, std::string(text)}; };

  // The user accepted the offered list; a file that is not on it is not stored. Its
  // stream is still taken to its end, so that a sender that goes by its own header can
  // finish it and carry on with the next file.
  if (header.rel_path != offered.rel_path || header.size != offered.size) {
    const uint64_t largest = std::max(offered.size, header.size);
    const uint64_t limit = largest > UINT64_MAX - kTrailerFrameLimit ? UINT64_MAX : largest + kTrailerFrameLimit;
    co_await discard_stream(stream, limit);
    co_return refuse("doesn't match the accepted offer");
  }
  if (!header.ok) {
    // Nothing follows but the end of the stream. Taking that end, rather than dropping
    // the stream with it unread, spares the sender a stop that could fail its finish.
    co_await discard_stream(stream, 0);
    co_return refuse("couldn't be read on the sender");
  }

  const auto ex = co_await asio::this_coro::executor;
  FileSink sink(ctx, ex, header.rel_path, header.size);
  ChunkProgress progress(ctx, header.rel_path, header.size);
  const Received received = co_await receive_bytes(stream, sink, progress, header.size);

  // For a larger file, the trailer is read while its last batch is still being written.
  std::optional<FileTrailer> trailer;
  if (received.bytes == header.size && !received.interrupted) {
    auto t = co_await read_message<FileTrailer>(stream);
    if (t) {
      trailer = std::move(t).value();
      // The end of the stream follows the trailer. Taking it, rather than dropping the
      // stream with its end unread, spares the sender a stop that could fail its finish.
      auto end = co_await stream.read_to_end(0);
      (void)end;
    }
  }

  std::optional<std::string> expected;
  if (!received.interrupted && received.bytes == header.size && trailer) expected = std::move(trailer->blake3_hex);
  const Stored stored = co_await sink.finish(expected);
  if (stored == Stored::placed) co_return FileAck{header.rel_path, true, std::nullopt};
  if (received.interrupted) co_return refuse("transfer interrupted");
  if (stored == Stored::not_created) co_return refuse("couldn't create file on this device");
  if (stored == Stored::disk_failed) co_return refuse("couldn't write to disk");
  co_return refuse("integrity check failed");
}

// An accepted reception: the AcceptDecision, then each offered file on its own stream,
// acknowledged in turn; a file that is not stored is also told to the page.
rt::Task<Status> receive_accepted(transport::Connection& conn, transport::BiStream& control,
                                  const std::vector<OfferedFile>& offered, const FileContext& ctx) {
  const AcceptDecision yes{true};
  if (auto st = co_await write_message(control.send, yes); !st) co_return st;

  // A folder that cannot be made shows up as each file's failure to be created.
  auto make_folder = [dir = ctx.download_dir]() -> Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return Ok{};
  };
  auto made = co_await rt::blocking(ctx.rt, std::move(make_folder));
  (void)made;

  for (const OfferedFile& file : offered) {
    auto stream = co_await conn.accept_uni();
    if (!stream) co_return std::move(stream).error();
    auto ack = co_await receive_one_file(*stream, file, ctx);
    if (!ack) co_return std::move(ack).error();
    if (!ack->ok)
      ctx.shell.emit("transfer-file-failed", transfer_file_failed_event(ctx.transfer_id, ack->name, *ack->error));
    if (auto st = co_await write_message(control.send, *ack); !st) co_return st;
  }
  co_await drain(control);
  co_return Ok{};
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
      if (withdraw_offer(*state, transfer_id)) {
        shell.emit("offer-withdrawn", offer_withdrawn_event(transfer_id, "withdrawn"));
        co_return Error{ErrorKind::connection, std::get<1>(first).text};
      }
      // respond_offer took the entry meanwhile: its answer stands, and an acceptance
      // then fails on the closed connection like any accepted reception.
      co_return (co_await answer.recv()).value_or(false);
    default:
      // Unanswered for too long: declined. If respond_offer took the entry meanwhile,
      // its answer is already on the way and wins.
      if (withdraw_offer(*state, transfer_id)) {
        shell.emit("offer-withdrawn", offer_withdrawn_event(transfer_id, "expired"));
        co_return false;
      }
      co_return (co_await answer.recv()).value_or(false);
  }
}

rt::Task<Result<ReceiveOutcome>> receive_files(transport::Connection& conn, ShellHandle shell,
                                               std::shared_ptr<AppState> state, std::string transfer_id,
                                               fs::path download_dir, ReceiveOptions options) {
  auto accepted_bi = co_await conn.accept_bi();
  if (!accepted_bi) co_return std::move(accepted_bi).error();
  transport::BiStream control = std::move(accepted_bi).value();
  // However the reception ends, our direction of the control stream is finished, never
  // reset: a sender that still waits for a reply reads its end ("early eof").
  const FinishOnExit finish_control{control.send};
  // A sender opens one bidirectional stream, the control stream: any other is stopped.
  conn.let_in(transport::StreamKind::bidirectional, false);

  auto offer = co_await read_message<Offer>(control.recv);
  if (!offer) co_return std::move(offer).error();
  // The sender has said what it wants: its connection no longer counts against the limits
  // on connections that have not, nor against their deadline.
  conn.admit();

  auto decision = co_await await_decision(shell, state, transfer_id, *offer, conn, options);
  if (!decision) co_return std::move(decision).error();
  if (!*decision) {
    const AcceptDecision no{false};
    if (auto st = co_await write_message(control.send, no); !st) co_return std::move(st).error();
    co_await drain(control);
    co_return ReceiveOutcome::declined;
  }

  // The user accepted: from here on the page shows the reception, so a failure is told.
  const FileContext ctx{shell, transfer_id, download_dir, options.rt(),
                        std::make_shared<fileutil::Staging>(options.staging)};
  // File streams come only after the sender has read the answer; until then any is stopped.
  conn.let_in(transport::StreamKind::unidirectional, true);
  auto received = co_await receive_accepted(conn, control, offer->files, ctx);
  if (!received) {
    shell.emit("transfer-error", transfer_error_event(transfer_id, received.error().text));
    co_return std::move(received).error();
  }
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
