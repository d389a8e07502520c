// Whole transfers between a real sender (send_task) and a real receiver (accept_loop).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "transfer_harness.hpp"

namespace tarno::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

// One transfer-progress event: the file's rel_path, the bytes moved so far and the file's total.
struct Progress {
  std::string file;
  uint64_t bytes, total;
};

// The progress events of `transfer_id`, checked for shape on the way.
std::vector<Progress> progress_events(const std::vector<Event>& events, const std::string& transfer_id,
                                      const char* direction) {
  std::vector<Progress> out;
  for (auto& e : events) {
    if (e.name != "transfer-progress") continue;
    auto p = json::parse(e.payload);
    // Events of other transfers are skipped, and every kept event must carry the expected
    // direction.
    if (p.at("transfer_id") != transfer_id) continue;
    EXPECT_EQ(p.at("direction"), direction);
    out.push_back({p.at("file_name"), p.at("bytes"), p.at("total")});
  }
  return out;
}

// Progress rises within a file in chunks of at most 64 KiB and one file's events are not
// interleaved with another's. Returns the files in the order their progress came.
std::vector<std::string> check_progress(const std::vector<Progress>& progress) {
  std::vector<std::string> files;
  uint64_t last = 0;
  for (auto& p : progress) {
    // A changed name starts a new file, and a name seen before means two files' events were
    // interleaved. last resets, so a file's first event only has to be above zero. Example:
    // single.txt at 65536 then 70000 passes, as the step is 4464, but a step of 65537 would fail.
    if (files.empty() || files.back() != p.file) {
      EXPECT_EQ(std::find(files.begin(), files.end(), p.file), files.end()) << p.file << " came back";
      files.push_back(p.file);
      last = 0;
    }
    EXPECT_GT(p.bytes, last) << p.file;
    EXPECT_LE(p.bytes - last, 65536u) << p.file;
    EXPECT_LE(p.bytes, p.total) << p.file;
    last = p.bytes;
  }
  return files;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  // Progress events are left out because their count depends on how the bytes were chunked.
  std::vector<std::string> out;
  for (auto& e : events)
    if (e.name != "transfer-progress") out.push_back(e.name);
  return out;
}

std::string incoming_id(ReceiverEngine& receiver, size_t i = 0) {
  // The transfer id of the receiver's i-th incoming offer.
  return payload_transfer_id(receiver.shell->named("incoming-offer").at(i).payload);
}

// A small transfer that must succeed: the receiver is still in service.
void expect_receiver_serves(ReceiverEngine& receiver, const fs::path& download_dir) {
  // Accept is set here, so the probe succeeds even after a test that declined or ignored offers; a
  // stored probe.txt shows the receiver still serves.
  receiver.answer = ReceiverEngine::Answer::accept;
  TempDir src;
  write_file(src / "probe.txt", "probe");
  SenderEngine sender;
  sender.send("out-probe", receiver.addr, {(src / "probe.txt").string()});
  auto outcome = sender.outcome("out-probe");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->name, "transfer-done") << outcome->payload;
  EXPECT_EQ(read_file(download_dir / "probe.txt"), "probe");
}

