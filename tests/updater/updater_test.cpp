// The updater against a local HTTPS server on 127.0.0.1 with a test CA, and packages
// signed by key pairs that minisign makes for this run. The packages are real programs:
// /bin/true, or a copy of this test binary where a test restarts into it.
#include "updater/updater.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "context/updater_key.hpp"
#include "process/cmdline.hpp"
#include "updater/executable.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string, so a
// missing record file shows up as an empty comparison rather than an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream truncates the file and is closed at the end of this statement, so the bytes
// are on disk before the next line of the caller reads or serves them.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// An unset variable and one set to the empty string both come back empty, so callers cannot tell
// them apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A copy of this test binary started with TARNO_UPDATER_TEST_STAGE plays the installed
// program for one step and leaves at once, instead of running the tests:
//   install    installs the release that the environment names over its own file, then
//              restarts; exits 44 when the install fails, 43 when the restart does;
//   restarted  the program after the restart: settles the install and records its
//              arguments, one a line; exits 42.
// Whatever fails is written to TARNO_UPDATER_TEST_RECORD.
const int stage = [] {
  // This initializer runs during static initialization, before the test runner's main, so a child
  // started with a stage never reaches the tests; an empty stage gives 0 and the binary runs its
  // tests as usual.
  const std::string stage = env("TARNO_UPDATER_TEST_STAGE");
  if (stage.empty()) return 0;
  const std::string record = env("TARNO_UPDATER_TEST_RECORD");
  // The restarted program settles the install first, so the file kept beside it for putting back
  // is gone before the parent lists the folder; _exit then skips static destructors and the test
  // runner entirely.
  if (stage == "restarted") {
    tarno::updater::forget_previous_version();
    std::string args;
    for (const std::string& a : tarno::process::command_line()) args += a + "\n";
    write_text(record, args);
    _exit(42);
  }
  if (stage == "install") {
    // Built like the fixture's release(): version 0.7.0 offered to a running 0.6.0, with the
    // package URL and signature handed over by the parent through the environment.
    const tarno::updater::UpdateInfo release{"0.7.0", "", "", env("TARNO_UPDATER_TEST_URL"),
                                             env("TARNO_UPDATER_TEST_SIGNATURE"), "0.6.0"};
    // No progress callback is passed here; only the returned status matters to this stage.
    const tarno::Status installed =
        tarno::updater::download_and_install(release, env("TARNO_UPDATER_TEST_KEY"), {});
    if (!installed.ok()) {
      write_text(record, "install: " + installed.error().text);
      _exit(44);
    }
    // The restarted image inherits this environment, so the stage must change before restart();
    // left at install, the new program would install again instead of recording its arguments.
    setenv("TARNO_UPDATER_TEST_STAGE", "restarted", 1);
    const tarno::Status restarted = tarno::updater::restart();
    // restart() is only expected to return when it fails, so any return, even with an ok status,
    // is recorded and ends in exit 43.
    write_text(record, "restart: " + (restarted.ok() ? std::string("returned") : restarted.error().text));
    _exit(43);
  }
  // Any other stage value is a mistake in the test setup and ends with exit 2.
  _exit(2);
}();

// The encoded length counts a terminating NUL, so the string is sized one longer than the text and
// cut back afterwards; for 3 input bytes that is 5 bytes allocated and 4 characters kept.
std::string base64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Output is discarded so only the exit code counts; ASSERT_EQ in a void helper only leaves this
// helper, so the caller goes on after a failed command, with the command text attached to the
// failure.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// ELF fixtures: a real program with one thing changed.
std::string with_header(std::string elf, const std::function<void(ElfW(Ehdr)&)>& change) {
  // The header is copied out with memcpy rather than cast in place, because the string's bytes
  // need not be aligned for the struct; elf is taken by value, so the caller's copy is never
  // changed. The input must hold at least a whole header.
  ElfW(Ehdr) h;
  std::memcpy(&h, elf.data(), sizeof h);
  change(h);
  std::memcpy(elf.data(), &h, sizeof h);
  return elf;
}

