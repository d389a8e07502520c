// The receiving side against a sender that misbehaves on purpose.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "transfer_harness.hpp"

namespace tarno::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the "transfer-progress" events whose payload's file_name equals `rel_path` exactly, in the
// order they were emitted. A path the sender gave, such as "../../evil.txt", is looked up as
// given.
std::vector<Event> progress_of(RecordingShell& shell, const std::string& rel_path) {
  std::vector<Event> out;
  for (auto& e : shell.named("transfer-progress"))
    if (nlohmann::json::parse(e.payload).at("file_name") == rel_path) out.push_back(e);
  return out;
}

// Takes the "bytes" field of the newest progress event. It returns 0 when there is none, so a file
// with no progress and a file at 0 bytes look alike here; the tests use IsEmpty where that
// difference matters.
uint64_t last_bytes(const std::vector<Event>& progress) {
  return progress.empty() ? 0 : nlohmann::json::parse(progress.back().payload).at("bytes").get<uint64_t>();
}

// One row of the table. `offered` is what the offer lists, `plan` is what the sender then actually
// writes on the file stream, and `error` is what the file's ack must carry. The offer and the plan
// may disagree on purpose.
struct FileCase {
  const char* what;
  OfferedFile offered;
  HandSender::FilePlan plan;
  std::optional<std::string> error;  // nullopt: stored
};

