/*
 * Tests EventQueue, which gathers (name, payload) events and hands them to the page as one JSON
 * batch through take(), which also empties the queue. A transfer-progress event names a
 * transfer_id, a file_name and bytes. Such an event replaces an unread one for the same transfer
 * and file, keeping the earlier slot, but only while no event of another kind has been pushed
 * since. All other events, repeats included, stay in push order, and nothing merges with events
 * already taken.
 */
#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarno::shell::EventQueue;
using Json = nlohmann::json;

// The payload is compact JSON; total defaults to 100 and plays no part in the merging checks
// below.
std::string progress(const std::string& id, const std::string& file, uint64_t bytes, uint64_t total = 100) {
  Json p = {{"transfer_id", id}, {"direction", "incoming"}, {"file_name", file}, {"bytes", bytes}, {"total", total}};
  return p.dump();
}

// The batch as the page reads it: (name, payload) pairs, progress shown as
// "id/file=bytes" so that the expectations read at a glance.
std::vector<std::pair<std::string, std::string>> take(EventQueue& q) {
  // take() gives an empty string when nothing is queued, so that case returns an empty batch
  // without parsing.
  const std::string text = q.take();
  std::vector<std::pair<std::string, std::string>> out;
  if (text.empty()) return out;
  // Each element is a two-item array, and its payload is itself a JSON string holding JSON text.
  for (const auto& e : Json::parse(text)) {
    std::string name = e.at(0), payload = e.at(1);
    if (name == "transfer-progress") {
      // Parsed without exceptions, so an unreadable payload yields a non-object and is kept
      // verbatim.
      const auto p = Json::parse(payload, nullptr, false);
      if (p.is_object() && p.contains("transfer_id") && p.contains("file_name") && p.contains("bytes")) {
        payload = p["transfer_id"].get<std::string>() + "/" + p["file_name"].get<std::string>() + "=" +
                  std::to_string(p["bytes"].get<uint64_t>());
      }
    }
    out.emplace_back(std::move(name), std::move(payload));
  }
  return out;
}

using Batch = std::vector<std::pair<std::string, std::string>>;

TEST(EventQueue, KeepsTheNewestFigurePerTransferAndFileInItsPlace) {
  EventQueue q;
  for (uint64_t b = 1; b <= 5; ++b) {
    q.push("transfer-progress", progress("in-1", "a.bin", b));
    q.push("transfer-progress", progress("in-1", "b.bin", b * 10));
    q.push("transfer-progress", progress("out-2", "a.bin", b * 100));
  }
  // The same name in another transfer, and a name that differs only by an escaped byte.
  q.push("transfer-progress", progress("in-1", "a\".bin", 7));
  // Three keys pushed five times each collapse to three entries in first-push order. This figure 6
  // then replaces in-1/a.bin=5 in the first slot, and the name with an escaped quote stays a key
  // of its own, so size is 4.
  q.push("transfer-progress", progress("in-1", "a.bin", 6));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(take(q), (Batch{{"transfer-progress", "in-1/a.bin=6"},
                            {"transfer-progress", "in-1/b.bin=50"},
                            {"transfer-progress", "out-2/a.bin=500"},
                            {"transfer-progress", "in-1/a\".bin=7"}}));
  // take() emptied the queue, and an empty queue yields the empty string rather than [].
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.take(), "");
}

TEST(EventQueue, OtherEventsKeepTheirOrderAndProgressNeverPassesThem) {
  EventQueue q;
  q.push("transfer-files", R"({"files":[],"transfer_id":"out-2"})");
  q.push("transfer-progress", progress("out-2", "a.bin", 1));
  q.push("transfer-progress", progress("out-2", "a.bin", 2));
  q.push("peer-found", R"({"peer_id":"p","display_name":"P","addr":"10.0.0.1:1"})");
  q.push("transfer-progress", progress("out-2", "a.bin", 3));
  q.push("transfer-progress", progress("out-2", "a.bin", 4));
  q.push("transfer-done", R"("out-2")");
  q.push("transfer-progress", progress("out-2", "a.bin", 5));
  // Never merged: events of other kinds, even when they repeat, and the updater's steps,
  // which count chunks.
  q.push("peer-lost", R"("p")");
  q.push("peer-lost", R"("p")");
  q.push("tarno://updater-progress", R"({"event":"Progress","data":{"chunkLength":10}})");
  q.push("tarno://updater-progress", R"({"event":"Progress","data":{"chunkLength":10}})");
  // Runs split by other events merge separately: 1 and 2 give 2, the run of 3 and 4 gives 4 after
  // peer-found, and 5 stands alone after transfer-done. The repeated peer-lost and updater events
  // all survive.
  EXPECT_EQ(take(q), (Batch{{"transfer-files", R"({"files":[],"transfer_id":"out-2"})"},
                            {"transfer-progress", "out-2/a.bin=2"},
                            {"peer-found", R"({"peer_id":"p","display_name":"P","addr":"10.0.0.1:1"})"},
                            {"transfer-progress", "out-2/a.bin=4"},
                            {"transfer-done", R"("out-2")"},
                            {"transfer-progress", "out-2/a.bin=5"},
                            {"peer-lost", R"("p")"},
                            {"peer-lost", R"("p")"},
                            {"tarno://updater-progress", R"({"event":"Progress","data":{"chunkLength":10}})"},
                            {"tarno://updater-progress", R"({"event":"Progress","data":{"chunkLength":10}})"}}));
}

TEST(EventQueue, NothingMergesAcrossBatchesOrWithUnreadablePayloads) {
  EventQueue q;
  q.push("transfer-progress", progress("in-1", "a.bin", 1));
  EXPECT_EQ(take(q), (Batch{{"transfer-progress", "in-1/a.bin=1"}}));
  // The next batch carries the next figure on its own.
  q.push("transfer-progress", progress("in-1", "a.bin", 2));
  // Payloads that do not name a transfer and a file are passed on as they are.
  for (const char* odd : {"not json", R"({"transfer_id":"in-1"})", R"(["in-1","incoming","a.bin",3,100])",
                          R"({"transfer_id":"in-1","file_name":"a.bin","bytes":3} trailing)"}) {
    // Each odd payload goes in twice and both copies survive, so 1 figure plus 4 × 2 copies gives
    // the 9 entries checked below.
    q.push("transfer-progress", odd);
    q.push("transfer-progress", odd);
  }
  const auto batch = take(q);
  ASSERT_EQ(batch.size(), 9u);
  EXPECT_EQ(batch[0].second, "in-1/a.bin=2");
  EXPECT_EQ(batch[1].second, "not json");
  EXPECT_EQ(batch[2].second, "not json");
  EXPECT_EQ(batch[8].second, R"({"transfer_id":"in-1","file_name":"a.bin","bytes":3} trailing)");
}

TEST(EventQueue, BatchIsThePagesJsonText) {
  EventQueue q;
  q.push("peer-lost", R"("a\b")");
  q.push("incoming-offer", "{\"from_name\":\"\xc3\xa9\"}");
  // The payloads are nested as JSON strings, so their quotes and backslashes are escaped a second
  // time, while the non-ASCII bytes pass through raw.
  EXPECT_EQ(q.take(), "[[\"peer-lost\",\"\\\"a\\\\b\\\"\"],[\"incoming-offer\",\"{\\\"from_name\\\":\\\"\xc3\xa9\\\"}\"]]");
}

}  // namespace