std::string with_interpreter_header(std::string elf, const std::function<void(ElfW(Phdr)&, char*)>& change) {
  ElfW(Ehdr) h;
  std::memcpy(&h, elf.data(), sizeof h);
  // Walks the program header table from e_phoff and changes only the first PT_INTERP entry: the
  // callback gets that header and a pointer to the loader name inside the file's bytes, and the
  // header is written back afterwards.
  for (size_t i = 0; i < h.e_phnum; ++i) {
    ElfW(Phdr) ph;
    char* at = elf.data() + h.e_phoff + i * sizeof ph;
    std::memcpy(&ph, at, sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    change(ph, elf.data() + ph.p_offset);
    std::memcpy(at, &ph, sizeof ph);
    return elf;
  }
  // A non-fatal failure: the test goes on with the unchanged program, which then fails its own
  // expectations.
  ADD_FAILURE() << "no loader named in the fixture";
  return elf;
}

// The program names a loader that this computer does not have, as a build for another
// C library would.
std::string with_missing_loader(const std::string& elf) {
  // The name is rewritten in place and the rest of its field is zero-filled, so the file keeps its
  // length and offsets and the name stays NUL-terminated; the assertion leaves room for that
  // terminating NUL.
  return with_interpreter_header(elf, [](ElfW(Phdr)& ph, char* name) {
    const std::string missing = "/nonexistent/ld.so";
    ASSERT_LT(missing.size(), ph.p_filesz);
    std::memset(name, 0, ph.p_filesz);
    std::memcpy(name, missing.data(), missing.size());
  });
}

}  // namespace