TEST(SendReceive, AcceptedFolderArrivesIntactWithEventsInOrder) {
  TempDir src, dst;
  // A 50 MiB file spans many chunks; beside it are an empty file, which gets no progress, a nested
  // path and a lone file chosen beside the folder.
  const std::string big = pattern_bytes(50 << 20, 7);
  write_file(src / "Album/a/b/deep.txt", "deep");
  write_file(src / "Album/empty.dat", "");
  write_file(src / "Album/big.bin", big);
  write_file(src / "single.txt", pattern_bytes(70'000, 3));
  ReceiverEngine receiver(dst / "incoming");
  SenderEngine sender;
  sender.send("out-1", receiver.addr, {(src / "Album").string(), (src / "single.txt").string()});

  auto outcome = sender.outcome("out-1");
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->name, "transfer-done") << outcome->payload;
  const std::string in_id = incoming_id(receiver);
  // The receiver emits its own transfer-done separately from the sender's outcome, so the test
  // waits for it, matched by the quoted incoming id.
  ASSERT_TRUE(receiver.shell->wait_for_any({"transfer-done"}, quoted(in_id)));

  EXPECT_THAT(files_below(dst / "incoming"),
              ElementsAre("Album/a/b/deep.txt", "Album/big.bin", "Album/empty.dat", "single.txt"));
  for (auto rel : {"Album/a/b/deep.txt", "Album/big.bin", "Album/empty.dat", "single.txt"})
    EXPECT_TRUE(read_file(dst / "incoming" / rel) == read_file(src / rel)) << rel;

  // Sender: the list, then progress per file in list order, then the outcome.
  const auto sent = sender.shell->events();
  EXPECT_THAT(names(sent), ElementsAre("transfer-files", "transfer-done"));
  EXPECT_EQ(sent.front().name, "transfer-files");
  auto listed = json::parse(sent.front().payload);
  EXPECT_EQ(listed.at("transfer_id"), "out-1");
  std::vector<std::string> list_order;
  std::map<std::string, uint64_t> sizes;
  for (auto& f : listed.at("files")) {
    list_order.push_back(f.at("rel_path"));
    sizes[f.at("rel_path")] = f.at("size");
  }
  // Entries inside Album may come in any order, but chosen paths keep theirs, so single.txt,
  // chosen second, is last.
  EXPECT_THAT(list_order, UnorderedElementsAre("Album/a/b/deep.txt", "Album/big.bin", "Album/empty.dat", "single.txt"));
  EXPECT_EQ(list_order.back(), "single.txt");
  std::vector<std::string> non_empty;
  for (auto& f : list_order)
    if (sizes[f] > 0) non_empty.push_back(f);
  const auto out_progress = progress_events(sent, "out-1", "outgoing");
  EXPECT_EQ(check_progress(out_progress), non_empty);
  EXPECT_EQ(out_progress.back().bytes, sizes["single.txt"]);

  // Receiver: the offer (same list, same order), progress, then done.
  const auto got = receiver.shell->events();
  EXPECT_THAT(names(got), ElementsAre("incoming-offer", "transfer-done"));
  auto offer = json::parse(got.front().payload);
  EXPECT_EQ(offer.at("from_name"), "Alice");
  EXPECT_EQ(offer.at("files"), listed.at("files"));
  // 50 MiB for big.bin, plus 4 bytes of "deep", plus 70,000 for single.txt; empty.dat adds 0.
  EXPECT_EQ(offer.at("total_size"), big.size() + 4 + 70'000);
  const auto in_progress = progress_events(got, in_id, "incoming");
  EXPECT_EQ(check_progress(in_progress), non_empty);
  uint64_t big_last = 0;
  for (auto& p : in_progress)
    if (p.file == "Album/big.bin") big_last = p.bytes;
  EXPECT_EQ(big_last, big.size());
  // No offer is left waiting once the transfer is done.
  EXPECT_EQ(receiver.pending_count(), 0u);
}

TEST(SendReceive, DeclinedOfferSendsNothing) {
  TempDir src, dst;
  write_file(src / "a.txt", "a");
  ReceiverEngine receiver(dst / "incoming");
  receiver.answer = ReceiverEngine::Answer::decline;
  SenderEngine sender;
  sender.send("out-d", receiver.addr, {(src / "a.txt").string()});
  auto outcome = sender.outcome("out-d");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->name, "transfer-declined");
  // The declined payload is the transfer id as a JSON string.
  EXPECT_EQ(outcome->payload, "\"out-d\"");
  EXPECT_THAT(names(sender.shell->events()), ElementsAre("transfer-files", "transfer-declined"));
  // Declining creates no download folder.
  EXPECT_FALSE(fs::exists(dst / "incoming"));
  EXPECT_THAT(names(receiver.shell->events()), ElementsAre("incoming-offer"));
  expect_receiver_serves(receiver, dst / "incoming");
}

TEST(SendReceive, EmptyOfferIsDoneOnBothSides) {
  TempDir src, dst;
  // A folder holding only an empty subfolder yields an empty list, yet the transfer still
  // completes on both sides and creates the download folder.
  fs::create_directories(src / "nothing/inside");
  ReceiverEngine receiver(dst / "incoming");
  SenderEngine sender;
  sender.send("out-e", receiver.addr, {(src / "nothing").string()});
  auto outcome = sender.outcome("out-e");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->name, "transfer-done");
  EXPECT_EQ(sender.shell->events().front().payload, R"({"files":[],"transfer_id":"out-e"})");
  ASSERT_TRUE(receiver.shell->wait_for_any({"transfer-done"}, quoted(incoming_id(receiver))));
  EXPECT_THAT(names(receiver.shell->events()), ElementsAre("incoming-offer", "transfer-done"));
  EXPECT_TRUE(fs::is_directory(dst / "incoming"));
  EXPECT_THAT(files_below(dst / "incoming"), IsEmpty());
}