// All thirteen files go in one offer over one connection, in table order, so a refusal must not
// end the reception: the last row checks that files are still stored after a run of failures.
TEST(Receive, JudgesEveryFileByItsOwnStreamAndGoesOn) {
  TempDir dir;
  // With no accept loop, serve_one below runs the single reception, and its result can be checked.
  ReceiverEngine receiver(dir.path(), {}, /*loop=*/false);
  // Larger than one disk job's batch, so that files end in the middle of the second.
  const std::string data = pattern_bytes(1'200'000);
  const std::string digest = blake3_hex(data);
  // This is the correct digest in upper case. The table expects it to be refused, so the trailer
  // comparison is case-sensitive.
  auto upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Builds a plan whose header may claim a size other than the bytes sent and whose trailer may be
  // missing. With ok=false, HandSender writes only the header, with no bytes and no trailer.
  auto plan = [&](const char* rel, std::string bytes, uint64_t size, std::optional<std::string> trailer, bool ok = true) {
    return HandSender::FilePlan{FileHeader{"x", rel, size, ok}, std::move(bytes), std::move(trailer)};
  };
  auto offered = [](const char* rel, uint64_t size) { return OfferedFile{"x", rel, size}; };
  // The "junk" row's header claims 10 bytes and then sends 30. The "unread" row offers 2^30 bytes
  // but sends none. The "flood" row's header says 6 against an offered 5, then streams 1'200'000
  // bytes, more than either size allows.
  const std::vector<FileCase> cases = {
      {"stored", offered("d/good.bin", data.size()), HandSender::good("d/good.bin", data), std::nullopt},
      {"empty file", offered("empty", 0), HandSender::good("empty", ""), std::nullopt},
      {"wrong digest", offered("wrong.bin", data.size()),
       plan("wrong.bin", data, data.size(), std::string(64, '0')), "integrity check failed"},
      {"upper-case digest", offered("upper.bin", data.size()), plan("upper.bin", data, data.size(), upper),
       "integrity check failed"},
      {"stream ends early", offered("short.bin", data.size()),
       plan("short.bin", data.substr(0, 50'000), data.size(), std::nullopt), "integrity check failed"},
      {"stream ends in the second batch", offered("short2.bin", data.size()),
       plan("short2.bin", data.substr(0, 1'100'000), data.size(), std::nullopt), "integrity check failed"},
      {"all bytes, no trailer", offered("notrailer.bin", data.size()),
       plan("notrailer.bin", data, data.size(), std::nullopt), "integrity check failed"},
      {"junk after the bytes", offered("junk.bin", 10), plan("junk.bin", data.substr(0, 30), 10, std::nullopt),
       "integrity check failed"},
      {"sender could not read it", offered("unread.bin", 1u << 30), plan("unread.bin", "", 1u << 30, std::nullopt, false),
       "couldn't be read on the sender"},
      {"other path than offered", offered("offered.txt", 5), HandSender::good("../../evil.txt", "evil!"),
       "doesn't match the accepted offer"},
      {"other size than offered", offered("size.txt", 5), HandSender::good("size.txt", "longer than five"),
       "doesn't match the accepted offer"},
      {"other size, then far more bytes than either", offered("flood.txt", 5),
       plan("flood.txt", pattern_bytes(1'200'000, 9), 6, std::nullopt), "doesn't match the accepted offer"},
      {"after the failures", offered("after.txt", 5), HandSender::good("after.txt", "after"), std::nullopt},
  };

  // The offer is built by hand from the `offered` column rather than by transfer(files), so offer
  // entries and stream headers can differ.
  Offer offer{"Mallory", "00000000-0000-4000-8000-000000000003", {}, 0};
  std::vector<HandSender::FilePlan> plans;
  for (auto& c : cases) {
    offer.files.push_back(c.offered);
    plans.push_back(c.plan);
  }
  // The reception is started before connecting, so its accept takes this connection.
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  // Each plan is sent and its ack read in turn. A stream-kind error from a stopped stream is kept
  // in sender.sends instead of ending the transfer, so sends[i] lines up with cases[i].
  auto acks = sender.transfer(offer, plans);
  ASSERT_TRUE(acks) << acks.error().text;
  ASSERT_EQ(acks->size(), cases.size());
  std::vector<std::pair<std::string, std::string>> failed;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& ack = (*acks)[i];
    // The ack names the path from the stream header as sent, even when it is not the offered one.
    EXPECT_EQ(ack.name, cases[i].plan.header.rel_path);
    EXPECT_EQ(ack.ok, !cases[i].error);
    EXPECT_EQ(ack.error, cases[i].error);
    // Collects the expected (path, reason) pairs in table order, to compare with what the page was
    // told.
    if (cases[i].error) failed.emplace_back(cases[i].plan.header.rel_path, *cases[i].error);
    // A file that does not match is read to its end, not stopped, unless it runs on
    // beyond anything the offer or its header allowed.
    if (std::string(cases[i].what).find("far more") == std::string::npos) {
      EXPECT_TRUE(sender.sends.at(i)) << sender.sends.at(i).error().text;
    }
  }
  // The page learns of every file that was not stored, with the same reason.
  const std::string id = payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
  EXPECT_EQ(failed_files(receiver.shell->events(), id), failed);
  // Closing the connection lets the reception finish.
  sender.drop();
  auto outcome = reception.get();
  // The outer check is that the future produced a value; the inner check is that the reception
  // returned no error.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, ReceiveOutcome::accepted);

  // files_below sorts its paths. Only the three stored files exist, with no partial or staging
  // files left by the refused ones.
  EXPECT_THAT(files_below(dir.path()), ElementsAre("after.txt", "d/good.bin", "empty"));
  EXPECT_EQ(read_file(dir / "d/good.bin"), data);
  EXPECT_EQ(read_file(dir / "after.txt"), "after");
  // The upward path in the refused header created nothing outside the download folder.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil.txt"));
  // Progress comes for bytes that were read, never for refused or unreadable files.
  EXPECT_EQ(last_bytes(progress_of(*receiver.shell, "d/good.bin")), data.size());
  // Progress for a cut stream stops at exactly the bytes that arrived: 50'000 here, and 1'100'000
  // below, inside the second disk batch.
  EXPECT_EQ(last_bytes(progress_of(*receiver.shell, "short.bin")), 50'000u);
  EXPECT_EQ(last_bytes(progress_of(*receiver.shell, "short2.bin")), 1'100'000u);
  // A zero-byte file is stored without any progress event.
  EXPECT_THAT(progress_of(*receiver.shell, "empty"), IsEmpty());
  EXPECT_THAT(progress_of(*receiver.shell, "unread.bin"), IsEmpty());
  EXPECT_THAT(progress_of(*receiver.shell, "../../evil.txt"), IsEmpty());
}

// Two incoming "a.txt" files meet an existing one. Each takes the next free numbered name, with "
// (n)" before the extension, and the existing file keeps its content.
TEST(Receive, ExistingFilesAreNeverOverwritten) {
  TempDir dir;
  write_file(dir / "a.txt", "mine");
  ReceiverEngine receiver(dir.path(), {}, false);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  // This form builds the offer from the plans' headers.
  auto acks = sender.transfer({HandSender::good("a.txt", "theirs"), HandSender::good("a.txt", "again")});
  ASSERT_TRUE(acks) << acks.error().text;
  sender.drop();
  // value() throws if the future held no value; only the reception's success is checked here.
  ASSERT_TRUE(reception.get().value());
  EXPECT_EQ(read_file(dir / "a.txt"), "mine");
  EXPECT_EQ(read_file(dir / "a (1).txt"), "theirs");
  EXPECT_EQ(read_file(dir / "a (2).txt"), "again");
}

// The download folder lies under a regular file, so nothing can be created. Each stream is still
// read to its end, as the full-size progress shows, and each file is acked with the same reason.
TEST(Receive, UncreatableDestinationStillReadsTheBytes) {
  TempDir dir;
  write_file(dir / "blocker", "a file where a folder should be");
  ReceiverEngine receiver(dir / "blocker/downloads", {}, false);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  const std::string data = pattern_bytes(200'000);
  auto acks = sender.transfer({HandSender::good("x/y.bin", data), HandSender::good("z.txt", "z")});
  ASSERT_TRUE(acks) << acks.error().text;
  // The error is the same for a nested path and for a top-level one.
  for (auto& ack : *acks) EXPECT_EQ(ack.error, "couldn't create file on this device");
  EXPECT_EQ(last_bytes(progress_of(*receiver.shell, "x/y.bin")), data.size());
  sender.drop();
  auto outcome = reception.get();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, ReceiveOutcome::accepted);
  // Nothing is created beside the blocking file, and its content is unchanged.
  EXPECT_THAT(files_below(dir.path()), ElementsAre("blocker"));
  EXPECT_EQ(read_file(dir / "blocker"), "a file where a folder should be");
}

// The short idle timeout and keep-alive let the receiver notice a silent sender within about two
// seconds.
TEST(Receive, LostConnectionMidFileKeepsOnlyAcknowledgedFiles) {
  TempDir dir;
  transport::EndpointOptions quick;
  quick.settings.idle_timeout = std::chrono::milliseconds(2000);
  quick.settings.keep_alive = std::chrono::milliseconds(500);
  ReceiverEngine receiver(dir.path(), {}, false, quick);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  const std::string data = pattern_bytes(300'000);
  auto first = HandSender::good("first.bin", data);
  auto second = HandSender::good("second.bin", data);
  // The steps are driven one by one here. The total is 2 × 300'000 = 600'000.
  ASSERT_TRUE(sender.offer(Offer{"Mallory", "p", {{"first.bin", "first.bin", data.size()},
                                                  {"second.bin", "second.bin", data.size()}}, 2 * data.size()}));
  ASSERT_TRUE(sender.decision().value().ok);
  ASSERT_TRUE(sender.send_file(first));
  // The first file is acknowledged before the second starts, so it counts as finished.
  ASSERT_TRUE(sender.ack().value().ok);
  // Writes 100'000 of the 300'000 bytes. HandSender keeps the stream open in partial_.
  ASSERT_TRUE(sender.send_partial(second, 100'000));
  // Let some of the second file land on disk before the connection goes.
  ASSERT_TRUE(receiver.shell->wait_until([&](const std::vector<Event>& events) {
    for (auto& e : events)
      if (e.name == "transfer-progress" && e.payload.find("second.bin") != std::string::npos) return true;
    return false;
  }));
  // Abandoning the endpoint sends no close, so only the idle timeout ends the reception.
  sender.vanish();

  auto outcome = reception.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);  // the FileAck of the cut file cannot be written
  // The cut second.bin leaves nothing behind; only the acknowledged file remains.
  EXPECT_THAT(files_below(dir.path()), ElementsAre("first.bin"));
  EXPECT_EQ(read_file(dir / "first.bin"), data);
  // The page's card of the accepted reception ends in a failure, not at "39%".
  const std::string id = payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
  EXPECT_THAT(failed_files(receiver.shell->events(), id),
              ElementsAre(std::pair<std::string, std::string>("second.bin", "transfer interrupted")));
  // Exactly one "transfer-error" is emitted, and it carries this transfer's id under "id".
  const auto errors = receiver.shell->named("transfer-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(errors[0].payload).at("id"), id);
  // This only prints the payload for the log; nothing is asserted on it.
  std::printf("reception failed with: %s\n", errors[0].payload.c_str());
  EXPECT_THAT(receiver.shell->named("transfer-done"), IsEmpty());
}

// With Answer::none, the offer stays in pending_offers until it is withdrawn.
TEST(Receive, OfferIsWithdrawnWhenTheSenderGoesAway) {
  TempDir dir;
  ReceiverEngine receiver(dir.path(), {}, false);
  receiver.answer = ReceiverEngine::Answer::none;
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  ASSERT_TRUE(sender.offer(Offer{"Mallory", "p", {{"a", "a", 1}}, 1}));
  // The first event is the incoming offer; waiting for it ensures the entry is registered.
  ASSERT_TRUE(receiver.shell->wait_until([](const std::vector<Event>& e) { return !e.empty(); }));
  const std::string id = payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
  EXPECT_EQ(receiver.pending_count(), 1u);

  // The connection goes away before any answer is given.
  sender.drop();
  auto outcome = reception.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  // Withdrawal removes the entry, so a later answer finds nothing and respond returns false.
  EXPECT_EQ(receiver.pending_count(), 0u);
  EXPECT_FALSE(receiver.respond(id, true));
  const auto events = receiver.shell->events();
  // Exactly two events: the offer, then its withdrawal. The payload is compared as a string, so
  // key order and spacing must match.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "offer-withdrawn");
  EXPECT_EQ(events[1].payload, R"({"transfer_id":")" + id + R"(","reason":"withdrawn"})");
  EXPECT_THAT(files_below(dir.path()), IsEmpty());
}

// With a 300 ms limit, decision() blocks until expiry and then reads a decline.
TEST(Receive, UnansweredOfferIsDeclinedAfterTheTimeLimit) {
  TempDir dir;
  ReceiveOptions options;
  options.offer_timeout = std::chrono::milliseconds(300);
  ReceiverEngine receiver(dir / "downloads", options, false);
  receiver.answer = ReceiverEngine::Answer::none;
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  ASSERT_TRUE(sender.offer(Offer{"Mallory", "p", {{"a", "a", 1}}, 1}));
  auto decision = sender.decision();
  ASSERT_TRUE(decision) << decision.error().text;
  EXPECT_FALSE(decision->ok);
  const std::string id = payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
  EXPECT_EQ(receiver.pending_count(), 0u);
  EXPECT_FALSE(receiver.respond(id, true));

  // Finishing the control stream lets the reception end with `declined`.
  ASSERT_TRUE(sender.finish());
  auto outcome = reception.get();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, ReceiveOutcome::declined);
  EXPECT_FALSE(fs::exists(dir / "downloads"));
  const auto events = receiver.shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "offer-withdrawn");
  EXPECT_EQ(events[1].payload, R"({"transfer_id":")" + id + R"(","reason":"expired"})");
}

// The length prefix is one above kMaxMessageLen, followed by only 4096 bytes. The receiver refuses
// on the prefix alone, before any offer is shown or registered.
TEST(Receive, OversizeOfferIsRefusedBeforeAnythingIsShown) {
  TempDir dir;
  ReceiverEngine receiver(dir.path(), {}, false);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  const uint32_t len = kMaxMessageLen + 1;
  // Big-endian four-byte prefix. Each char keeps the low 8 bits of its shift, so the most
  // significant byte comes first.
  std::string frame = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
  frame += std::string(4096, ' ');
  ASSERT_TRUE(sender.offer_raw(frame));
  auto outcome = reception.get();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text, "control message too large");
  // No event at all: nothing reaches the page.
  EXPECT_THAT(receiver.shell->events(), IsEmpty());
  EXPECT_EQ(receiver.pending_count(), 0u);
  // The receiver ended its direction of the control stream rather than resetting it.
  auto decision = sender.decision();
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().text, "early eof");
}

// Runs only as the child process of the test below: a receiver that accepts every offer
// into the folder it is given, until it is killed.
TEST(ReceiveKilled, ChildReceiver) {
  // The parent test sets this variable. In an ordinary run it is absent, and this test skips.
  const char* dir = std::getenv("TARNO_TEST_CHILD_RECEIVER");
  if (dir == nullptr) GTEST_SKIP() << "runs as a child process only";
  ReceiveOptions options;
  // "named" selects named staging; any other value keeps the default.
  if (std::string(std::getenv("TARNO_TEST_CHILD_STAGING")) == "named") options.staging = fileutil::Staging::Kind::named;
  // The default loop=true lets the accept loop take connections, and the default answer accepts
  // every offer.
  ReceiverEngine receiver(dir, options);
  // The parent parses this "port N" line. stdout is a pipe here, so without the flush the line
  // could stay buffered and the parent would wait forever.
  std::printf("port %u\n", receiver.addr.port());
  std::fflush(stdout);
  // The process stays alive until the parent's SIGKILL.
  for (;;) ::pause();
}

// The largest file below `dir` that process `pid` holds open, named or not.
off_t largest_open_file(pid_t pid, const fs::path& dir) {
  off_t largest = -1;
  // Each entry is a symlink for one open descriptor of `pid` (Linux /proc).
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(fds, ec)) {
    const auto target = fs::read_symlink(entry.path(), ec);
    struct stat st {};
    // A failed read_symlink skips the entry. The "dir/" prefix test keeps only files under dir.
    // stat follows the descriptor link to the open file itself, so the size is found even for a
    // file with no name.
    if (ec || target.string().rfind(dir.string() + "/", 0) != 0 || ::stat(entry.path().c_str(), &st) != 0) continue;
    largest = std::max(largest, st.st_size);
  }
  return largest;
}

// A receiver killed in the middle of a file leaves nothing under the file's name; what it
// may leave (a hidden temporary, where files cannot be kept without a name) goes with the
// next reception into that folder.
TEST(ReceiveKilled, ReceiverKilledMidFileLeavesNothingUnderTheFinalName) {
  // Both staging kinds are run. Only "named" may leave a hidden temporary behind.
  for (const char* staging : {"unnamed", "named"}) {
    SCOPED_TRACE(staging);
    TempDir dir;
    write_file(dir / "kept.txt", "already here");
    // The child is this same test binary.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The filter runs only the child receiver test.
    std::string filter = "--gtest_filter=ReceiveKilled.ChildReceiver";
    std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    // The child gets the folder and the staging kind, and then the parent's whole environment.
    std::vector<std::string> env_text{"TARNO_TEST_CHILD_RECEIVER=" + dir.path().string(),
                                      std::string("TARNO_TEST_CHILD_STAGING=") + staging};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    // The child's stdout goes to the pipe's write end, and the child closes the read end.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With the parent's write end closed, fgets reaches end of file if the child dies before
    // printing.
    FILE* child_out = ::fdopen(out[0], "r");
    unsigned port = 0;
    char line[512];
    while (port == 0 && std::fgets(line, sizeof line, child_out) != nullptr) std::sscanf(line, "port %u", &port);
    ASSERT_NE(port, 0u) << "the child receiver did not start";

    HandSender sender;
    ASSERT_TRUE(sender.connect(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port))));
    // A 3 MiB file, of which 2 MiB are sent, so the file can never finish.
    const auto plan = HandSender::good("big.bin", pattern_bytes(3 << 20, 8));
    ASSERT_TRUE(sender.offer(Offer{"Mallory", "p", {{"big.bin", "big.bin", plan.bytes.size()}}, plan.bytes.size()}));
    ASSERT_TRUE(sender.decision().value().ok);
    ASSERT_TRUE(sender.send_partial(plan, 2 << 20));
    // Killed once at least a megabyte of the file is on its disk.
    const auto t0 = std::chrono::steady_clock::now();
    // Polls every 10 ms, for up to 60 s, until an open file under dir reaches 1 MiB.
    while (largest_open_file(child, dir.path()) < (1 << 20) && std::chrono::steady_clock::now() - t0 < 60s)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(largest_open_file(child, dir.path()), 1 << 20) << "the child never wrote the file";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::fclose(child_out);
    // The sender is dropped only after the child is gone.
    sender.drop();

    // Everything except the file that was already present.
    std::vector<std::string> left;
    for (auto& name : files_below(dir.path()))
      if (name != "kept.txt") left.push_back(name);
    // Unnamed staging leaves nothing. Named staging leaves exactly one file that starts with
    // ".tarno-" and ends with ".part".
    if (std::string(staging) == "unnamed") {
      EXPECT_THAT(left, IsEmpty());
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind(".tarno-", 0), 0u) << left[0];
      EXPECT_EQ(left[0].substr(left[0].size() - 5), ".part") << left[0];
    }

    ReceiveOptions options;
    if (std::string(staging) == "named") options.staging = fileutil::Staging::Kind::named;
    // A fresh receiver with the same staging kind, into the same folder.
    ReceiverEngine next(dir.path(), options, false);
    auto reception = next.serve_one();
    HandSender again;
    ASSERT_TRUE(again.connect(next.addr));
    auto acks = again.transfer({HandSender::good("big.bin", "whole at last")});
    ASSERT_TRUE(acks) << acks.error().text;
    again.drop();
    ASSERT_TRUE(reception.get().value());
    // The leftover temporary is gone. big.bin takes its plain name, with no numbered suffix, and
    // kept.txt is untouched.
    EXPECT_THAT(files_below(dir.path()), ElementsAre("big.bin", "kept.txt"));
    EXPECT_EQ(read_file(dir / "big.bin"), "whole at last");
    EXPECT_EQ(read_file(dir / "kept.txt"), "already here");
  }
}

