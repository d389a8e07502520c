#include "send/collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "common/utf8.hpp"

namespace tarno {
namespace {

// Only regular files are offered: a FIFO, a device or a socket is skipped like a link
// (reading one could wait for ever, or never end).
enum class Kind { file, folder, link, other };

Kind classify(mode_t mode) {
  if (S_ISREG(mode)) return Kind::file;
  if (S_ISDIR(mode)) return Kind::folder;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

struct Metadata {
  Kind kind = Kind::file;
  uint64_t size = 0;
};

// One entry of a folder listing, judged by the entry itself (links not followed).
struct ListedEntry {
  std::string name;  // raw bytes of the name, as the file system has it
  Kind kind = Kind::file;
  uint64_t size = 0;
};

// A chosen path is judged by its target: a link to a folder is walked.
Result<Metadata> read_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::from_errno();
  return Metadata{classify(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

// Opens, lists and reads the metadata of one folder in a single job. `follow` is true only
// for the chosen folder itself; folders met in the walk were judged without following
// links, so one swapped for a link in the meantime fails here instead of leading elsewhere.
Result<std::vector<ListedEntry>> list_folder(const std::filesystem::path& folder, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = ::open(folder.c_str(), flags);
  if (fd < 0) return Error::from_errno();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  std::vector<ListedEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return Error::from_errno();
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    ListedEntry entry{std::string(name), Kind::file, 0};
    // The listing's type is trusted where the file system fills it in; only files need
    // their size, which costs one fstatat.
    if (ent->d_type == DT_LNK) {
      entry.kind = Kind::link;
    } else if (ent->d_type == DT_DIR) {
      entry.kind = Kind::folder;
    } else if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN) {
      entry.kind = Kind::other;
    } else {
      struct stat st {};
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::from_errno();
      entry.kind = classify(st.st_mode);
      entry.size = static_cast<uint64_t>(st.st_size);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

struct PendingFolder {
  std::filesystem::path path;
  std::string prefix;
  bool follow = false;
};

// Takes its inputs by reference (the caller awaits it at once): GCC 12 destroyed an
// aggregate built in the call and passed by value here twice.
rt::Task<Status> walk_folder(rt::Runtime& rt, const std::filesystem::path& root, const std::string& prefix,
                             std::vector<OutgoingFile>& out) {
  std::vector<PendingFolder> stack;
  stack.push_back(PendingFolder{root, prefix, true});
  while (!stack.empty()) {
    PendingFolder current = std::move(stack.back());
    stack.pop_back();
    auto job = [path = current.path, follow = current.follow] { return list_folder(path, follow); };
    auto listed = co_await rt::blocking(rt, std::move(job));
    if (!listed) co_return std::move(listed).error();
    for (ListedEntry& entry : *listed) {
      std::filesystem::path entry_path = current.path / entry.name;
      std::string rel_path = current.prefix + "/" + utf8::lossy(entry.name);
      switch (entry.kind) {
        case Kind::folder:
          stack.push_back(PendingFolder{std::move(entry_path), std::move(rel_path), false});
          break;
        case Kind::link:
        case Kind::other:
          break;
        case Kind::file:
          out.push_back(OutgoingFile{std::move(entry_path), std::move(rel_path), entry.size, false});
          break;
      }
    }
  }
  co_return Ok{};
}

}  // namespace

rt::Task<Result<std::vector<OutgoingFile>>> collect_files(std::vector<std::string> paths, rt::Runtime& rt) {
  std::vector<OutgoingFile> files;
  for (const std::string& chosen : paths) {
    // Names come from the path as chosen; the file is opened by its absolute path.
    const std::string name = path_file_name(chosen);
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(chosen, ec);
    if (ec) path = chosen;
    auto job = [path] { return read_metadata(path); };
    auto meta = co_await rt::blocking(rt, std::move(job));
    if (!meta) co_return std::move(meta).error();
    switch (meta->kind) {
      case Kind::file:
        files.push_back(OutgoingFile{path, name, meta->size, true});
        break;
      case Kind::folder: {
        auto walked = co_await walk_folder(rt, path, name, files);
        if (!walked) co_return std::move(walked).error();
        break;
      }
      case Kind::link:
      case Kind::other:
        break;
    }
  }
  co_return files;
}

std::string path_file_name(const std::filesystem::path& path) {
  // The last component that is a plain name; trailing separators and "." components do
  // not count, while a path ending in ".." or a root has no name.
  const std::string& s = path.native();
  std::string_view last;
  bool have = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    const std::string_view piece = std::string_view(s).substr(i, j - i);
    if (!piece.empty() && piece != ".") {
      last = piece;
      have = true;
    }
    i = j + 1;
  }
  if (!have || last == ".." || !utf8::valid(last)) return "file";
  return std::string(last);
}

OfferedFile make_offered_file(const OutgoingFile& file) {
  return OfferedFile{path_file_name(file.path), file.rel_path, file.size};
}

}  // namespace tarno
