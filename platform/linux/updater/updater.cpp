#include "updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "process/cmdline.hpp"
#include "updater/executable.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace tarno::updater {

namespace {

constexpr size_t kManifestLimit = 1 << 20;         // a manifest is a few hundred bytes
constexpr size_t kPackageLimit = size_t{512} << 20;  // far above any build of the program

Error os_error(const std::string& what, int err) {
  Error e = Error::from_errno(err);
  e.text = what + ": " + e.text;
  return e;
}

// One HTTPS GET into memory. Certificates are verified as usual; CURL_CA_BUNDLE or
// SSL_CERT_FILE name the trusted roots when set (libcurl itself reads neither).
struct Fetch {
  size_t limit = 0;
  const std::function<void(Event)>* on_event = nullptr;
  CURL* curl = nullptr;
  std::vector<uint8_t> body;
  bool started = false;
  bool too_large = false;

  void start() {
    if (started) return;
    started = true;
    Event ev{Event::Kind::started, std::nullopt, 0};
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      ev.content_length = static_cast<uint64_t>(length);
    if (on_event && *on_event) (*on_event)(ev);
  }

  static size_t on_data(char* data, size_t size, size_t count, void* self_ptr) {
    auto& self = *static_cast<Fetch*>(self_ptr);
    const size_t n = size * count;
    if (self.body.size() + n > self.limit) {
      self.too_large = true;
      return 0;  // makes curl stop with a write error
    }
    self.start();
    self.body.insert(self.body.end(), data, data + n);
    if (self.on_event && *self.on_event) (*self.on_event)(Event{Event::Kind::progress, std::nullopt, n});
    return n;
  }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::vector<uint8_t>> https_get(const std::string& url, size_t limit, const std::string& what,
                                       const std::function<void(Event)>* on_event) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return Error{ErrorKind::other, "could not start the download of the " + what};
  Fetch fetch;
  fetch.limit = limit;
  fetch.on_event = on_event;
  fetch.curl = curl;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  // A stalled server fails the download instead of holding it forever.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tarno-updater");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Fetch::on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
  const char* ca = std::getenv("CURL_CA_BUNDLE");
  if (!ca || !*ca) ca = std::getenv("SSL_CERT_FILE");
  if (ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) fetch.start();  // an empty body still has a start
  curl_easy_cleanup(curl);
  if (fetch.too_large) return Error{ErrorKind::invalid_data, "the " + what + " is larger than allowed"};
  if (rc != CURLE_OK) {
    const std::string reason = detail[0] ? detail : curl_easy_strerror(rc);
    return Error{rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : ErrorKind::connection,
                 "could not download the " + what + ": " + reason};
  }
  return std::move(fetch.body);
}

std::optional<std::string> string_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The executable's own path; after it was replaced the kernel adds " (deleted)".
Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error("cannot find the program's own file", ec.value());
  std::string text = exe.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted) && !std::filesystem::exists(exe))
    text.resize(text.size() - kDeleted.size());
  return std::filesystem::path(text);
}

Status write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno();
    done += static_cast<size_t>(n);
  }
  return Ok{};
}

