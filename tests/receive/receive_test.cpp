// The receiving side against a sender that misbehaves on purpose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer_harness.hpp"

namespace tarno::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<Event> progress_of(RecordingShell& shell, const std::string& rel_path) {
  std::vector<Event> out;
  for (auto& e : shell.named("transfer-progress"))
    if (nlohmann::json::parse(e.payload).at("file_name") == rel_path) out.push_back(e);
  return out;
}

uint64_t last_bytes(const std::vector<Event>& progress) {
  return progress.empty() ? 0 : nlohmann::json::parse(progress.back().payload).at("bytes").get<uint64_t>();
}

struct FileCase {
  const char* what;
  OfferedFile offered;
  HandSender::FilePlan plan;
  std::optional<std::string> error;  // nullopt: stored
};

TEST(Receive, JudgesEveryFileByItsOwnStreamAndGoesOn) {
  TempDir dir;
  ReceiverEngine receiver(dir.path(), {}, /*loop=*/false);
  // Larger than one disk job's batch, so that files end in the middle of the second.
  const std::string data = pattern_bytes(1'200'000);
  const std::string digest = blake3_hex(data);
  auto upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto plan = [&](const char* rel, std::string bytes, uint64_t size, std::optional<std::string> trailer, bool ok = true) {
    return HandSender::FilePlan{FileHeader{"x", rel, size, ok}, std::move(bytes), std::move(trailer)};
  };
  auto offered = [](const char* rel, uint64_t size) { return OfferedFile{"x", rel, size}; };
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

  Offer offer{"Mallory", "00000000-0000-4000-8000-000000000003", {}, 0};
  std::vector<HandSender::FilePlan> plans;
  for (auto& c : cases) {
    offer.files.push_back(c.offered);
    plans.push_back(c.plan);
  }
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  auto acks = sender.transfer(offer, plans);
  ASSERT_TRUE(acks) << acks.error().text;
  ASSERT_EQ(acks->size(), cases.size());
  std::vector<std::pair<std::string, std::string>> failed;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& ack = (*acks)[i];
    EXPECT_EQ(ack.name, cases[i].plan.header.rel_path);
    EXPECT_EQ(ack.ok, !cases[i].error);
    EXPECT_EQ(ack.error, cases[i].error);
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
  sender.drop();
  auto outcome = reception.get();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, ReceiveOutcome::accepted);

  EXPECT_THAT(files_below(dir.path()), ElementsAre("after.txt", "d/good.bin", "empty"));
  EXPECT_EQ(read_file(dir / "d/good.bin"), data);
  EXPECT_EQ(read_file(dir / "after.txt"), "after");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil.txt"));
  // Progress comes for bytes that were read, never for refused or unreadable files.
  EXPECT_EQ(last_bytes(progress_of(*receiver.shell, "d/good.bin")), data.size());
  EXPECT_EQ(last_bytes(progress_of(*receiver.shell, "short.bin")), 50'000u);
  EXPECT_EQ(last_bytes(progress_of(*receiver.shell, "short2.bin")), 1'100'000u);
  EXPECT_THAT(progress_of(*receiver.shell, "empty"), IsEmpty());
  EXPECT_THAT(progress_of(*receiver.shell, "unread.bin"), IsEmpty());
  EXPECT_THAT(progress_of(*receiver.shell, "../../evil.txt"), IsEmpty());
}

TEST(Receive, ExistingFilesAreNeverOverwritten) {
  TempDir dir;
  write_file(dir / "a.txt", "mine");
  ReceiverEngine receiver(dir.path(), {}, false);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  auto acks = sender.transfer({HandSender::good("a.txt", "theirs"), HandSender::good("a.txt", "again")});
  ASSERT_TRUE(acks) << acks.error().text;
  sender.drop();
  ASSERT_TRUE(reception.get().value());
  EXPECT_EQ(read_file(dir / "a.txt"), "mine");
  EXPECT_EQ(read_file(dir / "a (1).txt"), "theirs");
  EXPECT_EQ(read_file(dir / "a (2).txt"), "again");
}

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
  for (auto& ack : *acks) EXPECT_EQ(ack.error, "couldn't create file on this device");
  EXPECT_EQ(last_bytes(progress_of(*receiver.shell, "x/y.bin")), data.size());
  sender.drop();
  auto outcome = reception.get();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, ReceiveOutcome::accepted);
  EXPECT_THAT(files_below(dir.path()), ElementsAre("blocker"));
  EXPECT_EQ(read_file(dir / "blocker"), "a file where a folder should be");
}

