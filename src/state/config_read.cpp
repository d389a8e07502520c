#include "json/read.hpp"
#include "state/state.hpp"

namespace tarno {

template <>
struct json::Schema<Config> {
  static constexpr std::string_view expected = "struct Config";
  static constexpr std::string_view array_text = "struct Config with 2 elements";
  // Both settings are optional: a missing key or null leaves that setting unapplied.
  static constexpr auto fields =
      std::make_tuple(field("download_dir", &Config::download_dir), field("display_name", &Config::display_name));
};

std::optional<Config> deserialize_config(std::string_view text) {
  auto config = json::read<Config>(text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace tarno