TEST(SendReceive, FilesThatChangeAfterCollectingDoNotStopTheTransfer) {
  TempDir src, dst;
  // Over a megabyte: the file is read in more than one disk job.
  const std::string original = pattern_bytes(2'500'000, 5);
  write_file(src / "set/gone.txt", "gone");
  write_file(src / "set/shrank.bin", original);
  write_file(src / "set/grew.bin", original);
  write_file(src / "set/same.txt", "same");
  write_file(src / "set/piped.txt", "a FIFO takes its place");
  ReceiverEngine receiver(dst / "incoming");
  SenderEngine sender;
  // Between collecting and sending: "transfer-files" comes right after the list is made.
  sender.shell->on_emit = [&](const Event& e) {
    // This runs as the sender emits each event, so the files change after collecting and before
    // any file is read.
    if (e.name != "transfer-files") return;
    fs::remove(src / "set/gone.txt");
    // Opening it as it stands would wait for a writer for ever.
    fs::remove(src / "set/piped.txt");
    ::mkfifo((src / "set/piped.txt").c_str(), 0644);
    // 1,100,000 bytes is above the first megabyte, so the sender still sends those bytes before
    // the receiver rejects the file.
    fs::resize_file(src / "set/shrank.bin", 1'100'000);
    // Appended bytes are not sent: only the 2,500,000 bytes collected arrive, and the file passes.
    std::ofstream(src / "set/grew.bin", std::ios::app) << "more bytes";
  };
  sender.send("out-c", receiver.addr, {(src / "set").string()});
  auto outcome = sender.outcome("out-c");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->name, "transfer-done") << outcome->payload;
  ASSERT_TRUE(receiver.shell->wait_for_any({"transfer-done"}, quoted(incoming_id(receiver))));
  // The grown file is sent as collected; the others fail their check on the receiver.
  EXPECT_THAT(files_below(dst / "incoming"), ElementsAre("set/grew.bin", "set/same.txt"));
  EXPECT_EQ(read_file(dst / "incoming/set/grew.bin"), original);
  uint64_t shrank_sent = 0;
  for (auto& p : progress_events(sender.shell->events(), "out-c", "outgoing"))
    if (p.file == "set/shrank.bin") shrank_sent = p.bytes;
  // The sender's progress for the shrunk file stops at its new length.
  EXPECT_EQ(shrank_sent, 1'100'000u);
  // Both pages learn which files were not stored, and why.
  using Failed = std::pair<std::string, std::string>;
  EXPECT_THAT(failed_files(sender.shell->events(), "out-c"),
              UnorderedElementsAre(Failed("set/gone.txt", "couldn't be read on the sender"),
                                   Failed("set/piped.txt", "couldn't be read on the sender"),
                                   Failed("set/shrank.bin", "integrity check failed")));
  // Both sides report the same failed files with the same reasons.
  EXPECT_EQ(failed_files(receiver.shell->events(), incoming_id(receiver)), failed_files(sender.shell->events(), "out-c"));
  EXPECT_THAT(names(sender.shell->events()), ElementsAre("transfer-files", "transfer-file-failed", "transfer-file-failed",
                                                         "transfer-file-failed", "transfer-done"));
  expect_receiver_serves(receiver, dst / "incoming");
}