namespace tarno::updater {
namespace {

// compare answers -1, 0 or 1, and each pair is also checked in reverse for the opposite sign. The
// cases cover pre-releases ranking below their release, numeric identifiers compared as numbers
// (beta.2 before beta.11), longer identifier lists ranking higher, build metadata being ignored
// and a leading "v" being accepted.
TEST(UpdaterVersion, PrecedenceFollowsSemanticVersioning) {
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.7.0", "0.6.0", 1},          {"0.6.0", "0.6.0", 0},
      {"0.5.9", "0.6.0", -1},         {"0.10.0", "0.9.0", 1},  // numbers, not text
      {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},
      {"1.0.0+build.5", "1.0.0", 0},  {"v0.7.0", "0.7.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(compare(*a, *b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compare(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
  // Each of these is rejected: missing or extra parts, a leading zero, an empty pre-release or an
  // empty identifier, a numeric identifier with a leading zero, a letter in a number, a trailing
  // space and a number too large to hold.
  for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-a..b", "1.0.0-01", "1.x.0", "1.0.0 ",
                          "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad).ok()) << '"' << bad << '"';
}

TEST(UpdaterExecutable, TellsProgramsForThisMachineFromEverythingElse) {
  // /bin/true serves as the dynamically linked program that every damaged case below starts from.
  const std::string program = read_text("/bin/true");
  ASSERT_GT(program.size(), 1000u);
  Dl_info sodium{};
  // dladdr finds the file that the loaded libsodium came from, which serves below as a real shared
  // library.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&sodium_init), &sodium), 0);
  const bool on_arm = platform_key() == "linux-aarch64";
  // The foreign machine is whichever of the two supported architectures this one is not, and the
  // expected reason text follows that choice.
  const uint16_t foreign = on_arm ? EM_X86_64 : EM_AARCH64;
  // Returns a copy of the program with one byte of e_ident changed: class, byte order or OS ABI.
  const auto set_ident = [&](int at, unsigned char v) {
    std::string e = program;
    e[at] = static_cast<char>(v);
    return e;
  };
  const struct {
    // A reason only has to appear somewhere in the error text, since it is matched with find.
    std::string what, file, reason;  // reason empty: a program
  } cases[] = {
      {"a dynamically linked program", program, ""},
      {"the same with bytes appended", program + std::string(5000, 'x'), ""},
      {"a static program", read_text("/sbin/ldconfig"), ""},
      {"a text file", "#!/bin/sh\necho this is not a program\n\n\n\n", "it is not an ELF file"},
      {"an empty file", "", "it is not an ELF file"},
      {"a 32-bit build", set_ident(EI_CLASS, ELFCLASS32), "it is a 32-bit program"},
      {"a big-endian build", set_ident(EI_DATA, ELFDATA2MSB), "it is a big-endian program"},
      {"a FreeBSD build", set_ident(EI_OSABI, ELFOSABI_FREEBSD), "it is built for another operating system"},
      {"a build for another machine", with_header(program, [&](auto& h) { h.e_machine = foreign; }),
       on_arm ? "it is built for x86-64" : "it is built for AArch64"},
      {"an object file", with_header(program, [](auto& h) { h.e_type = ET_REL; }), "it is an object file"},
      {"a core dump", with_header(program, [](auto& h) { h.e_type = ET_CORE; }), "it is a core dump"},
      {"a shared library", read_text(sodium.dli_fname), "it is a shared library, not a program"},
      {"a linked program without its loader",
       with_interpreter_header(program, [](auto& ph, char*) { ph.p_type = PT_NULL; }),
       "it needs shared libraries but names no loader for them"},
      {"program headers past the end", with_header(program, [](auto& h) { h.e_phnum = 60000; }),
       "its program headers are damaged"},
      {"a cut-off file", program.substr(0, 80), "its program headers are damaged"},
      {"a loader name without its end",
       with_interpreter_header(program, [](auto& ph, char* name) { std::memset(name, 'a', ph.p_filesz); }),
       "its program headers are damaged"},
  };
  // The checker takes a byte span, so the same bytes are checked that would be written to disk.
  for (const auto& c : cases) {
    const Status s =
        check_executable(std::span(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()));
    if (c.reason.empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().text;
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_NE(s.error().text.find(c.reason), std::string::npos) << c.what << ": " << s.error().text;
    }
  }
}

// The static inline members are shared by every test of the suite: they are made once in
// SetUpTestSuite and removed in TearDownTestSuite, so the tests rely on the server, the keys and
// the CA bundle already being in place.
class UpdaterTest : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::string base_url;
  static inline pid_t server = -1;
  // These are the exact form that download_and_install_to and verify_minisign receive as their
  // public key.
  static inline std::string key, other_key;  // Base64 of the public-key files

  // -W makes a key pair without a password, so signing later runs without a prompt.
  static std::string make_key(const std::string& name) {
    run("minisign -G -W -p " + (dir / (name + ".pub")).string() + " -s " + (dir / (name + ".key")).string());
    return base64(read_text(dir / (name + ".pub")));
  }

  // Order matters here: sodium must be set up before base64 is used in make_key, and the
  // certificates must exist before the server starts with them.
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/tarno-updater-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::permissions(dir, fs::perms(0755));  // the unwritable-target test reads it as another user
    fs::create_directories(dir / "www");
    key = make_key("release");
    other_key = make_key("stranger");

    const std::string d = dir.string();
    write_text(dir / "server.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n");
    const std::string ca_opts = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
    // Two CAs: ca.pem signs the server certificate, while other-ca.pem signs nothing the server
    // shows, which is how the untrusted-CA case makes the download fail.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Test-CA" + ca_opts +
        " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Other-CA" +
        ca_opts + " -keyout " + d + "/other-ca.key -out " + d + "/other-ca.pem");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + d +
        "/server.key -out " + d + "/server.csr");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial" +
        " -days 2 -extfile " + d + "/server.ext -out " + d + "/server.pem");
    fs::permissions(dir / "server.key", fs::perms(0644));
    // Downloads are made to trust the test CA through this variable; the untrusted-CA case
    // switches it to other-ca.pem to show that it takes effect.
    setenv("CURL_CA_BUNDLE", (dir / "ca.pem").c_str(), 1);

    int out[2];
    // The server writes its port as the first line of its standard output, and this pipe carries
    // that line back.
    ASSERT_EQ(pipe(out), 0);
    server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      dup2(out[1], 1);
      close(out[0]);
      // The absolute path is preferred and PATH is searched otherwise; when exec fails the child
      // exits with 127, the pipe closes with nothing written, and the empty port fails the
      // assertion below.
      const char* py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      execlp(py, py, TARNO_TEST_SERVER, (dir / "www").c_str(), (dir / "server.pem").c_str(),
             (dir / "server.key").c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    ASSERT_FALSE(port.empty()) << "the test server did not start";
    base_url = "https://127.0.0.1:" + port + "/";
  }

  static void TearDownTestSuite() {
    // Sends SIGTERM and then reaps the server, so no zombie or running server is left after the
    // suite.
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing during teardown.
    fs::remove_all(dir, ec);
  }

  static std::string release_comment(const std::string& version = "0.7.0") {
    // The trusted comment the updater expects, for example "tarno 0.7.0 linux-x86_64" on an x86-64
    // computer.
    return "tarno " + version + " " + std::string(platform_key());
  }

  // Signs a file of the served folder and answers Base64 of the .minisig text; without a
  // comment, minisign writes its own.
  static std::string sign(const std::string& name, const std::string& key_name, bool legacy = false,
                          std::optional<std::string> comment = release_comment()) {
    const fs::path file = dir / "www" / name;
    const fs::path sig = dir / (name + ".minisig");
    // -l makes a legacy signature instead of a prehashed one; -x writes the .minisig outside the
    // served folder; -t sets the trusted comment, quoted so that its spaces stay one shell
    // argument.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / (key_name + ".key")).string() + " -m " +
        file.string() + " -x " + sig.string() + (comment ? " -t '" + *comment + "'" : std::string()));
    return base64(read_text(sig));
  }

  static UpdateInfo release(const std::string& url, const std::string& signature,
                            const std::string& version = "0.7.0") {
    // The running version is always 0.6.0, so a release signed as 0.6.0 or lower is not newer.
    return UpdateInfo{version, "", "", url, signature, "0.6.0"};
  }

  // An installed "program" of its own folder, with a mode worth keeping.
  fs::path installed(const std::string& name) {
    // The folder is removed first, so each case begins with exactly one file, "tarno", holding
    // "old program"; mode 0751 is unusual enough that a kept mode cannot be the default.
    const fs::path folder = dir / ("install-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_text(folder / "tarno", "old program");
    fs::permissions(folder / "tarno", fs::perms(0751));
    return folder / "tarno";
  }

  // A program of `n` bytes: /bin/true and a pattern after it.
  static std::string package_bytes(size_t n, char salt) {
    // Starting from /bin/true lets the package pass the executable check; the pattern fills it up
    // to n bytes, salt makes different packages differ, and an n below the size of /bin/true
    // leaves the program unchanged.
    std::string s = read_text("/bin/true");
    for (size_t i = s.size(); i < n; ++i) s.push_back(static_cast<char>((i * 131 + salt) % 251));
    return s;
  }

  static std::vector<std::string> files_beside(const fs::path& target) {
    std::vector<std::string> names;
    // Hidden files are listed too, so leftover temporary files or a kept previous version show up;
    // sorting makes the comparisons independent of directory order.
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static void expect_untouched(const fs::path& target, const std::string& what) {
    // Both the old content and the lack of any other file are required, so a failed install must
    // neither write the target nor leave a partial download beside it.
    EXPECT_EQ(read_text(target), "old program") << what;
    EXPECT_EQ(files_beside(target), std::vector<std::string>{"tarno"}) << what << ": files were left behind";
  }
};

// check answers an empty optional when the manifest's version is not newer than 0.6.0; for example
// 0.6.1-beta.1 is newer, while 0.6.0-rc.1 ranks below 0.6.0 and is not.
TEST_F(UpdaterTest, CheckAnswersOnlyANewerRelease) {
  const struct {
    const char* version;
    bool with_platform;
    bool want_update;
  } cases[] = {
      {"0.7.0", true, true},        {"0.6.1-beta.1", true, true}, {"0.6.0", true, false},
      {"0.6.0-rc.1", true, false},  {"0.5.9", true, false},
      {"0.5.0", false, false},  // an older release need not name our platform
  };
  for (const auto& c : cases) {
    // The manifest is left open so that the platforms part can be appended before the closing
    // brace is added on writing.
    std::string manifest = std::string(R"({"version":")") + c.version + R"(","notes":"n","pub_date":"2026-12-01")";
    if (c.with_platform)
      manifest += R"(,"platforms":{"linux-aarch64":{"url":"https://x/arm","signature":"s1"},)"
                  R"("linux-x86_64":{"url":"https://x/pkg","signature":"s2"}})";
    write_text(dir / "www" / "latest.json", manifest + "}");
    // The URL and signature expected below are those of the linux-x86_64 entry, not the aarch64
    // one.
    auto r = check(base_url + "latest.json", "0.6.0");
    ASSERT_TRUE(r.ok()) << c.version << ": " << r.error().text;
    ASSERT_EQ(r->has_value(), c.want_update) << c.version;
    if (c.want_update) {
      EXPECT_EQ((*r)->version, c.version);
      EXPECT_EQ((*r)->url, "https://x/pkg");
      EXPECT_EQ((*r)->signature, "s2");
      EXPECT_EQ((*r)->notes, "n");
      EXPECT_EQ((*r)->current_version, "0.6.0");
    }
  }
}

TEST_F(UpdaterTest, CheckFailsOnBadManifestsAndServersItCannotTrust) {
  write_text(dir / "www" / "garbage.json", "<html>not json</html>");
  write_text(dir / "www" / "noplatform.json", R"({"version":"0.7.0","platforms":{"windows-x86_64":{}}})");
  write_text(dir / "www" / "plainhttp.json",
             R"({"version":"0.7.0","platforms":{"linux-x86_64":{"url":"http://x/pkg","signature":"s"}}})");
  write_text(dir / "www" / "badversion.json", R"({"version":"seven","platforms":{}})");
  // Without platforms this file is still valid, because an older release need not name a package,
  // so it is used to show that the trust failures come from the connection and not the content.
  write_text(dir / "www" / "older.json", R"({"version":"0.5.0"})");  // fine when trusted
  const struct {
    std::string what, url, ca, reason;
  } cases[] = {
      {"not JSON", base_url + "garbage.json", "ca.pem", "not a JSON object"},
      {"no package for us", base_url + "noplatform.json", "ca.pem", "no package for linux-x86_64"},
      {"package over plain http", base_url + "plainhttp.json", "ca.pem", "https"},
      {"no version", base_url + "badversion.json", "ca.pem", "not a semantic version"},
      {"missing manifest", base_url + "absent.json", "ca.pem", "404"},
      {"unreachable server", "https://127.0.0.1:1/tarno/latest.json", "ca.pem", "could not download"},
      {"certificate from an untrusted CA", base_url + "older.json", "other-ca.pem", "could not download"},
      {"plain http endpoint", "http://127.0.0.1:1/tarno/latest.json", "ca.pem", "could not download"},
      {"redirect to plain http", base_url + "redirect-http/older.json", "ca.pem", "could not download"},
  };
  for (const auto& c : cases) {
    // The CA bundle is set before each check, so only the untrusted-CA case sees other-ca.pem.
    setenv("CURL_CA_BUNDLE", (dir / c.ca).c_str(), 1);
    auto r = check(c.url, "0.6.0");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().text.find(c.reason), std::string::npos) << c.what << ": " << r.error().text;
  }
  setenv("CURL_CA_BUNDLE", (dir / "ca.pem").c_str(), 1);
  // With the test CA trusted again, the same file loads both directly and through the redirect, so
  // the failures above came from the trust or the plain-http redirect.
  EXPECT_TRUE(check(base_url + "older.json", "0.6.0").ok());
  EXPECT_TRUE(check(base_url + "redirect/older.json", "0.6.0").ok());
}

TEST_F(UpdaterTest, InstallsAVerifiedPackageInPlaceKeepingItsModeAndThePreviousVersion) {
  // 300 KiB is large enough to arrive in several progress events rather than one.
  const std::string package = package_bytes(300 * 1024, 7);  // several chunks
  write_text(dir / "www" / "pkg", package);
  const struct {
    const char* what;
    bool legacy;
    std::string path;
    bool announce_length;
  } cases[] = {{"prehashed", false, "pkg", true},
               {"legacy signature", true, "pkg", true},
               {"no length announced", false, "nolength/pkg", false},
               {"through a redirect", false, "redirect/pkg", true}};
  for (const auto& c : cases) {
    const fs::path target = installed("good");
    std::vector<Event> events;
    // Each case signs the same package again, either prehashed or legacy, and collects every event
    // the install reports.
    const Status s = download_and_install_to(release(base_url + c.path, sign("pkg", "release", c.legacy)), key,
                                             [&](Event e) { events.push_back(e); }, target);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().text;
    EXPECT_EQ(read_text(target), package) << c.what;
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0751)) << c.what;
    // The replaced program waits beside the new one until that one has started.
    EXPECT_EQ(files_beside(target), (std::vector<std::string>{".tarno.previous", "tarno"})) << c.what;
    // previous_version_of names the hidden file beside the target that keeps the replaced program.
    EXPECT_EQ(read_text(previous_version_of(target)), "old program") << c.what;

    // The expected order is one started event, progress events, then one finished event; the
    // started event carries the length only when the server announces one, and the chunk lengths
    // must add up to exactly the package size.
    ASSERT_GE(events.size(), 3u) << c.what;
    EXPECT_EQ(events.front().kind, Event::Kind::started);
    if (c.announce_length)
      EXPECT_EQ(events.front().content_length, std::optional<uint64_t>(package.size())) << c.what;
    else
      EXPECT_EQ(events.front().content_length, std::nullopt) << c.what;
    EXPECT_EQ(events.back().kind, Event::Kind::finished);
    uint64_t received = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, Event::Kind::progress);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, package.size()) << c.what;
  }
}

