#include "fileutil/fileutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <cerrno>
#include <cstdint>

#include "common/utf8.hpp"

namespace tarno::fileutil {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr std::string_view kFallbackName = "received_file";

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool all_full_stops(std::string_view s) { return s.find_first_not_of('.') == std::string_view::npos; }

std::string_view trim_full_stops(std::string_view s) {
  const size_t begin = s.find_first_not_of('.');
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of('.');
  return s.substr(begin, end - begin + 1);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows refuses these as names whatever the extension, so "con.txt" is as bad as "CON";
// it also ignores trailing spaces before the first full stop.
bool is_reserved_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() < 4) return false;
  const std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  const std::string_view tail = std::string_view(upper).substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  // Superscript one, two and three.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

// Splits a file name into stem and extension at its last full stop; a leading full stop
// alone (".hidden") does not start an extension.
struct StemExt {
  std::string_view stem;
  std::string_view ext;
  bool has_ext = false;
};

StemExt split_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

std::string candidate_name(const StemExt& parts, uint64_t n) {
  std::string out(parts.stem);
  out += " (";
  out += std::to_string(n);
  out += ')';
  if (parts.has_ext) {
    out += '.';
    out += parts.ext;
  }
  return out;
}

// A name that openat would read as anything but one entry of the folder.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The hidden temporaries this process is writing. Where file locks are emulated by
// byte-range locks (NFS), a process is granted its own lock again, so the lock alone does
// not keep one reception's sweep from another reception's file.
std::mutex live_mutex;
std::set<std::pair<dev_t, ino_t>> live_temporaries;

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 16 + kTempSuffix.size()) return false;
  if (name.substr(0, kTempPrefix.size()) != kTempPrefix) return false;
  if (name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) return false;
  const std::string_view digits = name.substr(kTempPrefix.size(), 16);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string random_temp_name() {
  uint8_t bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // No random source: a clock and a counter keep clashes rare, and the creation with
      // O_EXCL catches any.
      static std::atomic<uint64_t> counter{0};
      const uint64_t v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         (counter.fetch_add(1) << 48);
      std::memcpy(bytes, &v, sizeof bytes);
      break;
    }
  }
  static const char* hex = "0123456789abcdef";
  std::string name(kTempPrefix);
  for (uint8_t b : bytes) {
    name += hex[b >> 4];
    name += hex[b & 0x0F];
  }
  name += kTempSuffix;
  return name;
}

// Linking a file that has no name needs its /proc/self/fd entry.
bool can_name_unnamed_files() {
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok;
}

// A new hidden temporary in the folder open as `dir_fd`, locked for as long as it stays
// open: a sweep leaves alone every temporary it cannot lock.
Result<std::pair<UniqueFd, std::string>> create_temporary(int dir_fd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = random_temp_name();
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
      if (errno == EEXIST) continue;
      return Error::from_errno();
    }
    // Where locks are not to be had, a sweep cannot lock it either, and so leaves it.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat by_fd {}, by_name {};
    if (::fstat(fd.get(), &by_fd) != 0) return Error::from_errno();
    {
      // A sweep that came between the creation and the lock may have removed it: then
      // the name no longer leads to this file, and another one is made.
      std::lock_guard lock(live_mutex);
      if (::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(by_fd, by_name)) continue;
      live_temporaries.emplace(by_fd.st_dev, by_fd.st_ino);
    }
    return std::pair{std::move(fd), std::move(name)};
  }
  return Error::from_errno(EEXIST);
}

void forget_temporary(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard lock(live_mutex);
  live_temporaries.erase({st.st_dev, st.st_ino});
}

Result<UniqueFd> open_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno();
  return UniqueFd(fd);
}

// Enters (creating it when missing) the folder `name` inside `parent_fd` without following
// a link: a link in its place fails the open, so nothing is ever created behind one.
Result<UniqueFd> enter_folder(int parent_fd, const std::string& name) {
  if (::mkdirat(parent_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return Error::from_errno();
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::from_errno();
  return UniqueFd(fd);
}

}  // namespace

std::string sanitize_component(std::string_view piece) {
  const std::string text = utf8::lossy(piece);
  std::string_view s = text;

  const size_t last_sep = s.find_last_of("/\\");
  if (last_sep != std::string_view::npos) s.remove_prefix(last_sep + 1);

  std::string cleaned;
  cleaned.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) continue;
    switch (c) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        cleaned += '_';
        break;
      default:
        cleaned += c;
    }
  }

  // One pass each, on purpose: "a. ." ends as "a.", not "a".
  std::string_view t = utf8::trim(cleaned);
  t = trim_full_stops(t);
  t = utf8::trim(t);

  std::string out = t.empty() || all_full_stops(t) ? std::string(kFallbackName) : std::string(t);
  if (is_reserved_device_name(out)) out.insert(0, 1, '_');
  return out;
}

std::vector<std::string> split_rel_path(std::string_view rel_path) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= rel_path.size()) {
    size_t end = start;
    while (end < rel_path.size() && !is_separator(rel_path[end])) ++end;
    const std::string_view piece = rel_path.substr(start, end - start);
    if (!piece.empty() && piece != "." && piece != "..") components.push_back(sanitize_component(piece));
    start = end + 1;
  }
  if (components.empty()) components.emplace_back(kFallbackName);
  return components;
}