TEST(Receive, LostConnectionMidFileKeepsOnlyAcknowledgedFiles) {
  TempDir dir;
  ReceiverEngine receiver(dir.path(), {}, false);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  const std::string data = pattern_bytes(300'000);
  auto first = HandSender::good("first.bin", data);
  auto second = HandSender::good("second.bin", data);
  ASSERT_TRUE(sender.offer(Offer{"Mallory", "p", {{"first.bin", "first.bin", data.size()},
                                                  {"second.bin", "second.bin", data.size()}}, 2 * data.size()}));
  ASSERT_TRUE(sender.decision().value().ok);
  ASSERT_TRUE(sender.send_file(first));
  ASSERT_TRUE(sender.ack().value().ok);
  ASSERT_TRUE(sender.send_partial(second, 100'000));
  // Let some of the second file land on disk before the connection goes.
  ASSERT_TRUE(receiver.shell->wait_until([&](const std::vector<Event>& events) {
    for (auto& e : events)
      if (e.name == "transfer-progress" && e.payload.find("second.bin") != std::string::npos) return true;
    return false;
  }));
  sender.drop();

  auto outcome = reception.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);  // the FileAck of the cut file cannot be written
  EXPECT_THAT(files_below(dir.path()), ElementsAre("first.bin"));
  EXPECT_EQ(read_file(dir / "first.bin"), data);
  // The page's card of the accepted reception ends in a failure, not at "39%".
  const std::string id = payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
  EXPECT_THAT(failed_files(receiver.shell->events(), id),
              ElementsAre(std::pair<std::string, std::string>("second.bin", "transfer interrupted")));
  const auto errors = receiver.shell->named("transfer-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(errors[0].payload).at("id"), id);
  std::printf("reception failed with: %s\n", errors[0].payload.c_str());
  EXPECT_THAT(receiver.shell->named("transfer-done"), IsEmpty());
}

TEST(Receive, OfferIsWithdrawnWhenTheSenderGoesAway) {
  TempDir dir;
  ReceiverEngine receiver(dir.path(), {}, false);
  receiver.answer = ReceiverEngine::Answer::none;
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  ASSERT_TRUE(sender.offer(Offer{"Mallory", "p", {{"a", "a", 1}}, 1}));
  ASSERT_TRUE(receiver.shell->wait_until([](const std::vector<Event>& e) { return !e.empty(); }));
  const std::string id = payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
  EXPECT_EQ(receiver.pending_count(), 1u);

  sender.drop();
  auto outcome = reception.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(receiver.pending_count(), 0u);
  EXPECT_FALSE(receiver.respond(id, true));
  const auto events = receiver.shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "offer-withdrawn");
  EXPECT_EQ(events[1].payload, R"({"transfer_id":")" + id + R"(","reason":"withdrawn"})");
  EXPECT_THAT(files_below(dir.path()), IsEmpty());
}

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

TEST(Receive, OversizeOfferIsRefusedBeforeAnythingIsShown) {
  TempDir dir;
  ReceiverEngine receiver(dir.path(), {}, false);
  auto reception = receiver.serve_one();
  HandSender sender;
  ASSERT_TRUE(sender.connect(receiver.addr));
  const uint32_t len = kMaxMessageLen + 1;
  std::string frame = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
  frame += std::string(4096, ' ');
  ASSERT_TRUE(sender.offer_raw(frame));
  auto outcome = reception.get();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text, "control message too large");
  EXPECT_THAT(receiver.shell->events(), IsEmpty());
  EXPECT_EQ(receiver.pending_count(), 0u);
  // The receiver ended its direction of the control stream rather than resetting it.
  auto decision = sender.decision();
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().text, "early eof");
}

}  // namespace
}  // namespace tarno::test