TEST_F(UpdaterTest, EveryFailureLeavesTheOldProgramUntouched) {
  const std::string package = package_bytes(100 * 1024, 3);
  write_text(dir / "www" / "pkg2", package);
  const std::string good = sign("pkg2", "release");
  // The same signature with its trusted comment changed after signing.
  std::string sig_text = read_text(dir / "pkg2.minisig");
  // The offset 18 skips "\ntrusted comment: ", and the five bytes replaced are "tarno" at the
  // start of the comment, so the signature itself stays the same while the comment no longer
  // matches it.
  sig_text.replace(sig_text.find("\ntrusted comment: ") + 18, 5, "TARNO");
  const std::string altered_comment = base64(sig_text);
  const std::string stranger = sign("pkg2", "stranger");
  // Byte 5000 is replaced, so the tampered file keeps the package's length.
  write_text(dir / "www" / "pkg2-tampered", package.substr(0, 5000) + "X" + package.substr(5001));
  // Genuinely signed, but not this release for this computer.
  const std::string other_platform = platform_key() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
  const std::string signed_older = sign("pkg2", "release", false, release_comment("0.5.0"));
  const std::string signed_other_version = sign("pkg2", "release", false, release_comment("0.7.1"));
  const std::string signed_running = sign("pkg2", "release", false, release_comment("0.6.0"));
  const std::string signed_other_platform = sign("pkg2", "release", false, "tarno 0.7.0 " + other_platform);
  const std::string signed_plainly = sign("pkg2", "release", false, std::nullopt);
  const std::string signed_with_more = sign("pkg2", "release", false, release_comment() + " beta");
  write_text(dir / "www" / "notes.txt", "These are the release notes, not a prog.");  // 40 bytes
  const std::string signed_text = sign("notes.txt", "release");
  // The same package with e_machine set to the other architecture, signed with the release key, so
  // only the executable check can reject it.
  write_text(dir / "www" / "foreign",
             with_header(package, [&](auto& h) { h.e_machine = platform_key() == "linux-aarch64" ? EM_X86_64 : EM_AARCH64; }));
  const std::string signed_foreign = sign("foreign", "release");

  const struct {
    // version is what the manifest claims and defaults to 0.7.0; two cases override it to show
    // which of the signed-version checks fails first.
    std::string what, url, signature, public_key, reason, version = "0.7.0";
  } cases[] = {
      {"tampered package", base_url + "pkg2-tampered", good, key, "does not match the downloaded file"},
      {"signed by another key", base_url + "pkg2", stranger, key, "signed with a different key"},
      {"trusted comment altered", base_url + "pkg2", altered_comment, key, "trusted comment does not match"},
      {"signature is no minisig", base_url + "pkg2", base64("hello"), key, "malformed"},
      {"signature is no Base64", base_url + "pkg2", "%%%", key, "malformed"},
      {"built-in key is no key", base_url + "pkg2", good, base64("nonsense"), "not a minisign public key"},
      {"an older release offered as a newer one", base_url + "pkg2", signed_older, key,
       "the update is signed as version 0.5.0, not 9.9.9 as the release manifest says", "9.9.9"},
      {"another release than the manifest's", base_url + "pkg2", signed_other_version, key,
       "the update is signed as version 0.7.1, not 0.7.0 as the release manifest says"},
      {"the running release again", base_url + "pkg2", signed_running, key,
       "the update is signed as version 0.6.0, which is not newer than the running version 0.6.0", "0.6.0"},
      {"a release for another platform", base_url + "pkg2", signed_other_platform, key,
       "the update is signed for " + other_platform + ", not for this computer"},
      {"a signature that names no release", base_url + "pkg2", signed_plainly, key,
       "the update's signature does not name a Tarno release (its trusted comment reads \"timestamp:"},
      {"a comment with more than the release", base_url + "pkg2", signed_with_more, key,
       "does not name a Tarno release"},
      {"a signed file that is not a program", base_url + "notes.txt", signed_text, key,
       "the update is not a program for this computer: it is not an ELF file"},
      {"a signed program for another machine", base_url + "foreign", signed_foreign, key,
       "the update is not a program for this computer: it is built for"},
      {"truncated download", base_url + "truncated/pkg2", good, key, "could not download the update"},
      {"redirect to plain http", base_url + "redirect-http/pkg2", good, key, "could not download the update"},
      {"missing package", base_url + "absent", good, key, "404"},
      {"unreachable server", "https://127.0.0.1:1/pkg2", good, key, "could not download the update"},
      {"package over plain http", "http://127.0.0.1:1/pkg2", good, key, "https"},
  };
  for (const auto& c : cases) {
    const fs::path target = installed("bad");
    // Each case gets a fresh target and no progress callback, and must fail with its own reason
    // while leaving the old program as it was.
    const Status s = download_and_install_to(release(c.url, c.signature, c.version), c.public_key, [](Event) {}, target);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.error().text.find(c.reason), std::string::npos) << c.what << ": " << s.error().text;
    expect_untouched(target, c.what);
  }
  // The good signature does verify, so the cases above failed for their own reason.
  const fs::path target = installed("bad");
  // Run on the same kind of target, this shows that the package, key and good signature are sound
  // on their own.
  EXPECT_TRUE(download_and_install_to(release(base_url + "pkg2", good), key, {}, target).ok());
}

