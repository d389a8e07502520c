#include "send/send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "protocol_io/protocol_io.hpp"
#include "runtime/pending_job.hpp"
#include "send/collect.hpp"

namespace tarno {
namespace {

// A file opened for reading; closed when the last job holding it is done.
struct ReadFile {
  int fd = -1;
  ReadFile() = default;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile() {
    if (fd >= 0) ::close(fd);
  }
};

using Buffer = std::vector<uint8_t>;

// A stream stand-in that keeps what is written, so that several frames and bytes can
// leave in one write of the real stream.
struct Gather {
  Buffer bytes;
  rt::Task<Status> write_all(std::span<const uint8_t> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return Ok{};
  }
};

// A file being sent: its descriptor and the digest of what has been read so far. Only
// one job at a time touches it.
struct Source {
  ReadFile file;
  blake3_hasher hasher;
};

// Chunks read by one job of the blocking pool: up to kChunksPerJob reads of at most
// kChunkSize bytes each, one after another into one buffer, each hashed as it comes. A
// chunk is still whatever one read returned; a job only saves the trips to the pool and
// back that one job per chunk cost.
constexpr size_t kChunksPerJob = 16;

struct Batch {
  Buffer bytes;
  std::vector<size_t> chunks;  // the length of each read, in order
  size_t total = 0;
  bool failed = false;  // a read failed after these chunks
  bool ended = false;   // a read returned nothing: the file shrank
};

// Reads at most `left` bytes of the file into `batch`.
void read_batch(Source& src, Batch& batch, uint64_t left) {
  batch.chunks.clear();
  batch.total = 0;
  batch.failed = batch.ended = false;
  while (left > 0 && batch.chunks.size() < kChunksPerJob) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, left));
    uint8_t* at = batch.bytes.data() + batch.total;
    const ssize_t n = ::read(src.file.fd, at, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      batch.failed = true;
      return;
    }
    if (n == 0) {
      batch.ended = true;
      return;
    }
    blake3_hasher_update(&src.hasher, at, static_cast<size_t>(n));
    batch.chunks.push_back(static_cast<size_t>(n));
    batch.total += static_cast<size_t>(n);
    left -= static_cast<uint64_t>(n);
  }
}

std::shared_ptr<Batch> make_batch(uint64_t size) {
  auto b = std::make_shared<Batch>();
  b->bytes.resize(static_cast<size_t>(std::min<uint64_t>(kChunksPerJob * kChunkSize, size)));
  b->chunks.reserve(kChunksPerJob);
  return b;
}

struct Opened {
  std::shared_ptr<Source> src;
  std::shared_ptr<Batch> first;  // read in the same job as the open
};

// A file opened, and its first chunks read and hashed, by one job that may start before
// its turn: the next file is read from disk while the receiver checks the current one.
struct Prefetch {
  rt::PendingJob<Result<Opened>> opening;
};

Prefetch start_reading(rt::Runtime& runtime, asio::any_io_executor ex, const OutgoingFile& file) {
  auto job = [path = file.path, size = file.size, chosen = file.chosen]() -> Result<Opened> {
    auto src = std::make_shared<Source>();
    // Without waiting: a FIFO put in the file's place since collecting would block the
    // open. A link is followed only where the user chose it; what is read must still be
    // a regular file.
    src->file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (chosen ? 0 : O_NOFOLLOW));
    if (src->file.fd < 0) return Error::from_errno();
    struct stat st {};
    if (::fstat(src->file.fd, &st) != 0) return Error::from_errno();
    if (!S_ISREG(st.st_mode)) return Error{ErrorKind::other, "not a regular file"};
    ::posix_fadvise(src->file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    blake3_hasher_init(&src->hasher);
    Opened o{src, make_batch(size)};
    read_batch(*src, *o.first, size);
    return o;
  };
  return Prefetch{rt::start_blocking(runtime, std::move(ex), std::move(job))};
}

