#pragma once
// The operating-system facts that the state starts from.

#include <filesystem>
#include <optional>
#include <string>

namespace tarno::system {

// The whole content of a settings file: a regular file (links followed) of at most
// `max_bytes`. Anything else (missing, unreadable, larger, a folder, a FIFO, a device)
// gives nothing, and never makes the caller wait or hold more than `max_bytes`.
std::optional<std::string> read_settings_file(const std::filesystem::path& path, size_t max_bytes);

// The computer's host name, when it can be read, is not empty and is valid UTF-8.
std::optional<std::string> host_name();
// The user's download folder as the XDG user-dirs name it, else ~/Downloads when it
// exists; nothing when neither is known.
std::optional<std::filesystem::path> downloads_folder();
// $TMPDIR, else /tmp.
std::filesystem::path temp_folder();

}  // namespace tarno::system
