// libFuzzer target for the record readers: every input is read as each of the six wire
// records and as "config.json". Besides crashes and sanitizer reports it checks that a
// record that was accepted writes back to a text that reads as the same record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol_io/records.hpp"
#include "state/state.hpp"

namespace {

template <class R>
void check(std::string_view text) {
  auto r = tarno::from_json<R>(text);
  if (!r.ok()) {
    if (r.error().kind != tarno::ErrorKind::invalid_data || r.error().text.empty()) std::abort();
    return;
  }
  auto again = tarno::from_json<R>(tarno::to_json(*r));
  if (!again.ok() || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<tarno::OfferedFile>(text);
  check<tarno::Offer>(text);
  check<tarno::AcceptDecision>(text);
  check<tarno::FileHeader>(text);
  check<tarno::FileTrailer>(text);
  check<tarno::FileAck>(text);
  (void)tarno::deserialize_config(text);
  return 0;
}
