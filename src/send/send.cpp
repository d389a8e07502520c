#include "send/send.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// One read of at most `want` bytes, hashed on the spot: a chunk is whatever one read
// returns. Hashing here keeps it off the task that feeds the stream.
Result<size_t> read_chunk(Source& src, Buffer& buf, size_t want) {
  for (;;) {
    const ssize_t n = ::read(src.file.fd, buf.data(), want);
    if (n >= 0) {
      blake3_hasher_update(&src.hasher, buf.data(), static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return Error::from_errno();
  }
}

struct Opened {
  std::shared_ptr<Source> src;
  Result<size_t> first = size_t{0};  // the first chunk, read in the same job as the open
};

size_t next_want(uint64_t size, uint64_t sent) {
  return static_cast<size_t>(std::min<uint64_t>(kChunkSize, size - sent));
}

// A file opened, and its first chunk read and hashed, by one job that may start before
// its turn: the next file is read from disk while the receiver checks the current one.
struct Prefetch {
  std::shared_ptr<std::array<Buffer, 2>> bufs;
  rt::PendingJob<Result<Opened>> opening;
};

Prefetch start_reading(rt::Runtime& runtime, asio::any_io_executor ex, const OutgoingFile& file) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, file.size));
  auto bufs = std::make_shared<std::array<Buffer, 2>>();
  (*bufs)[0].resize(want);
  auto job = [path = file.path, bufs, want]() -> Result<Opened> {
    auto src = std::make_shared<Source>();
    src->file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src->file.fd < 0) return Error::from_errno();
    ::posix_fadvise(src->file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    blake3_hasher_init(&src->hasher);
    Opened o;
    o.src = src;
    if (want > 0) o.first = read_chunk(*src, (*bufs)[0], want);
    return o;
  };
  return Prefetch{bufs, rt::start_blocking(runtime, std::move(ex), std::move(job))};
}

// One file on its own stream: FileHeader, the bytes, FileTrailer when all of them were
// read, then the end of the stream. A file that cannot be opened or read is no error of
// the transfer; only failures of the stream are.
rt::Task<Status> send_one_file(transport::Connection& conn, const OutgoingFile& file, Prefetch prefetch,
                               const SendCallbacks& callbacks, rt::Runtime& runtime) {
  const uint64_t size = file.size;
  const size_t buf_len = static_cast<size_t>(std::min<uint64_t>(kChunkSize, size));
  const auto bufs = prefetch.bufs;
  auto& opening = prefetch.opening;
  const auto ex = co_await asio::this_coro::executor;
  auto stream = co_await conn.open_uni();
  auto opened = co_await opening.wait();
  if (!stream) co_return std::move(stream).error();
  auto& out = *stream;

  // The header, the first chunk and, when that is all of the file, the trailer leave in
  // one stream write: a small file costs one write, not three.
  // (Records are named before they are awaited on: GCC 12 destroys some temporaries of a
  // co_await expression twice.)
  Gather head;
  const FileHeader header{path_file_name(file.path), file.rel_path, size, opened.ok()};
  (void)co_await write_message(head, header);
  auto send_head = [&]() -> rt::Task<Status> {
    auto st = co_await out.write_all(head.bytes);
    head.bytes.clear();
    co_return st;
  };

  if (opened) {
    if (size > kChunkSize) (*bufs)[1].resize(buf_len);
    const std::shared_ptr<Source> src = opened->src;
    uint64_t sent = 0;
    bool read_failed = false;
    bool trailer_written = false;
    Result<size_t> chunk = std::move(opened->first);
    int cur = 0;
    while (sent < size) {
      if (!chunk) {
        read_failed = true;
        break;
      }
      const size_t n = *chunk;
      if (n == 0) break;  // the file shrank after collecting
      const uint64_t after = sent + n;
      std::optional<rt::PendingJob<Result<size_t>>> next;
      if (after < size) {
        next = rt::start_blocking(
            runtime, ex, [src, bufs, i = cur ^ 1, want = next_want(size, after)] {
              return read_chunk(*src, (*bufs)[i], want);
            });
      }
      const Buffer& buf = (*bufs)[cur];
      const std::span<const uint8_t> bytes(buf.data(), n);
      sent = after;
      Status st = Ok{};
      if (!head.bytes.empty()) {
        head.bytes.insert(head.bytes.end(), bytes.begin(), bytes.end());
        if (sent == size) {
          const FileTrailer trailer{hash_to_hex(src->hasher)};
          (void)co_await write_message(head, trailer);
          trailer_written = true;
        }
        st = co_await send_head();
      } else {
        st = co_await out.write_all(bytes);
      }
      if (!st) co_return st;
      callbacks.emit_outgoing_progress(file.rel_path, sent, size);
      if (!next) break;
      chunk = co_await next->wait();
      cur ^= 1;
    }
    if (!read_failed && sent == size && !trailer_written) {
      const FileTrailer trailer{hash_to_hex(src->hasher)};
      (void)co_await write_message(head, trailer);
    }
  }
  if (!head.bytes.empty())
    if (auto st = co_await send_head(); !st) co_return st;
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
    // What the receiver says about the file changes nothing here; it only paces us.
    auto ack = co_await read_message<FileAck>(control.recv);
    if (!ack) co_return std::move(ack).error();
  }
  (void)control.send.finish();
  co_return SendOutcome::accepted;
}

}  // namespace tarno
