/*
 * Tests the control-message framing of write_message and read_message over in-memory streams: a
 * 4-byte big-endian length, then a JSON body. FakeSend collects everything written and counts the
 * calls. FakeRecv returns short reads, which forces the reader to loop, and can report an error
 * once its bytes run out. The Framing fixture drives each coroutine to completion on a runtime.
 * The cases cover the exact bytes written, messages read back to back, the kMaxMessageLen limit,
 * EOF and parse errors with their kinds, stream errors passed through unchanged, and hash_to_hex
 * on known input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol_io/protocol_io.hpp"

namespace tarno {
namespace {

// In-memory streams with the shape of the QUIC streams.
struct FakeSend {
  // Every byte written so far, in order, across all messages.
  std::vector<uint8_t> bytes;
  // Counts write_all calls, so a test can require header and body in one write.
  int writes = 0;
  // Appends the whole span and never fails.
  rt::Task<Status> write_all(std::span<const uint8_t> data) {
    ++writes;
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return Ok{};
  }
};

struct FakeRecv {
  explicit FakeRecv(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
  size_t max_chunk = 7;  // short reads, so reads are repeated
  size_t pos = 0;
  int reads = 0;
  std::optional<Error> fail_after_end;  // error instead of end of stream

  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) {
    ++reads;
    // The error comes only once every byte has been handed out, so data still arrives before the
    // failure.
    if (pos == bytes.size() && fail_after_end) co_return *fail_after_end;
    // Returns at most max_chunk bytes and 0 once all bytes are consumed, which the reader takes as
    // end of stream; with 15 bytes and chunk 7 the reads return 7, 7, 1, 0.
    const size_t n = std::min({buf.size(), max_chunk, bytes.size() - pos});
    if (n > 0) std::memcpy(buf.data(), bytes.data() + pos, n);
    pos += n;
    co_return n;
  }
};

// The length is taken apart from the body, so tests can build frames whose prefix disagrees with
// the body; frame(11, x) starts 00 00 00 0B.
std::vector<uint8_t> frame(uint32_t len, std::string_view body) {
  std::vector<uint8_t> out(4 + body.size());
  // Most significant byte first: i=0 shifts by 24 and i=3 by 0.
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(len >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

class Framing : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    // Blocks until the task has finished and returns its value.
    return runtime_.block_on(std::move(task));
  }
  template <class R>
  Result<R> read(FakeRecv& in) {
    return run(read_message<R>(in));
  }
  rt::Runtime runtime_{1, 1};
};

// 4 length bytes plus the 11-byte body make 15, sent in a single write.
TEST_F(Framing, AcceptingDecisionIsFifteenBytesInOneWrite) {
  FakeSend out;
  ASSERT_TRUE(run(write_message(out, AcceptDecision{true})).ok());
  const std::string expected = std::string("\0\0\0\x0b", 4) + R"({"ok":true})";
  EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), expected);
  EXPECT_EQ(out.writes, 1);
}

TEST_F(Framing, WrittenMessagesReadBack) {
  FakeSend out;
  const Offer offer{"Ada", "pid", {{"a", "d/a", 3}, {"\xC3\xA9", "d/\xC3\xA9", 4}}, 7};
  const FileAck ack{"d/a", false, "digest mismatch"};
  ASSERT_TRUE(run(write_message(out, offer)).ok());
  ASSERT_TRUE(run(write_message(out, ack)).ok());
  FakeRecv in{out.bytes};
  auto got_offer = read<Offer>(in);
  ASSERT_TRUE(got_offer.ok()) << got_offer.error().text;
  EXPECT_EQ(*got_offer, offer);
  auto got_ack = read<FileAck>(in);
  ASSERT_TRUE(got_ack.ok()) << got_ack.error().text;
  EXPECT_EQ(*got_ack, ack);
  // The reader takes exactly 4 + length bytes per message, so the second read starts right at the
  // next frame.
  EXPECT_EQ(in.pos, in.bytes.size());  // nothing read past each frame
}

TEST_F(Framing, LengthLimit) {
  // Exactly 1 MiB: a valid record padded with white space, read and parsed.
  std::string body = R"({"ok":true})";
  // Trailing spaces after the value are accepted, so a body of exactly the limit still parses.
  body.resize(kMaxMessageLen, ' ');
  FakeRecv at_limit{frame(kMaxMessageLen, body)};
  // Larger chunks keep the number of reads for the 1 MiB body small.
  at_limit.max_chunk = 65536;
  auto ok = read<AcceptDecision>(at_limit);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_TRUE(ok->ok);

  // One byte more: refused after the length, without a single body read.
  body += ' ';
  FakeRecv over{frame(kMaxMessageLen + 1, body)};
  // With 4-byte chunks, one read and pos 4 show that the length was refused before any byte of the
  // body was requested.
  over.max_chunk = 4;
  auto refused = read<AcceptDecision>(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(refused.error().text, "control message too large");
  EXPECT_EQ(over.reads, 1);
  EXPECT_EQ(over.pos, 4u);

  // The largest length a 32-bit prefix can hold is refused the same way, even though the body is
  // empty.
  FakeRecv huge{frame(UINT32_MAX, "")};
  EXPECT_EQ(read<AcceptDecision>(huge).error().text, "control message too large");
}

// The writer does not enforce the limit: 20000 entries of more than 80 bytes each exceed 1 MiB,
// and the frame is still written whole.
TEST_F(Framing, OversizedOfferIsWrittenInFullAndRefusedByTheReader) {
  Offer offer{"Ada", "pid", {}, 0};
  offer.files.assign(20000, OfferedFile{std::string(40, 'n'), std::string(40, 'p'), 1});
  FakeSend out;
  ASSERT_TRUE(run(write_message(out, offer)).ok());
  ASSERT_GT(out.bytes.size(), 4 + kMaxMessageLen);
  // The big-endian prefix equals the body size, so only the reader's check refuses it.
  EXPECT_EQ(out.bytes.size() - 4, uint32_t(out.bytes[0]) << 24 | uint32_t(out.bytes[1]) << 16 |
                                       uint32_t(out.bytes[2]) << 8 | out.bytes[3]);
  FakeRecv in{out.bytes};
  EXPECT_EQ(read<Offer>(in).error().text, "control message too large");
}

TEST_F(Framing, ReadFailures) {
  struct Case {
    std::vector<uint8_t> bytes;
    ErrorKind kind;
    std::string text;
  };
  // An empty stream, or one cut inside the length or the body, is unexpected_eof. A complete frame
  // with a bad body is invalid_data. Empty text marks the case that must succeed.
  const std::vector<Case> cases = {
      {{}, ErrorKind::unexpected_eof, "early eof"},
      {{0, 0}, ErrorKind::unexpected_eof, "early eof"},
      {frame(11, R"({"ok":tr)"), ErrorKind::unexpected_eof, "early eof"},
      {frame(0, ""), ErrorKind::invalid_data, "EOF while parsing a value at line 1 column 0"},
      {frame(12, "{\"ok\":true}\n"), ErrorKind::other, ""},  // a line feed after the value is fine
      {frame(14, R"({"ok":true} 1 )"), ErrorKind::invalid_data, "trailing characters at line 1 column 13"},
      {frame(12, R"({"ok":true,})"), ErrorKind::invalid_data, "trailing comma at line 1 column 12"},
      {frame(2, "{}"), ErrorKind::invalid_data, "missing field `ok` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    FakeRecv in{c.bytes};
    auto r = read<AcceptDecision>(in);
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST_F(Framing, StreamErrorsPassThroughUnchanged) {
  // The prefix claims 11 bytes but only 5 follow, so the reader hits the stream's error while it
  // is reading the body.
  FakeRecv in{frame(11, R"({"ok")")};
  in.fail_after_end = Error::make(ErrorKind::stream, "stream reset by peer (code 7)");
  auto r = read<AcceptDecision>(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::stream);
  EXPECT_EQ(r.error().text, "stream reset by peer (code 7)");

  struct BrokenSend {
    rt::Task<Status> write_all(std::span<const uint8_t>) {
      co_return Error::make(ErrorKind::connection, "connection lost");
    }
  } broken;
  // A failed write_all reaches the caller with its kind and text unchanged.
  auto w = run(write_message(broken, FileTrailer{"ab"}));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, ErrorKind::connection);
  EXPECT_EQ(w.error().text, "connection lost");
}

// Each expected value is 64 lowercase hex characters, one pair per digest byte; the hasher is
// reinitialized between the empty input and abc.
TEST(HashToHex, KnownDigests) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  EXPECT_EQ(hash_to_hex(h), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, "abc", 3);
  EXPECT_EQ(hash_to_hex(h), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

}  // namespace
}  // namespace tarno
