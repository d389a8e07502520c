#pragma once
// Turns the chosen paths (files and folders, in the user's order) into the flat list of
// regular files that one transfer sends.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "protocol_io/records.hpp"
#include "runtime/runtime.hpp"

namespace tarno {

struct OutgoingFile {
  std::filesystem::path path;  // absolute path the file is read from
  std::string rel_path;        // "/"-separated path inside the transfer
  uint64_t size = 0;           // length when collected; at most this much is sent
  bool chosen = false;         // chosen itself: a link at `path` leads to the file
};

// Every file-system call runs on `rt`'s blocking pool, one at a time.
rt::Task<Result<std::vector<OutgoingFile>>> collect_files(std::vector<std::string> paths,
                                                          rt::Runtime& rt = rt::Runtime::get());
std::string path_file_name(const std::filesystem::path& path);
OfferedFile make_offered_file(const OutgoingFile& file);

}  // namespace tarno