TEST(SendReceive, OfferNobodyAnswersIsDeclinedAndWithdrawnFromThePage) {
  TempDir src, dst;
  write_file(src / "a.txt", "a");
  ReceiveOptions options;
  // With no answer, the offer expires after 300 ms, and the sender sees it as declined.
  options.offer_timeout = std::chrono::milliseconds(300);
  ReceiverEngine receiver(dst / "incoming", options);
  receiver.answer = ReceiverEngine::Answer::none;
  SenderEngine sender;
  sender.send("out-t", receiver.addr, {(src / "a.txt").string()});
  auto outcome = sender.outcome("out-t");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->name, "transfer-declined");
  const std::string id = incoming_id(receiver);
  // Waits until the withdrawal follows the offer.
  ASSERT_TRUE(receiver.shell->wait_until([](const std::vector<Event>& e) { return e.size() >= 2; }));
  EXPECT_THAT(names(receiver.shell->events()), ElementsAre("incoming-offer", "offer-withdrawn"));
  EXPECT_EQ(receiver.shell->named("offer-withdrawn").at(0).payload,
            R"({"transfer_id":")" + id + R"(","reason":"expired"})");
  // A late answer finds nothing and adds nothing.
  EXPECT_FALSE(receiver.respond(id, true));
  EXPECT_EQ(receiver.shell->events().size(), 2u);
  EXPECT_FALSE(fs::exists(dst / "incoming"));
}

// An offer larger than any receiver takes is never written: the sender says why, and the
// peer sees a connection on which no stream ever opened.
TEST(SendReceive, OversizeOfferIsRefusedBeforeAnythingIsWritten) {
  TempDir src, dst;
  // 2,000 offered entries of 500+ bytes each: more than 1 MiB of JSON.
  const std::string stem(240, 'n');
  for (int i = 0; i < 2000; ++i) write_file(src / "many" / (stem + std::to_string(i)), "");
  ReceiverEngine receiver(dst / "incoming", {}, false);
  // reception holds what serve_one got from its one connection; it must exist and carry an error,
  // as no control stream ever opens.
  auto reception = receiver.serve_one();
  SenderEngine sender;
  sender.send("out-big", receiver.addr, {(src / "many").string()});
  auto outcome = sender.outcome("out-big");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->payload,
            R"({"error":"too many files for one transfer: the list of 2000 files is larger than the 1 MiB an )"
            R"(offer may have; send the folder in parts","id":"out-big"})");
  EXPECT_THAT(names(sender.shell->events()), ElementsAre("transfer-error"));
  auto received = reception.get();
  ASSERT_TRUE(received);
  ASSERT_FALSE(*received);
  // The receiver was still waiting for the control stream when the connection closed.
  EXPECT_EQ(received->error().text, "closed by peer: 0");
  EXPECT_THAT(receiver.shell->events(), IsEmpty());
  EXPECT_EQ(receiver.pending_count(), 0u);
}

rt::Task<Result<transport::Endpoint>> server_endpoint(rt::Runtime& runtime) {
  // Wraps the endpoint call in a Task so run executes it on the runtime.
  co_return transport::make_server_endpoint(runtime);
}

// A receiver of our own making that refuses the one offered file with `error` as its reason.
rt::Task<Status> refuse_one_file(transport::Endpoint ep, std::optional<std::string> error) {
  auto incoming = co_await ep.accept();
  if (!incoming) co_return Error{ErrorKind::connection, "no connection"};
  auto conn = co_await incoming->handshake();
  if (!conn) co_return conn.error();
  auto control = co_await conn->accept_bi();
  if (!control) co_return control.error();
  auto offer = co_await read_message<Offer>(control->recv);
  if (!offer) co_return offer.error();
  // As the real receiver does: the offer admits the connection, the answer lets file
  // streams in.
  conn->admit();
  conn->let_in(transport::StreamKind::unidirectional, true);
  const AcceptDecision yes{true};
  if (auto st = co_await write_message(control->send, yes); !st) co_return st;
  auto stream = co_await conn->accept_uni();
  if (!stream) co_return stream.error();
  auto header = co_await read_message<FileHeader>(*stream);
  if (!header) co_return header.error();
  // The file body, up to 1 MiB, is read to its end before the refusal is sent.
  auto rest = co_await stream->read_to_end(1 << 20);
  // The ack says the file was not stored, with error as given: absent or empty.
  const FileAck ack{header->rel_path, false, std::move(error)};
  if (auto st = co_await write_message(control->send, ack); !st) co_return st;
  // Reading the control stream to its end waits for the sender to finish its side before this side
  // finishes.
  auto drained = co_await control->recv.read_to_end(1024);
  (void)control->send.finish();
  co_return Ok{};
}

