#include "fileutil/fileutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Creates the first free candidate inside the folder open as `dir_fd`. O_EXCL makes the
// test and the creation one step, and O_NOFOLLOW keeps a dangling link from counting as free.
Result<DestFile> create_first_free(int dir_fd, const std::filesystem::path& folder, std::string_view file_name) {
  if (!is_plain_name(file_name)) return Error::from_errno(EINVAL);
  const StemExt parts = split_extension(file_name);
  std::string name(file_name);
  for (uint64_t n = 1;; ++n) {
    const int fd = ::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return DestFile{folder / name, UniqueFd(fd)};
    if (errno != EEXIST) return Error::from_errno();
    name = candidate_name(parts, n);
  }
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

Result<DestFile> unique_path(const std::filesystem::path& folder, std::string_view file_name) {
  auto dir = open_folder(folder);
  if (!dir) return std::move(dir).error();
  return create_first_free(dir->get(), folder, file_name);
}

Result<DestFile> dest_path(const std::filesystem::path& download_dir, std::string_view rel_path) {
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
  return create_first_free(dir->get(), folder, components.back());
}

}  // namespace tarno::fileutil
