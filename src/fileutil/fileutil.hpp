#pragma once
// Where a received file lands: sender-chosen relative paths become new files inside the
// download folder that never leave it and never replace anything. A file is written
// while it has no name in its folder (or only a hidden temporary one) and gets its final
// name only once it is complete and verified, so a reception cut short, even by a crash,
// never leaves a partial file under that name.

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// Hidden temporaries are named kTempPrefix, 16 lowercase hexadecimal digits and
// kTempSuffix; one that no running reception holds locked is a leftover of a crash. No
// received file can be named so: sanitize_component drops leading full stops.
inline constexpr std::string_view kTempPrefix = ".tarno-";
inline constexpr std::string_view kTempSuffix = ".part";

// What the files of one reception share: how they are kept until they are placed, and
// the folders already cleared of leftovers. Safe to use from one thread at a time or more.
class Staging {
 public:
  enum class Kind {
    unnamed,  // no name at all (O_TMPFILE) where the file system allows it, else named
    named,    // always a hidden temporary
  };
  explicit Staging(Kind kind = Kind::unnamed) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // True the first time it is asked about the folder.
  bool first_visit(const std::filesystem::path& folder);

 private:
  Kind kind_;
  std::mutex mutex_;
  std::set<std::string> visited_;
};

// A file being received, open for writing in its destination folder under no final name
// yet. Dropping it unplaced removes it.
class PendingFile {
 public:
  PendingFile(UniqueFd dir, std::filesystem::path folder, std::string file_name, UniqueFd fd, std::string temp_name);
  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) noexcept;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  // The folder it is placed in and the name it asks for (before any numbering).
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& file_name() const { return file_name_; }
  // The hidden temporary's name; empty when the file has no name yet.
  const std::string& temp_name() const { return temp_name_; }

  // Gives the file the first free candidate of its name (see unique_path) and closes it.
  // Nothing that exists is ever replaced. Result: the file's path.
  Result<std::filesystem::path> place();

 private:
  void discard();
  UniqueFd dir_;
  std::filesystem::path folder_;
  std::string file_name_;
  UniqueFd fd_;
  std::string temp_name_;
};

std::string sanitize_component(std::string_view piece);
std::vector<std::string> split_rel_path(std::string_view rel_path);

// Offers the candidates for `file_name` in order (the name itself, then "stem (1).ext",
// "stem (2).ext", ...) to `take`, which returns 0 when it took the name, EEXIST when the
// name is taken, or any other errno, which ends the search. Result: the name taken.
Result<std::string> unique_path(std::string_view file_name, const std::function<int(const std::string&)>& take);

// The folders of `rel_path` below the download folder (created as needed, never through a
// link) and a new file there that is not yet placed. Leftovers of crashed receptions in
// that folder are removed on the reception's first visit.
Result<PendingFile> dest_path(const std::filesystem::path& download_dir, std::string_view rel_path,
                              Staging& staging);
Result<PendingFile> dest_path(const std::filesystem::path& download_dir, std::string_view rel_path);

// Removes the temporaries in the folder open as `dir_fd` that no running reception holds.
void remove_leftovers(int dir_fd);

}  // namespace tarno::fileutil
