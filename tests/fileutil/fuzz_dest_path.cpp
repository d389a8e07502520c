// libFuzzer target: any bytes as a sender's relative path. Whatever dest_path does, a file
// it creates is new and empty and waits in a folder inside the download folder; once
// placed it lies there under a plain name, nothing is left behind, and nothing that existed
// before (inside or outside the folder) changes.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "fileutil/fileutil.hpp"

namespace fs = std::filesystem;

namespace {

struct Sentinel {
  fs::path path;
  ino_t ino;
  off_t size;
};

struct Fixture {
  fs::path root;      // holds the download folder and a folder beside it
  fs::path download;  // as the receiver names it: a link to the real folder
  fs::path real_download;
  fs::path outside;
  std::vector<Sentinel> sentinels;
  size_t outside_entries = 0;
  size_t inside_entries = 0;

  Fixture() {
    // Folder creation on a journaling disk dominates the run time; memory is much faster.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "tarno-fuzz-dest-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    real_download = root / "real-downloads";
    download = root / "downloads";
    outside = root / "outside";
    fs::create_directories(real_download / "kept");
    fs::create_directories(outside / "sub");
    fs::create_directory_symlink(real_download, download);
    put(outside / "secret.txt", "outside");
    put(outside / "sub" / "x", "outside");
    put(real_download / "kept" / "a.txt", "inside");
    put(real_download / "a.txt", "inside");
    put(real_download / "x", "a file where a folder may be wanted");
    // Links that an attacker might have placed earlier: to a folder and a file outside.
    fs::create_directory_symlink(outside, real_download / "out");
    fs::create_directory_symlink(outside, real_download / "kept" / "up");
    fs::create_symlink(outside / "secret.txt", real_download / "secret.txt");
    fs::create_directory_symlink("..", real_download / "dotdot");
    outside_entries = count_entries(outside);
    inside_entries = count_entries(real_download);
  }

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
    struct stat st {};
    ::stat(p.c_str(), &st);
    sentinels.push_back({p, st.st_ino, st.st_size});
  }

  static size_t count_entries(const fs::path& dir) {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "dest_path fault: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string real(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

bool inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The properties every component promises: a plain name for any file system we write to.
void check_component(const std::string& c) {
  if (c.empty()) fail("empty component", c);
  if (c.find_first_not_of('.') == std::string::npos) fail("full stops only", c);
  if (!tarno::utf8::valid(c)) fail("invalid UTF-8", c);
  for (unsigned char b : c) {
    if (b < 0x20 || std::strchr("<>:\"|?*/\\", b) != nullptr) fail("forbidden character", c);
  }
}

// Removes the folders that an input made (also when it failed afterwards), deepest first,
// so that the next input meets the same fixture. Walks by descriptor without following
// links, like dest_path, and removes only empty folders.
void remove_empty_folders(const fs::path& download, const std::vector<std::string>& components) {
  std::vector<int> fds{::open(download.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (size_t i = 0; i + 1 < components.size() && fds.back() >= 0; ++i) {
    const int fd = ::openat(fds.back(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (size_t j = fds.size() - 1; j >= 1; --j) {
    if (::unlinkat(fds[j - 1], components[j - 1].c_str(), AT_REMOVEDIR) != 0) break;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  const std::string real_dl = real(f.real_download);

  auto r = tarno::fileutil::dest_path(f.download, rel);
  if (r.ok()) {
    struct stat by_fd {};
    if (::fstat(r->fd(), &by_fd) != 0 || by_fd.st_size != 0 || !S_ISREG(by_fd.st_mode))
      fail("not a new empty file", r->folder().string());
    const std::string folder = real(r->folder());
    if (folder != real_dl && !inside(folder, real_dl)) fail("pending outside the download folder", folder);
    check_component(r->file_name());
    auto placed = r->place();
    if (!placed.ok()) fail("not placed", placed.error().text);
    const fs::path created = *placed;
    struct stat by_path {};
    if (::lstat(created.c_str(), &by_path) != 0 || by_path.st_ino != by_fd.st_ino)
      fail("placed path is not the file written", created.string());
    const std::string parent = real(created.parent_path());
    if (parent != real_dl && !inside(parent, real_dl)) fail("created outside the download folder", parent);
    const fs::path below = created.lexically_relative(f.download);
    if (below.empty() || *below.begin() == "..") fail("path not below the download folder", created.string());
    for (const auto& c : below) check_component(c.string());
    ::unlink(created.c_str());
  }
  remove_empty_folders(f.real_download, tarno::fileutil::split_rel_path(rel));

  for (const auto& s : f.sentinels) {
    struct stat st {};
    if (::lstat(s.path.c_str(), &st) != 0 || st.st_ino != s.ino || st.st_size != s.size)
      fail("an existing file changed", s.path.string());
  }
  if (Fixture::count_entries(f.outside) != f.outside_entries) fail("something appeared outside", f.outside.string());
  if (Fixture::count_entries(f.real_download) != f.inside_entries) fail("something was left behind", std::string(rel));
  return 0;
}
