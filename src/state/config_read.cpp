#include "state/state.hpp"

namespace tarno {

// Placeholder until the strict reader lands: every file counts as invalid.
std::optional<Config> deserialize_config(std::string_view) { return std::nullopt; }

}  // namespace tarno
