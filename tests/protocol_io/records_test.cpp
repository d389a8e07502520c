/*
 * Tests to_json and from_json for the wire records, and the builders of event payloads. Writers
 * emit compact JSON with keys in declaration order and escape only the quote, the backslash and
 * control characters. Readers take an object with keys in any order and unknown keys ignored, or
 * an array by position. Every refusal is invalid_data, and its message names the record or the
 * expected type with a line and column. The event tests fix the exact bytes and key order of each
 * payload.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol_io/records.hpp"

namespace tarno {
namespace {

// Returns accepted on success, so an expected message comparison fails visibly instead of
// crashing; any refusal must be invalid_data.
template <class R>
std::string error_of(std::string_view text) {
  auto r = from_json<R>(text);
  if (r.ok()) return "accepted";
  EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
  return r.error().text;
}

// Fixes the exact bytes. The largest u64 is written as a full integer, and an absent error as null
// rather than being left out.
TEST(Records, WrittenCompactInTableOrder) {
  const Offer offer{"Ada's PC", "0c8e1d7e-6a43-4f1b-9d4e-2b8f4a1c3e5d",
                    {{"a.txt", "dir/a.txt", 5}, {"b", "b", 0}}, 5};
  EXPECT_EQ(to_json(offer),
            R"({"from_name":"Ada's PC","from_peer_id":"0c8e1d7e-6a43-4f1b-9d4e-2b8f4a1c3e5d","files":[)"
            R"({"name":"a.txt","rel_path":"dir/a.txt","size":5},{"name":"b","rel_path":"b","size":0}],"total_size":5})");
  // An empty file list is still written, as [].
  EXPECT_EQ(to_json(Offer{"a", "b", {}, 0}), R"({"from_name":"a","from_peer_id":"b","files":[],"total_size":0})");
  EXPECT_EQ(to_json(AcceptDecision{true}), R"({"ok":true})");
  EXPECT_EQ(to_json(AcceptDecision{false}), R"({"ok":false})");
  EXPECT_EQ(to_json(FileHeader{"a", "d/a", UINT64_MAX, false}),
            R"({"name":"a","rel_path":"d/a","size":18446744073709551615,"ok":false})");
  EXPECT_EQ(to_json(FileTrailer{"ab"}), R"({"blake3_hex":"ab"})");
  EXPECT_EQ(to_json(FileAck{"d/a", true, std::nullopt}), R"({"name":"d/a","ok":true,"error":null})");
  EXPECT_EQ(to_json(FileAck{"d/a", false, "digest mismatch"}),
            R"({"name":"d/a","ok":false,"error":"digest mismatch"})");
}

TEST(Records, EscapingOnlyQuoteBackslashAndControls) {
  // The NUL is appended on its own, because inside the literal it would end the C string.
  const std::string name = std::string("q\"b\\\x1f\x7f/\xC3\xA9\b\t\n\f\r") + '\0';
  EXPECT_EQ(to_json(FileTrailer{name}), R"({"blake3_hex":"q\"b\\\u001f)"
                                        "\x7f/\xC3\xA9"
                                        R"(\b\t\n\f\r\u0000"})");
  auto back = from_json<FileTrailer>(to_json(FileTrailer{name}));
  ASSERT_TRUE(back.ok());
  // Every byte, the NUL included, comes back from reading.
  EXPECT_EQ(back->blake3_hex, name);
}

TEST(Records, RoundTripEveryRecord) {
  const Offer offer{"n\xC3\xA9", "id", {{"a", "x/a", 1}, {"b", "x/b", UINT64_MAX}}, 7};
  EXPECT_EQ(*from_json<Offer>(to_json(offer)), offer);
  // A default Offer survives the round trip too.
  EXPECT_EQ(*from_json<Offer>(to_json(Offer{})), Offer{});
  EXPECT_EQ(*from_json<OfferedFile>(to_json(offer.files[1])), offer.files[1]);
  EXPECT_EQ(*from_json<AcceptDecision>(to_json(AcceptDecision{true})), AcceptDecision{true});
  const FileHeader header{"a", "x/a", 9, true};
  EXPECT_EQ(*from_json<FileHeader>(to_json(header)), header);
  const FileAck ack{"x/a", false, "why"};
  EXPECT_EQ(*from_json<FileAck>(to_json(ack)), ack);
}

TEST(Records, ReadersAcceptTheOtherForms) {
  // Key order does not matter, and an unknown key is skipped even when its value is nested.
  auto file = from_json<OfferedFile>(R"({"size":3,"name":"a","extra":{"x":[1,[2]]},"rel_path":"d/a"})");
  ASSERT_TRUE(file.ok()) << file.error().text;
  EXPECT_EQ(*file, (OfferedFile{"a", "d/a", 3}));

  // Arrays are read by position, and the files list may mix array and object entries.
  auto offer = from_json<Offer>(R"(["me","id",[["a","a",1],{"rel_path":"b","name":"b","size":2}],3])");
  ASSERT_TRUE(offer.ok()) << offer.error().text;
  EXPECT_EQ(offer->files, (std::vector<OfferedFile>{{"a", "a", 1}, {"b", "b", 2}}));

  // An absent error, an explicit null and a null in the array form all read as nullopt.
  for (const char* text : {R"({"name":"a","ok":true})", R"({"name":"a","ok":true,"error":null})",
                           R"(["a",true,null])"}) {
    auto ack = from_json<FileAck>(text);
    ASSERT_TRUE(ack.ok()) << text << ": " << ack.error().text;
    EXPECT_EQ(*ack, (FileAck{"a", true, std::nullopt})) << text;
  }
  EXPECT_EQ(from_json<FileAck>(R"(["a",false,"e"])")->error, "e");
  // A line feed after the value is allowed.
  EXPECT_TRUE(from_json<AcceptDecision>("[true]\n")->ok);
  EXPECT_EQ(from_json<FileHeader>(R"(["a","b",1,true])")->size, 1u);
  EXPECT_EQ(from_json<FileTrailer>(R"(["ff"])")->blake3_hex, "ff");
}

TEST(Records, RefusalsNameTheRecord) {
  // The column is where the reader stopped: after the closing bracket, at 10, in the 10-character
  // text.
  EXPECT_EQ(error_of<FileAck>(R"(["a",true])"),
            "invalid length 2, expected struct FileAck with 3 elements at line 1 column 10");
  EXPECT_EQ(error_of<AcceptDecision>("[]"),
            "invalid length 0, expected struct AcceptDecision with 1 element at line 1 column 2");
  EXPECT_EQ(error_of<AcceptDecision>("true"), "invalid type: boolean `true`, expected struct AcceptDecision at line 1 column 4");
  // Column 15 is the end of the second "ok" key, where the repeat is noticed.
  EXPECT_EQ(error_of<AcceptDecision>(R"({"ok":true,"ok":true})"), "duplicate field `ok` at line 1 column 15");
  EXPECT_EQ(error_of<FileAck>(R"({"name":"a","ok":false,"error":"x","error":"y"})"),
            "duplicate field `error` at line 1 column 42");
  // A second value after the first counts as trailing characters, found at column 12.
  EXPECT_EQ(error_of<AcceptDecision>(R"({"ok":true}{"ok":true})"), "trailing characters at line 1 column 12");
  EXPECT_EQ(error_of<AcceptDecision>(R"({"ok":true,})"), "trailing comma at line 1 column 12");
  EXPECT_EQ(error_of<AcceptDecision>(R"({"ok":"true"})"), "invalid type: string \"true\", expected a boolean at line 1 column 12");
  EXPECT_EQ(error_of<FileHeader>(R"({"name":"a","rel_path":"a","ok":true})"), "missing field `size` at line 1 column 37");
  EXPECT_EQ(error_of<FileTrailer>("{}"), "missing field `blake3_hex` at line 1 column 2");
  EXPECT_EQ(error_of<FileAck>(R"({"name":"a","ok":true,"error":1})"),
            "invalid type: integer `1`, expected a string at line 1 column 31");
  EXPECT_EQ(error_of<Offer>(R"({"from_name":"a","from_peer_id":"b","files":{},"total_size":0})"),
            "invalid type: map, expected a sequence at line 1 column 45");
  EXPECT_EQ(error_of<Offer>(R"({"from_name":"a","from_peer_id":"b","files":[null],"total_size":0})"),
            "invalid type: null, expected struct OfferedFile at line 1 column 49");
  EXPECT_EQ(error_of<Offer>(R"({"from_name":"a","from_peer_id":"b","files":[["a","a"]],"total_size":0})"),
            "invalid length 2, expected struct OfferedFile with 3 elements at line 1 column 54");
  // A negative size is refused as a value out of range for u64.
  EXPECT_EQ(error_of<OfferedFile>(R"({"name":"a","rel_path":"a","size":-1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 36");
  // One more than the largest u64 is read as floating point, so it is refused as a type error
  // instead.
  EXPECT_EQ(error_of<OfferedFile>(R"({"name":"a","rel_path":"a","size":18446744073709551616})"),
            "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 54");
}

TEST(Events, PayloadsInTheirKeyOrder) {
  // The total is passed on as given: 99, though the files add up to 2.
  const Offer offer{"Ada", "pid", {{"a", "d/a", 2}}, 99};  // total passed on, not recomputed
  // transfer_id comes first, then the offer fields in their order.
  EXPECT_EQ(incoming_offer_event("in-7", offer),
            R"({"transfer_id":"in-7","from_name":"Ada","from_peer_id":"pid",)"
            R"("files":[{"name":"a","rel_path":"d/a","size":2}],"total_size":99})");
  EXPECT_EQ(transfer_progress_event("out-1", "outgoing", "d/\"a\"", 65536, 100000),
            R"({"transfer_id":"out-1","direction":"outgoing","file_name":"d/\"a\"","bytes":65536,"total":100000})");
  // Here files comes before transfer_id, even for an empty list.
  EXPECT_EQ(transfer_files_event("out-1", {}), R"({"files":[],"transfer_id":"out-1"})");
  EXPECT_EQ(transfer_files_event("out-1", offer.files),
            R"({"files":[{"name":"a","rel_path":"d/a","size":2}],"transfer_id":"out-1"})");
  EXPECT_EQ(transfer_error_event("out-1", "No such file or directory (os error 2)"),
            R"x({"error":"No such file or directory (os error 2)","id":"out-1"})x");
  EXPECT_EQ(transfer_file_failed_event("in-3", "d/\"b\"", "couldn't write to disk"),
            R"({"transfer_id":"in-3","file_name":"d/\"b\"","error":"couldn't write to disk"})");
  EXPECT_EQ(offer_withdrawn_event("in-3", "expired"), R"({"transfer_id":"in-3","reason":"expired"})");
}

}  // namespace
}  // namespace tarno
