/*
 * Tests the state layer: a fresh identity, the settings file of AppState, the downloads folder
 * read from the user's XDG directories, the peer table, compact serialization and the Locked
 * wrapper. Settings are saved only after load_config has recorded the config path. A readable file
 * applies each valid value it holds, while a malformed, oversized or non-regular file leaves the
 * defaults. The Settings fixture gives each test its own temporary folder, with downloads and
 * other subfolders, and an AppState whose download folder starts at downloads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "state/state.hpp"
#include "state/system.hpp"

namespace tarno {
namespace {

namespace fs = std::filesystem;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests from sharing a folder, and
    // remove_all clears anything left by an earlier aborted run.
    dir_ = fs::temp_directory_path() / ("tarno-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "downloads");
    fs::create_directories(dir_ / "other");
    state_ = new_app_state(Identity{"id", "host"});
    // These are the defaults a load keeps when the file gives nothing valid: the display name host
    // from the Identity, and this downloads folder.
    state_->download_dir.set(dir_ / "downloads");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path config() const { return dir_ / "config.json"; }
  void write_config(const std::string& text) { std::ofstream(config(), std::ios::binary) << text; }
  std::string read_config() const {
    std::ifstream in(config(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string other() const { return (dir_ / "other").string(); }

  fs::path dir_;
  std::shared_ptr<AppState> state_;
};

TEST(Identity, PeerIdsAreFreshVersion4Uuids) {
  // A version 4 UUID has 36 characters, the version digit 4 at index 14, and one of 8, 9, a or b
  // at index 19; two calls must give different ids.
  const auto a = new_identity(), b = new_identity();
  EXPECT_NE(a.peer_id, b.peer_id);
  ASSERT_EQ(a.peer_id.size(), 36u);
  EXPECT_EQ(a.peer_id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.peer_id[19]), std::string::npos);
  EXPECT_FALSE(a.display_name.empty());
}

TEST_F(Settings, MissingFileKeepsDefaultsAndWritesNothingUntilAChange) {
  // A missing file leaves the defaults and creates nothing, though the path is kept for later
  // saves.
  state_->load_config(config());
  EXPECT_EQ(state_->display_name(), "host");
  EXPECT_EQ(state_->get_download_dir(), dir_ / "downloads");
  EXPECT_FALSE(fs::exists(config()));
  state_->set_display_name("Ada");
  // The first change writes the whole file: two-space indent, download_dir before display_name,
  // and no trailing newline.
  EXPECT_EQ(read_config(), "{\n  \"download_dir\": \"" + (dir_ / "downloads").string() +
                               "\",\n  \"display_name\": \"Ada\"\n}");
}

TEST_F(Settings, SaveBeforeLoadWritesNothing) {
  // With no load_config call there is no path yet, so the change stays in memory only.
  state_->set_display_name("Ada");
  EXPECT_FALSE(fs::exists(config()));
}

// Each case: file text, expected display name, whether the folder "other" is applied.
struct Case {
  const char* what;
  std::string text;
  std::string name;
  bool folder_applied;
};

TEST_F(Settings, LoadAppliesWhatIsValid) {
  const std::string o = other();
  // A folder applies only if it exists and is a directory, while the name in the same file still
  // applies. A blank name is dropped, but an untrimmed one is kept as is, and unknown keys are
  // ignored. A two-element array is read as folder then name, and a one-element array is refused.
  // Duplicate keys, a trailing comma, a byte-order mark, text after the value, a wrong type, a
  // non-object or invalid UTF-8 reject the whole file, while surrounding whitespace is accepted.
  const std::vector<Case> cases = {
      {"both keys", R"({"download_dir":")" + o + R"(","display_name":"Ada"})", "Ada", true},
      {"stale folder", R"({"download_dir":"/no/such/folder","display_name":"Ada"})", "Ada", false},
      {"a file as folder", R"({"download_dir":")" + (dir_ / "config.json").string() + R"(","display_name":"Ada"})",
       "Ada", false},
      {"blank name", R"({"download_dir":")" + o + R"(","display_name":"   "})", "host", true},
      {"untrimmed name", R"({"display_name":"  Ada "})", "  Ada ", false},
      {"null folder", R"({"download_dir":null,"display_name":"Ada"})", "Ada", false},
      {"extra key", R"({"theme":{"a":[1,2,{"b":null}]},"display_name":"Ada"})", "Ada", false},
      {"array form", R"([")" + o + R"(","Ada"])", "Ada", true},
      {"array of one", R"([")" + o + R"("])", "host", false},
      {"duplicate key", R"({"display_name":"Ada","display_name":"Bob"})", "host", false},
      {"trailing comma", R"({"display_name":"Ada",})", "host", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"display_name\":\"Ada\"}", "host", false},
      {"text after the value", R"({"display_name":"Ada"} x)", "host", false},
      {"white space around", " \n{\"display_name\":\"Ada\"}\r\n\t", "Ada", false},
      {"number value", R"({"display_name":5})", "host", false},
      {"not an object", R"("Ada")", "host", false},
      {"not UTF-8", "{\"display_name\":\"A\xFF\"}", "host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case, so no values from an earlier case carry into the next.
    state_ = new_app_state(Identity{"id", "host"});
    state_->download_dir.set(dir_ / "downloads");
    write_config(c.text);
    state_->load_config(config());
    EXPECT_EQ(state_->display_name(), c.name);
    EXPECT_EQ(state_->get_download_dir(), c.folder_applied ? fs::path(o) : dir_ / "downloads");
    // The path is recorded whatever the file held, so a later change can save there.
    EXPECT_EQ(state_->config_path.get(), config());
  }
}

// Runs `f` on a thread of its own and waits generously; a call that never returns ends
// the test binary with a message rather than leaving it to hang.
template <typename F>
void returns(const char* what, F f) {
  auto done = std::async(std::launch::async, f);
  // A future from std::async blocks in its destructor until the call finishes, so on timeout the
  // binary ends with _Exit instead of waiting on a call that hangs.
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "%s: the call never returned\n", what);
    std::_Exit(1);
  }
  done.get();
}

TEST_F(Settings, OnlyASmallRegularFileIsRead) {
  const std::string small = R"({"display_name":"Ada"})";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool applied;
  };
  // Only a regular file of at most 1 MiB, or a link to one, is read. A link to a device, a FIFO
  // (whose open could block), a folder, and anything over 1 << 20 = 1,048,576 bytes all leave the
  // name at host. The exactly-1 MiB case pads the 22-byte object to that size.
  const std::vector<Case> cases = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"2 MiB", [&](const fs::path& p) { std::ofstream(p) << small << std::string(2 << 20, ' '); }, false},
      {"1 MiB and one byte", [&](const fs::path& p) { std::ofstream(p) << small << std::string((1 << 20) + 1 - small.size(), ' '); }, false},
      {"exactly 1 MiB", [&](const fs::path& p) { std::ofstream(p) << small << std::string((1 << 20) - small.size(), ' '); }, true},
      {"a link to a regular file",
       [&](const fs::path& p) {
         std::ofstream(p.string() + ".real") << small;
         fs::create_symlink(p.string() + ".real", p);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all is used because one case leaves a folder; the .real target of the link case is
    // removed separately.
    fs::remove_all(config());
    fs::remove(config().string() + ".real");
    c.make(config());
    state_ = new_app_state(Identity{"id", "host"});
    returns(c.what, [&] { state_->load_config(config()); });
    EXPECT_EQ(state_->display_name(), c.applied ? "Ada" : "host");
    EXPECT_EQ(state_->config_path.get(), config());
  }
}

TEST_F(Settings, UserDirsAreReadOnlyFromASmallRegularFile) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  const fs::path dirs = dir_ / "user-dirs.dirs";
  // downloads_folder reads user-dirs.dirs under XDG_CONFIG_HOME, skipping the comment line and
  // taking the quoted XDG_DOWNLOAD_DIR value.
  std::ofstream(dirs) << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"/srv/incoming\"\n";
  EXPECT_EQ(system::downloads_folder(), fs::path("/srv/incoming"));
  fs::remove(dirs);
  // The same file as a link to /dev/zero must neither hang nor yield the earlier folder.
  fs::create_symlink("/dev/zero", dirs);
  std::optional<fs::path> got;
  returns("user-dirs.dirs as /dev/zero", [&] { got = system::downloads_folder(); });
  EXPECT_NE(got, fs::path("/srv/incoming"));
  // Restores the caller's XDG_CONFIG_HOME, or removes it if it was unset, so later tests see the
  // original environment.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(Settings, ChangeRewritesTheFourLineFormAndEscapesRoundTrip) {
  // An unreadable file still records the path, and the next change overwrites the file with the
  // full form.
  write_config("garbage");
  state_->load_config(config());
  const std::string name = "Q\"uo\\te\ttab\x01 \xC3\xA9/";
  state_->set_display_name(name);
  EXPECT_EQ(read_config(), "{\n  \"download_dir\": \"" + (dir_ / "downloads").string() +
                               "\",\n  \"display_name\": \"Q\\\"uo\\\\te\\ttab\\u0001 \xC3\xA9/\"\n}");
  auto fresh = new_app_state(Identity{"id", "host"});
  fresh->load_config(config());
  EXPECT_EQ(fresh->display_name(), name);
  EXPECT_EQ(fresh->get_download_dir(), dir_ / "downloads");
  EXPECT_EQ(read_config().find("\"id\""), std::string::npos);  // the peer id is never stored
}

TEST_F(Settings, UnwritableFolderIsIgnored) {
  // The save into a missing folder fails without an error reaching the caller, so only memory
  // holds the new name.
  state_->load_config(dir_ / "missing-folder" / "config.json");
  state_->set_display_name("Ada");  // nothing to report, the value stays in force
  EXPECT_EQ(state_->display_name(), "Ada");
}

TEST(Peers, UpsertReplacesAndRemoveIgnoresUnknown) {
  auto state = new_app_state(Identity{"me", "host"});
  state->upsert_peer({"p", "one", "10.0.0.1:1", ""});
  // A second upsert with the same peer id replaces the name, address and certificate instead of
  // adding an entry; removing an unknown id does nothing.
  state->upsert_peer({"p", "two", "10.0.0.2:2", "ab"});
  state->remove_peer("nobody");
  // peers is read under its lock through with, which returns the lambda's result.
  EXPECT_EQ(state->peers.with([](auto& m) { return m.size(); }), 1u);
  EXPECT_EQ(state->peer_addr("p"), "10.0.0.2:2");
  EXPECT_EQ(state->peer("p")->cert_sha256, "ab");
  EXPECT_EQ(state->peer_addr("nobody"), std::nullopt);
  state->remove_peer("p");
  EXPECT_EQ(state->peer_addr("p"), std::nullopt);
}

TEST(Serialize, IdentityAndPeerInfoAreCompactInKeyOrder) {
  EXPECT_EQ(serialize_identity({"a\"b", "n\\"}), R"({"peer_id":"a\"b","display_name":"n\\"})");
  // The output is compact, with keys in the order peer_id, display_name, addr; the fourth field,
  // cert_sha256, is left out.
  EXPECT_EQ(serialize_peer_info({"p", "N", "1.2.3.4:5", "secret"}),
            R"({"peer_id":"p","display_name":"N","addr":"1.2.3.4:5"})");
}

TEST(Locked, AFailingHolderPoisonsTheLock) {
  Locked<int> v(1);
  // An exception thrown inside with reaches the caller and poisons the lock, so every later get or
  // set throws LockPoisoned.
  EXPECT_THROW(v.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_THROW(v.get(), LockPoisoned);
  EXPECT_THROW(v.set(2), LockPoisoned);
}

}  // namespace
}  // namespace tarno