void sync_folder(const std::filesystem::path& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// A second name for the program about to be replaced; a copy where the file system has
// no hard links.
Status keep_previous(const std::filesystem::path& target, const std::filesystem::path& previous) {
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
    return os_error("cannot keep the previous version as " + previous.string(), errno);
  if (::link(target.c_str(), previous.c_str()) == 0) return Ok{};
  std::error_code ec;
  std::filesystem::copy_file(target, previous, ec);
  if (ec) {
    std::filesystem::remove(previous, ec);
    return os_error("cannot keep the previous version as " + previous.string(), ec.value());
  }
  int fd = ::open(previous.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return Ok{};
}

// Writes the new program beside the old one, gives the old one a second name and renames
// the new one over it, so that the path always holds either the old file or all of the
// new one, and the old one is still there when the new one fails to start.
Status replace_file(const std::filesystem::path& target_in, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  // Replace what a symbolic link points to, not the link.
  std::filesystem::path target = std::filesystem::canonical(target_in, ec);
  if (ec) return os_error("cannot find " + target_in.string(), ec.value());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return os_error("cannot read " + target.string(), errno);
  if (!S_ISREG(st.st_mode)) return Error{ErrorKind::invalid_data, target.string() + " is not a regular file"};

  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return os_error("cannot write the update beside " + target.string(), errno);

  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (Status s = write_all(fd, bytes); !s.ok()) return fail(Error{s.error().kind, "cannot write the update: " + s.error().text});
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(os_error("cannot set the update's mode", errno));
  // Keep the owner when we may (as root); otherwise the new file stays ours.
  [[maybe_unused]] const int chowned = ::fchown(fd, st.st_uid, st.st_gid);
  if (::fsync(fd) != 0) return fail(os_error("cannot write the update", errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(os_error("cannot write the update", errno));
  const std::filesystem::path previous = previous_version_of(target);
  if (Status s = keep_previous(target, previous); !s.ok()) return fail(s.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = os_error("cannot replace " + target.string(), errno);
    ::unlink(previous.c_str());
    return fail(e);
  }
  // Make the renames themselves durable.
  sync_folder(target.parent_path());
  return Ok{};
}

std::string without_v(std::string_view version) {
  return std::string(version.starts_with('v') ? version.substr(1) : version);
}

// The signer vouches for the trusted comment as for the file: "tarno VERSION PLATFORM".
// It must name the release that the manifest offers, newer than the running version and
// for this platform, so that an older or a foreign package, genuinely signed, cannot pass
// for the update.
Status check_signed_release(std::string_view comment, const UpdateInfo& update) {
  std::vector<std::string_view> words;
  for (size_t start = 0; start <= comment.size();) {
    const size_t space = std::min(comment.find(' ', start), comment.size());
    words.push_back(comment.substr(start, space - start));
    start = space + 1;
  }
  const bool named = words.size() == 3 && words[0] == "tarno";
  auto signed_version = parse_version(named ? words[1] : std::string_view());
  if (!named || !signed_version.ok()) {
    std::string shown(comment.substr(0, 100));
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return Error{ErrorKind::invalid_data,
                 "the update's signature does not name a Tarno release (its trusted comment reads \"" + shown + "\")"};
  }
  const std::string signed_text = without_v(words[1]);
  if (signed_text != without_v(update.version))
    return Error{ErrorKind::invalid_data, "the update is signed as version " + signed_text + ", not " +
                                              without_v(update.version) + " as the release manifest says"};
  auto running = parse_version(update.current_version);
  if (!running.ok()) return running.error();
  if (compare(*signed_version, *running) <= 0)
    return Error{ErrorKind::invalid_data, "the update is signed as version " + signed_text +
                                              ", which is not newer than the running version " +
                                              without_v(update.current_version)};
  if (words[2] != platform_key())
    return Error{ErrorKind::invalid_data, "the update is signed for " + std::string(words[2]) +
                                              ", not for this computer (" + std::string(platform_key()) + ")"};
  return Ok{};
}

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

Result<std::optional<UpdateInfo>> parse_manifest(std::string_view json, const std::string& current_version) {
  auto current = parse_version(current_version);
  if (!current.ok()) return current.error();
  const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Error{ErrorKind::invalid_data, "the release manifest is not a JSON object"};
  auto version_text = string_field(doc, "version");
  if (!version_text) return Error{ErrorKind::invalid_data, "the release manifest has no version"};
  auto version = parse_version(*version_text);
  if (!version.ok()) return Error{ErrorKind::invalid_data, "the release manifest's version is " + version.error().text};
  if (compare(*version, *current) <= 0) return std::optional<UpdateInfo>{};

  const std::string platform(platform_key());
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object())
    return Error{ErrorKind::not_found, "the release has no package for " + platform};
  const nlohmann::json& entry = (*platforms)[platform];
  UpdateInfo info;
  info.version = *version_text;
  info.notes = string_field(doc, "notes").value_or("");
  info.pub_date = string_field(doc, "pub_date").value_or("");
  auto url = string_field(entry, "url");
  auto signature = string_field(entry, "signature");
  if (!url || !signature || signature->empty())
    return Error{ErrorKind::invalid_data, "the release manifest's " + platform + " entry needs a url and a signature"};
  if (!url->starts_with("https://"))
    return Error{ErrorKind::invalid_data, "the release package is not offered over https"};
  info.url = *url;
  info.signature = *signature;
  info.current_version = current_version;
  return std::optional<UpdateInfo>(std::move(info));
}

Result<std::optional<UpdateInfo>> check(const std::string& endpoint, const std::string& current_version) {
  auto body = https_get(endpoint, kManifestLimit, "release manifest", nullptr);
  if (!body.ok()) return body.error();
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  return parse_manifest(text, current_version);
}

Status download_and_install_to(const UpdateInfo& update, const std::string& public_key_base64,
                               const std::function<void(Event)>& on_event, const std::filesystem::path& target) {
  if (!update.url.starts_with("https://"))
    return Error{ErrorKind::invalid_data, "the release package is not offered over https"};
  // Learn that the folder is closed to us before the download, not after it.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(target, ec);
  if (ec) return os_error("cannot find " + target.string(), ec.value());
  if (::access(real.parent_path().c_str(), W_OK | X_OK) != 0)
    return os_error("cannot write the update beside " + real.string(), errno);
  auto package = https_get(update.url, kPackageLimit, "update", &on_event);
  if (!package.ok()) return package.error();
  if (on_event) on_event(Event{Event::Kind::finished, std::nullopt, 0});
  if (package->empty()) return Error{ErrorKind::invalid_data, "the downloaded update is empty"};
  // Nothing touches the installed program before all of this holds.
  auto comment = verify_minisign(*package, public_key_base64, update.signature);
  if (!comment.ok()) return comment.error();
  if (Status s = check_signed_release(*comment, update); !s.ok()) return s;
  if (Status s = check_executable(*package); !s.ok())
    return Error{ErrorKind::invalid_data, "the update is not a program for this computer: " + s.error().text};
  return replace_file(target, *package);
}

Status download_and_install(const UpdateInfo& update, const std::string& public_key_base64,
                            std::function<void(Event)> on_event) {
  auto exe = own_executable();
  if (!exe.ok()) return exe.error();
  return download_and_install_to(update, public_key_base64, on_event, *exe);
}

std::filesystem::path previous_version_of(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".previous");
}

Status restart() {
  auto exe = own_executable();
  if (!exe.ok()) return exe.error();
  std::vector<std::string> args = process::command_line();
  if (args.empty()) args.push_back(exe->string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image must not inherit our sockets and files; a kernel without close_range
  // leaves them to the descriptors' own close-on-exec flags.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(exe->c_str(), argv.data());
  const Error failed = Error::from_errno();

  // The exec failed before anything of this process was given up. After an install the
  // program it replaced waits beside the new one: put it back, so that the path holds a
  // program that starts (this one, still running).
  const std::filesystem::path previous = previous_version_of(*exe);
  if (::access(previous.c_str(), F_OK) != 0)
    return Error{failed.kind, "cannot restart " + exe->string() + ": " + failed.text};
  std::string text = "cannot start the new version: " + failed.text;
  if (::rename(previous.c_str(), exe->c_str()) == 0) {
    sync_folder(exe->parent_path());
    text += "; the previous version was put back";
  } else {
    text += "; the previous version keeps running but " + os_error("could not be put back", errno).text +
            " (it waits as " + previous.string() + ")";
  }
  return Error{failed.kind, text};
}

void forget_previous_version() {
  auto exe = own_executable();
  if (!exe.ok()) return;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(*exe, ec);
  if (ec) return;
  std::filesystem::remove(previous_version_of(target), ec);
  const std::string unfinished = "." + target.filename().string() + ".update-";
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec))
    if (entry.path().filename().string().starts_with(unfinished)) std::filesystem::remove(entry.path(), ec);
}

}  // namespace tarno::updater
