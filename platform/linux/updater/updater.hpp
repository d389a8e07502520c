#pragma once
// The self-updater: reads the release manifest, downloads this platform's package,
// checks its minisign signature against the built-in key, that the signature names this
// release for this platform, and that the package is a program for this machine; only
// then it replaces the program's own executable, atomically, keeping the previous one
// beside it until the new one has started. Every call blocks: run them off the main
// thread. Error texts are plain sentences that the page shows after "Update failed: ".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarno::updater {

// One release for this platform, as the manifest describes it.
struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // https only
  std::string signature;  // Base64 of the package's .minisig file text
  std::string current_version;  // the running version that this release is newer than
};

// A step of the download, in order: one started, a progress for each chunk, one finished.
struct Event {
  enum class Kind { started, progress, finished } kind = Kind::started;
  std::optional<uint64_t> content_length;  // started: the announced length, if any
  uint64_t chunk_length = 0;               // progress: bytes in this chunk
};

// The manifest's key for the platform this program was built for, e.g. "linux-x86_64".
std::string_view platform_key();

// Fetches the manifest at `endpoint` over HTTPS and answers the release it names when its
// version is newer than `current_version` (semantic versions), nothing otherwise.
Result<std::optional<UpdateInfo>> check(const std::string& endpoint, const std::string& current_version);

// The reading half of check(): the manifest's JSON text against the current version.
Result<std::optional<UpdateInfo>> parse_manifest(std::string_view json, const std::string& current_version);

// Downloads the package, verifies it against `public_key_base64` (Base64 of a minisign
// public-key file) and replaces the running program's executable with it. The signature's
// trusted comment must read "tarno VERSION PLATFORM" with the manifest's version, newer
// than `update.current_version`, and this platform's key; the package must pass
// check_executable().
Status download_and_install(const UpdateInfo& update, const std::string& public_key_base64,
                            std::function<void(Event)> on_event);

// The same with the file to replace named; nothing is written unless every check holds,
// and `target` is either untouched or wholly the new package. The replaced file stays
// beside it (previous_version_of(target)) until forget_previous_version().
Status download_and_install_to(const UpdateInfo& update, const std::string& public_key_base64,
                               const std::function<void(Event)>& on_event, const std::filesystem::path& target);

// Where an install keeps the program it replaced: ".NAME.previous" beside `target`.
std::filesystem::path previous_version_of(const std::filesystem::path& target);

// Replaces the process with the program at its own path (the new one after an install),
// with the same arguments. Returns only on failure: when the new program cannot be
// started and the previous one waits beside it, the previous one is put back first, so
// the path again holds the program that is still running.
Status restart();

// Once the program has started: drops what an earlier install left beside the program
// (the previous version, a temporary file of an interrupted install).
void forget_previous_version();

}  // namespace tarno::updater
