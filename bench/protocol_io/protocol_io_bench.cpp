// Prints the cost of what runs per chunk (the progress payload) and per message (writing
// and reading records), and of skipping a deeply nested unknown value.
//   protocol_io_bench [iterations]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/read.hpp"
#include "protocol_io/records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double ns_per_op(size_t n, F&& f) {
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
}

size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  using namespace tarno;
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;

  const double progress = ns_per_op(n, [](size_t i) {
    sink += transfer_progress_event("out-0c8e1d7e-6a43-4f1b-9d4e-2b8f4a1c3e5d", "outgoing",
                                    "Photos/2024/holiday/IMG_0042.jpg", i * 65536, 1u << 30)
                .size();
  });
  std::printf("transfer_progress_event: %.0f ns/payload (one allocation)\n", progress);

  const FileHeader header{"IMG_0042.jpg", "Photos/2024/holiday/IMG_0042.jpg", 123456789, true};
  const std::string header_json = to_json(header);
  const double write_header = ns_per_op(n, [&](size_t) { sink += to_json(header).size(); });
  const double read_header = ns_per_op(n, [&](size_t) { sink += from_json<FileHeader>(header_json)->size; });
  std::printf("FileHeader: write %.0f ns, read %.0f ns (%zu bytes)\n", write_header, read_header,
              header_json.size());

  Offer offer{"Ada", "0c8e1d7e-6a43-4f1b-9d4e-2b8f4a1c3e5d", {}, 0};
  for (int i = 0; i < 10000; ++i) {
    offer.files.push_back({"file" + std::to_string(i) + ".bin", "folder/sub/file" + std::to_string(i) + ".bin",
                           uint64_t(i)});
  }
  const std::string offer_json = to_json(offer);
  const size_t rounds = n / 10000 + 1;
  const double read_offer = ns_per_op(rounds, [&](size_t) { sink += from_json<Offer>(offer_json)->files.size(); });
  std::printf("Offer of 10000 files: read %.2f ms (%.0f MB/s over %zu bytes)\n", read_offer / 1e6,
              double(offer_json.size()) / read_offer * 1e3, offer_json.size());

  const size_t depth = 1 << 20;
  const std::string deep = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"ok":true})";
  const double skip = ns_per_op(10, [&](size_t) { sink += from_json<AcceptDecision>(deep)->ok; });
  std::printf("skipping 1 MiB of nested arrays: %.2f ms\n", skip / 1e6);

  return sink == 0;  // keeps the work from being optimized away
}