TEST(SendReceive, FileRefusedWithoutAReasonIsStillToldToThePage) {
  // No reason and an empty reason must both reach the page as failed on the receiver.
  for (const std::optional<std::string>& error : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(error ? "empty reason" : "no reason");
    TempDir src;
    write_file(src / "d/a.txt", "a");
    rt::Runtime rt{2, 2};
    auto ep = run(rt, server_endpoint(rt));
    ASSERT_TRUE(ep);
    auto receiving = start(rt, refuse_one_file(*ep, error));
    SenderEngine sender;
    // The sender connects over loopback to the port the endpoint is bound to.
    sender.send("out-r", {asio::ip::make_address_v4("127.0.0.1"), ep->local_addr()->port()}, {(src / "d").string()});
    auto outcome = sender.outcome("out-r");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->name, "transfer-done");
    EXPECT_THAT(failed_files(sender.shell->events(), "out-r"),
                ElementsAre(std::pair<std::string, std::string>("d/a.txt", "failed on the receiver")));
    auto received = receiving.get();
    ASSERT_TRUE(received && *received) << received->error().text;
  }
}

TEST(SendReceive, CollectingFailureIsReportedWithTheSystemText) {
  TempDir dst;
  ReceiverEngine receiver(dst.path());
  SenderEngine sender;
  // A missing chosen path fails collection, so the sender emits only transfer-error with the
  // system text, and the receiver hears nothing.
  sender.send("out-x", receiver.addr, {(dst / "no-such-file").string()});
  auto outcome = sender.outcome("out-x");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->payload, R"j({"error":"No such file or directory (os error 2)","id":"out-x"})j");
  EXPECT_THAT(names(sender.shell->events()), ElementsAre("transfer-error"));
  EXPECT_THAT(receiver.shell->events(), IsEmpty());
}

TEST(SendReceive, TwoSendersAtOnceGetTheirOwnReceptions) {
  TempDir src, dst;
  // Different sizes let the contents tell the two transfers apart.
  const std::string one = pattern_bytes(400'000, 11), two = pattern_bytes(300'000, 12);
  write_file(src / "1/same.bin", one);
  write_file(src / "2/same.bin", two);
  ReceiverEngine receiver(dst.path());
  SenderEngine a, b;
  a.send("out-a", receiver.addr, {(src / "1/same.bin").string()});
  b.send("out-b", receiver.addr, {(src / "2/same.bin").string()});
  auto oa = a.outcome("out-a"), ob = b.outcome("out-b");
  ASSERT_TRUE(oa && ob);
  EXPECT_EQ(oa->name, "transfer-done");
  EXPECT_EQ(ob->name, "transfer-done");
  ASSERT_TRUE(receiver.shell->wait_until([](const std::vector<Event>& events) {
    return std::count_if(events.begin(), events.end(), [](auto& e) { return e.name == "transfer-done"; }) == 2;
  }));
  EXPECT_NE(incoming_id(receiver, 0), incoming_id(receiver, 1));
  // Both files are named same.bin, so one is stored under a numbered name; which sender gets which
  // name is not fixed, hence the unordered check on contents.
  EXPECT_THAT(files_below(dst.path()), ElementsAre("same (1).bin", "same.bin"));
  EXPECT_THAT((std::vector{read_file(dst / "same.bin"), read_file(dst / "same (1).bin")}),
              UnorderedElementsAre(one, two));
}

}  // namespace
}  // namespace tarno::test