TEST_F(UpdaterTest, AnUnwritableInstallFailsClearly) {
  write_text(dir / "www" / "pkg3", package_bytes(10 * 1024, 5));
  const std::string signature = sign("pkg3", "release");
  const fs::path target = installed("readonly");
  // Mode 0555 on the folder keeps the temporary file from being created beside the target.
  fs::permissions(target.parent_path(), fs::perms(0555));

  // Another user's copy, as under /usr/bin: run the install as "nobody" in a child.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    // A root process ignores folder modes, so when run as root the child first drops to group and
    // user 65534 and exits with 3 if it cannot; otherwise the test's own user is already unable to
    // write.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const Status s = download_and_install_to(release(base_url + "pkg3", signature), key, {}, target);
    const std::string text = s.ok() ? "" : s.error().text;
    [[maybe_unused]] ssize_t n = write(out[1], text.data(), text.size());
    // The exit code is inverted on purpose: 0 means the install failed as wanted and 1 means it
    // succeeded; the error text goes to the parent through the pipe.
    _exit(s.ok() ? 1 : 0);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The folder is made writable again before any assertion can end the test, so teardown can still
  // remove it.
  fs::permissions(target.parent_path(), fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the install did not fail";
  EXPECT_NE(text.find("cannot write the update beside"), std::string::npos) << text;
  // os error 13 is the permission-denied errno on Linux.
  EXPECT_NE(text.find("(os error 13)"), std::string::npos) << text;
  expect_untouched(target, "unwritable folder");
}

TEST_F(UpdaterTest, TheBuiltInKeyIsAMinisignPublicKey) {
  EXPECT_EQ(kUpdaterPublicKey.size(), 152u);
  const std::string data = "package";
  write_text(dir / "www" / "pkg4", data);
  // A key that parses gets as far as comparing key ids with this test key's signature.
  const auto s = verify_minisign(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                                 kUpdaterPublicKey, sign("pkg4", "release"));
  // A key that did not parse would fail earlier with "not a minisign public key", as in the
  // failure test, so "different key" shows that the built-in key parsed.
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("different key"), std::string::npos) << s.error().text;
}

