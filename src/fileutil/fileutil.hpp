#pragma once
// Where a received file lands: sender-chosen relative paths become new files inside the
// download folder that never leave it and never replace anything.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tarno::fileutil {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A file that dest_path has just created, empty and open for writing.
struct DestFile {
  std::filesystem::path path;
  UniqueFd fd;
};

std::string sanitize_component(std::string_view piece);
std::vector<std::string> split_rel_path(std::string_view rel_path);
Result<DestFile> unique_path(const std::filesystem::path& folder, std::string_view file_name);
Result<DestFile> dest_path(const std::filesystem::path& download_dir, std::string_view rel_path);

}  // namespace tarno::fileutil