// Until the user has accepted, file streams are stopped on arrival: one sent before the
// offer is never taken for the offer's first file.
TEST(Receive, AFileStreamBeforeTheAnswerIsStoppedAndNeverTakenForAFile) {
  // The early stream's ack is never read, and the real file must get the only ack.
  TempDir dir;
  ReceiverEngine receiver(dir.path(), {}, false);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  (void)sender.send_file(HandSender::good("early.bin", pattern_bytes(300'000, 7)));
  const std::string data = pattern_bytes(100'000, 8);
  auto acks = sender.transfer({HandSender::good("real.bin", data)});
  ASSERT_TRUE(acks) << acks.error().text;
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ(acks->at(0).name, "real.bin");
  EXPECT_TRUE(acks->at(0).ok) << acks->at(0).error.value_or("");
  auto outcome = reception.get();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, ReceiveOutcome::accepted);
  // The early bytes were never written under any name.
  EXPECT_THAT(files_below(dir.path()), ElementsAre("real.bin"));
  EXPECT_EQ(read_file(dir / "real.bin"), data);
}

// A connection that has not delivered its offer by the deadline is closed; one whose offer
// waits for the user is not.
TEST(Receive, ASenderThatSaysNothingIsClosedAtTheDeadline) {
  // A connection must deliver its offer within 500 ms.
  TempDir dir;
  transport::EndpointOptions endpoint_options;
  endpoint_options.admission.deadline = std::chrono::milliseconds(500);
  ReceiverEngine receiver(dir.path(), {}, false, endpoint_options);
  receiver.answer = ReceiverEngine::Answer::none;

  // This connection sends nothing, so its reception ends with "not admitted in time" and emits no
  // event.
  auto silent_reception = receiver.serve_one();
  HandSender silent;
  ASSERT_TRUE(silent.connect(receiver.addr));
  auto silent_outcome = silent_reception.get();
  ASSERT_TRUE(silent_outcome);
  ASSERT_FALSE(*silent_outcome);
  EXPECT_EQ(silent_outcome->error().text, "not admitted in time");
  EXPECT_THAT(receiver.shell->events(), IsEmpty());

  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  // An offer with no files. Under Answer::none it waits for respond.
  ASSERT_TRUE(sender.offer(Offer{"Alice", "p", {}, 0}));
  ASSERT_TRUE(receiver.shell->wait_until([](const std::vector<Event>& e) { return !e.empty(); }));
  // The user answers after the deadline has passed for a silent connection.
  HandSender later_silent;
  ASSERT_TRUE(later_silent.connect(receiver.addr));
  auto third = receiver.serve_one();
  auto third_outcome = third.get();
  ASSERT_TRUE(third_outcome && !*third_outcome);
  const std::string id = payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
  // The entry is still pending, so respond succeeds even though the deadline has passed.
  ASSERT_TRUE(receiver.respond(id, true));
  auto decision = sender.decision();
  ASSERT_TRUE(decision) << decision.error().text;
  EXPECT_TRUE(decision->ok);
  // Once the sender finishes the control stream, the accepted reception ends with no files.
  ASSERT_TRUE(sender.finish());
  auto outcome = reception.get();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, ReceiveOutcome::accepted);
}

}  // namespace
}  // namespace tarno::test