// One file on its own stream: FileHeader, the bytes, FileTrailer when all of them were
// read, then the end of the stream. A file that cannot be opened or read is no error of
// the transfer; only failures of the stream are. While one batch of chunks is written
// the next is read.
rt::Task<Status> send_one_file(transport::Connection& conn, const OutgoingFile& file, Prefetch prefetch,
                               const SendCallbacks& callbacks, rt::Runtime& runtime) {
  const uint64_t size = file.size;
  auto& opening = prefetch.opening;
  const auto ex = co_await asio::this_coro::executor;
  auto stream = co_await conn.open_uni();
  auto opened = co_await opening.wait();
  if (!stream) co_return std::move(stream).error();
  auto& out = *stream;

  // The header, the first chunk and, when that is all of the file, the trailer and the
  // stream's end leave in one stream write: a small file costs one packet, not three.
  // (Records are named before they are awaited on: GCC 12 destroys some temporaries of a
  // co_await expression twice.)
  Gather head;
  const FileHeader header{path_file_name(file.path), file.rel_path, size, opened.ok()};
  (void)co_await write_message(head, header);
  // `last`: nothing follows on this stream, so its end goes out with these bytes.
  auto send_head = [&](bool last) -> rt::Task<Status> {
    Status st = Ok{};
    if (last)
      st = co_await out.write_last(head.bytes);
    else
      st = co_await out.write_all(head.bytes);
    head.bytes.clear();
    co_return st;
  };

  if (opened) {
    const std::shared_ptr<Source> src = opened->src;
    std::shared_ptr<Batch> cur = std::move(opened->first);
    std::shared_ptr<Batch> spare;
    uint64_t sent = 0;
    bool trailer_written = false;
    for (;;) {
      const uint64_t after = sent + cur->total;
      const bool last = cur->failed || cur->ended || cur->chunks.empty() || after == size;
      std::optional<rt::PendingJob<Result<std::shared_ptr<Batch>>>> next;
      if (!last) {
        if (!spare) spare = make_batch(size);
        next = rt::start_blocking(runtime, ex,
                                  [src, b = std::move(spare), left = size - after]() -> Result<std::shared_ptr<Batch>> {
                                    read_batch(*src, *b, left);
                                    return b;
                                  });
        spare.reset();
      }
      size_t off = 0;
      for (const size_t n : cur->chunks) {
        const std::span<const uint8_t> bytes(cur->bytes.data() + off, n);
        off += n;
        sent += n;
        Status st = Ok{};
        // The header goes with the first chunk, the trailer and the stream's end with
        // the last.
        if (!head.bytes.empty() || sent == size) {
          head.bytes.insert(head.bytes.end(), bytes.begin(), bytes.end());
          if (sent == size) {
            const FileTrailer trailer{hash_to_hex(src->hasher)};
            (void)co_await write_message(head, trailer);
            trailer_written = true;
          }
          st = co_await send_head(trailer_written);
        } else {
          st = co_await out.write_all(bytes);
        }
        if (!st) co_return st;
        callbacks.emit_outgoing_progress(file.rel_path, sent, size);
      }
      if (!next) {
        // Every byte was read: the digest follows, unless it went out with the first chunk.
        if (sent == size && !trailer_written) {
          const FileTrailer trailer{hash_to_hex(src->hasher)};
          (void)co_await write_message(head, trailer);
        }
        break;
      }
      auto read = co_await next->wait();
      if (!read) break;  // the job itself failed: the file stays incomplete
      spare = std::move(cur);
      cur = std::move(read).value();
    }
  }
  if (!head.bytes.empty())
    if (auto st = co_await send_head(true); !st) co_return st;
  co_return out.finish();
}

}  // namespace

rt::Task<Result<SendOutcome>> send_files(transport::Connection& conn, std::string display_name,
                                         std::string peer_id, std::vector<std::string> paths,
                                         SendCallbacks callbacks, rt::Runtime& rt) {
  auto collected = co_await collect_files(std::move(paths), rt);
  if (!collected) co_return std::move(collected).error();
  const std::vector<OutgoingFile> files = std::move(collected).value();

  Offer offer{std::move(display_name), std::move(peer_id), {}, 0};
  offer.files.reserve(files.size());
  for (const auto& f : files) {
    offer.files.push_back(make_offered_file(f));
    offer.total_size += f.size;
  }
  // Every receiver refuses a control message above 1 MiB, and would only show this side
  // a broken connection: an offer that large is not made at all.
  if (to_json(offer).size() > kMaxMessageLen) {
    co_return Error{ErrorKind::invalid_data, "too many files for one transfer: the list of " +
                                                 std::to_string(files.size()) +
                                                 " files is larger than the 1 MiB an offer may have; "
                                                 "send the folder in parts"};
  }
  callbacks.emit_transfer_files(offer.files);

  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::move(bi).error();
  auto& control = *bi;
  if (auto st = co_await write_message(control.send, offer); !st) co_return std::move(st).error();
  offer = Offer{};

  auto decision = co_await read_message<AcceptDecision>(control.recv);
  if (!decision) co_return std::move(decision).error();
  if (!decision->ok) {
    (void)control.send.finish();
    co_return SendOutcome::declined;
  }

  const auto ex = co_await asio::this_coro::executor;
  std::optional<Prefetch> next;
  if (!files.empty()) next = start_reading(rt, ex, files.front());
  for (size_t i = 0; i < files.size(); ++i) {
    Prefetch current = std::move(*next);
    next.reset();
    if (auto st = co_await send_one_file(conn, files[i], std::move(current), callbacks, rt); !st)
      co_return std::move(st).error();
    if (i + 1 < files.size()) next = start_reading(rt, ex, files[i + 1]);
    // The receiver's verdict paces us and is told to the page; a file it did not store
    // does not end the transfer.
    auto ack = co_await read_message<FileAck>(control.recv);
    if (!ack) co_return std::move(ack).error();
    if (!ack->ok) {
      const std::string_view reason =
          ack->error && !ack->error->empty() ? std::string_view(*ack->error) : std::string_view("failed on the receiver");
      callbacks.emit_file_failed(files[i].rel_path, reason);
    }
  }
  (void)control.send.finish();
  co_return SendOutcome::accepted;
}

}  // namespace tarno