// The whole road in a process of its own: a copy of this binary is the installed program;
// it installs the release, restarts into it, and the new program settles the install.
TEST_F(UpdaterTest, RestartsIntoTheNewProgramOrPutsThePreviousOneBack) {
  // A copy of this test binary plays the installed program, and its static initializer runs the
  // stage named in the environment.
  const std::string self = read_text("/proc/self/exe");
  ASSERT_GT(self.size(), 1000u);
  const struct {
    std::string what, package;
    bool starts;
  } cases[] = {
      {"a program that starts", self + "tarno 0.7.0 update test\n", true},
      {"a program whose loader is missing", with_missing_loader(self), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder and record file, so nothing left by one case can satisfy the
    // next.
    const fs::path folder = dir / ("restart-" + std::to_string(++n));
    const fs::path program = folder / "tarno";
    const fs::path record = dir / ("restart-" + std::to_string(n) + ".record");
    fs::create_directories(folder);
    write_text(program, self);
    fs::permissions(program, fs::perms(0755));
    const std::string name = "restart-pkg-" + std::to_string(n);
    write_text(dir / "www" / name, c.package);
    const std::string signature = sign(name, "release");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("TARNO_UPDATER_TEST_STAGE", "install", 1);
      setenv("TARNO_UPDATER_TEST_RECORD", record.c_str(), 1);
      setenv("TARNO_UPDATER_TEST_URL", (base_url + name).c_str(), 1);
      setenv("TARNO_UPDATER_TEST_SIGNATURE", signature.c_str(), 1);
      setenv("TARNO_UPDATER_TEST_KEY", key.c_str(), 1);
      // The empty argument checks that restart passes arguments through unchanged, including an
      // empty one, which shows up as the final empty line of the record.
      execl(program.c_str(), program.c_str(), "an argument", "", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    const std::string recorded = read_text(record);
    if (c.starts) {
      // Exit 42 can only come from the restarted stage, so the new file ran and the install was
      // settled; the record holds the program path and both arguments.
      ASSERT_EQ(WEXITSTATUS(status), 42) << c.what << ": " << recorded;
      EXPECT_EQ(recorded, program.string() + "\nan argument\n\n") << c.what;
      EXPECT_EQ(read_text(program), c.package) << c.what;
    } else {
      // Exit 43 means restart returned: exec failed with ENOENT because the named loader does not
      // exist, and the updater put the previous file back before reporting.
      ASSERT_EQ(WEXITSTATUS(status), 43) << c.what << ": " << recorded;
      EXPECT_EQ(recorded,
                "restart: cannot start the new version: No such file or directory (os error 2); "
                "the previous version was put back")
          << c.what;
      EXPECT_EQ(read_text(program), self) << c.what;
      // And the installed file still starts.
      const pid_t again = fork();
      ASSERT_GE(again, 0);
      if (again == 0) {
        setenv("TARNO_UPDATER_TEST_STAGE", "restarted", 1);
        setenv("TARNO_UPDATER_TEST_RECORD", (record.string() + "2").c_str(), 1);
        execl(program.c_str(), program.c_str(), nullptr);
        _exit(127);
      }
      waitpid(again, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << c.what << ": the installed file does not start";
    }
    // In both cases nothing may remain but "tarno": the previous version is either removed by the
    // settled install or moved back into place.
    EXPECT_EQ(files_beside(program), std::vector<std::string>{"tarno"}) << c.what << ": files were left behind";
  }
}

// restart replaces the child's process image with this same binary and its arguments; the stage
// set in the environment makes the new image record its arguments and exit with 42, and the parent
// compares them with its own, which the forked child inherited.
TEST(UpdaterRestart, ReplacesTheProcessWithTheProgramAndItsArguments) {
  char tmpl[] = "/tmp/tarno-restart-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path record = fs::path(tmpl) / "cmdline";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TARNO_UPDATER_TEST_STAGE", "restarted", 1);
    setenv("TARNO_UPDATER_TEST_RECORD", record.c_str(), 1);
    (void)restart();
    // Reached only if restart returns, which gives exit 1 and fails the status check.
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42) << "the program was not started again";
  std::string args;
  for (const std::string& a : process::command_line()) args += a + "\n";
  EXPECT_EQ(read_text(record), args);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tarno::updater