bool Staging::first_visit(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  return visited_.insert(folder.native()).second;
}

PendingFile::PendingFile(UniqueFd dir, std::filesystem::path folder, std::string file_name, UniqueFd fd,
                         std::string temp_name)
    : dir_(std::move(dir)),
      folder_(std::move(folder)),
      file_name_(std::move(file_name)),
      fd_(std::move(fd)),
      temp_name_(std::move(temp_name)) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    discard();
    dir_ = std::move(o.dir_);
    folder_ = std::move(o.folder_);
    file_name_ = std::move(o.file_name_);
    fd_ = std::move(o.fd_);
    temp_name_ = std::move(o.temp_name_);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (!fd_) return;
  // A file without a name goes when it is closed; a temporary is removed while still
  // locked, so no sweep can meet it half gone.
  if (!temp_name_.empty()) {
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    forget_temporary(fd_.get());
  }
  fd_ = UniqueFd();
  dir_ = UniqueFd();
}

Result<std::filesystem::path> PendingFile::place() {
  if (!fd_) return Error::from_errno(EBADF);
  const std::string unnamed = "/proc/self/fd/" + std::to_string(fd_.get());
  bool rename_no_replace = true;
  // Each way of taking a name fails with EEXIST when anything, even a dangling link,
  // already has it: nothing is ever replaced.
  auto take = [&](const std::string& name) -> int {
    if (temp_name_.empty())
      return ::linkat(AT_FDCWD, unnamed.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    if (rename_no_replace) {
      if (::renameat2(dir_.get(), temp_name_.c_str(), dir_.get(), name.c_str(), RENAME_NOREPLACE) == 0) return 0;
      if (errno != EINVAL && errno != ENOSYS) return errno;
      // The file system cannot rename without replacing: a second link, then the
      // temporary name goes.
      rename_no_replace = false;
    }
    if (::linkat(dir_.get(), temp_name_.c_str(), dir_.get(), name.c_str(), 0) != 0) return errno;
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    return 0;
  };
  auto name = unique_path(file_name_, take);
  if (!name) return std::move(name).error();
  if (!temp_name_.empty()) forget_temporary(fd_.get());
  temp_name_.clear();
  fd_ = UniqueFd();
  dir_ = UniqueFd();
  return folder_ / *name;
}

Result<std::string> unique_path(std::string_view file_name, const std::function<int(const std::string&)>& take) {
  if (!is_plain_name(file_name)) return Error::from_errno(EINVAL);
  const StemExt parts = split_extension(file_name);
  std::string name(file_name);
  for (uint64_t n = 1;; ++n) {
    const int err = take(name);
    if (err == 0) return name;
    if (err != EEXIST) return Error::from_errno(err);
    name = candidate_name(parts, n);
  }
}

void remove_leftovers(int dir_fd) {
  std::vector<std::string> names;
  {
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
      ::close(list_fd);
      return;
    }
    while (const dirent* ent = ::readdir(dir))
      if (is_temp_name(ent->d_name)) names.emplace_back(ent->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat by_fd {}, by_name {};
    if (::fstat(fd.get(), &by_fd) != 0 || !S_ISREG(by_fd.st_mode)) continue;
    // Locked: a reception, here or in another program, is still writing it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::lock_guard lock(live_mutex);
    if (live_temporaries.count({by_fd.st_dev, by_fd.st_ino}) != 0) continue;
    if (::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && same_file(by_fd, by_name))
      ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

Result<PendingFile> dest_path(const std::filesystem::path& download_dir, std::string_view rel_path,
                              Staging& staging) {
  const std::vector<std::string> components = split_rel_path(rel_path);

  // The download folder itself may be a link; everything below it is walked by descriptor.
  auto dir = open_folder(download_dir);
  if (!dir) return std::move(dir).error();
  std::filesystem::path folder = download_dir;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = enter_folder(dir->get(), components[i]);
    if (!next) return std::move(next).error();
    dir = std::move(next);
    folder /= components[i];
  }
  const std::string& name = components.back();
  if (!is_plain_name(name)) return Error::from_errno(EINVAL);
  // The name is only taken at the end: a name too long for any folder fails now, before
  // any byte is written.
  if (name.size() > NAME_MAX) return Error::from_errno(ENAMETOOLONG);
  if (staging.first_visit(folder)) remove_leftovers(dir->get());

  if (staging.kind() == Staging::Kind::unnamed && can_name_unnamed_files()) {
    UniqueFd fd(::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd) return PendingFile(std::move(*dir), std::move(folder), name, std::move(fd), {});
    // Only a file system (or kernel) without unnamed files falls back to a temporary.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Error::from_errno();
  }
  auto temp = create_temporary(dir->get());
  if (!temp) return std::move(temp).error();
  return PendingFile(std::move(*dir), std::move(folder), name, std::move(temp->first), std::move(temp->second));
}

Result<PendingFile> dest_path(const std::filesystem::path& download_dir, std::string_view rel_path) {
  Staging staging;
  return dest_path(download_dir, rel_path, staging);
}

}  // namespace tarno::fileutil
