/*
 * Drives the command dispatcher end to end against a fresh app state and a stub shell. The
 * fixture's start sends a command by name with JSON argument text through dispatch_command. It
 * turns the completion callback into a future whose value is the reply JSON, "error: " plus the
 * error text, or "not handled" when dispatch_command refuses the name. Tests check exact reply
 * text and then the state or config file the command changed. The shell stub lets tests make
 * folder opening fail or block until a promise is set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "commands/commands.hpp"

namespace tarno {
namespace {

namespace fs = std::filesystem;

// Stubs every Shell call except open_folder, which records the calling thread and the path and can
// block or fail on request.
class RecordingShell : public Shell {
 public:
  void emit(std::string_view, std::string) override {}
  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  void request_exit(int) override {}
  Status open_folder(const std::string& path) override {
    opened_on = std::this_thread::get_id();
    // Blocking before `opened` is set lets a test show that the reply waits for the shell while
    // the caller's thread moves on.
    if (hold_open.valid()) hold_open.wait();
    opened = path;
    if (fail_open) return Error{ErrorKind::other, "no file manager"};
    return Ok{};
  }
  std::string opened;
  std::thread::id opened_on;
  bool fail_open = false;
  std::shared_future<void> hold_open;  // when set, the desktop answers once it is ready
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // This fixed identity is what IdentityAndPeers expects back from get_identity.
    state_ = new_app_state(Identity{"11111111-2222-4333-8444-555555555555", "host"});
    shell_ = std::make_shared<RecordingShell>();
  }

  // Starts one command; its reply comes as the JSON text, or "error: <text>".
  std::future<std::string> start(const std::string& name, const std::string& args = "{}") {
    auto done = std::make_shared<std::promise<std::string>>();
    auto reply = done->get_future();
    // The callback holds the promise through a shared_ptr, so the promise outlives start even
    // though the reply arrives later, possibly on another thread.
    CommandCall c{name, args, ShellHandle(shell_), [done](Result<std::string> r) {
                    done->set_value(r ? *r : "error: " + r.error().text);
                  }};
    // When dispatch_command returns false, this sets the reply directly.
    if (!dispatch_command(std::move(c), state_)) done->set_value("not handled");
    return reply;
  }
  // Runs one command and waits for its reply.
  std::string call(const std::string& name, const std::string& args = "{}") { return start(name, args).get(); }

  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingShell> shell_;
};

TEST_F(Commands, IdentityAndPeers) {
  // The comparison is on exact text, so key order and spacing in the reply matter.
  EXPECT_EQ(call("get_identity"), R"({"peer_id":"11111111-2222-4333-8444-555555555555","display_name":"host"})");
  EXPECT_EQ(call("list_peers"), "[]");
  // The fourth field of the peer record does not appear in list_peers' output.
  state_->upsert_peer({"p", "Ada", "10.0.0.1:5", "ff"});
  EXPECT_EQ(call("list_peers"), R"([{"peer_id":"p","display_name":"Ada","addr":"10.0.0.1:5"}])");
}

TEST_F(Commands, UnknownNamesAreNotHandled) {
  // Names match exactly: a misspelling or different case is refused.
  EXPECT_EQ(call("get_identitty"), "not handled");
  EXPECT_EQ(call("Get_Identity"), "not handled");
}

TEST_F(Commands, SetDisplayNameTrimsAndCutsAtFortyCodePoints) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, four bytes
  std::string forty_emoji;
  for (int i = 0; i < 40; ++i) forty_emoji += emoji;
  // Length counts code points, not bytes: forty four-byte characters (160 bytes) are kept whole,
  // and a 41st character is dropped. Trimming comes before the cut, so a space left at the end by
  // the cut stays.
  const struct {
    std::string in, stored;
  } cases[] = {
      {"  Ada  ", "Ada"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {forty_emoji, forty_emoji},
      {forty_emoji + "y", forty_emoji},
      {std::string(39, 'a') + " b", std::string(39, 'a') + " "},  // the 40th is a space: kept
      {"\xE2\x80\x83" "Ada" "\xE3\x80\x80", "Ada"},                        // Unicode white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("set_display_name", nlohmann::json{{"name", c.in}}.dump()), nlohmann::json(c.stored).dump());
    EXPECT_EQ(state_->display_name(), c.stored);
  }
  // A name that is only white space is refused, and the value stored by the last case above stays.
  EXPECT_EQ(call("set_display_name", R"({"name":" \t\n "})"), "error: Name can't be empty");
  EXPECT_EQ(state_->display_name(), "Ada");
}

TEST_F(Commands, BadArgumentsNameTheKeyAndTheCommandAndRunNothing) {
  // These cover a missing accept, accept given as a string, a null transferId and text that is not
  // JSON; every error names the command.
  for (const char* args : {R"({"transferId":"in-1"})", R"({"transferId":"in-1","accept":"true"})",
                           R"({"transferId":null,"accept":true})", "not json"}) {
    const std::string r = call("respond_offer", args);
    EXPECT_TRUE(r.starts_with("error: ")) << r;
    EXPECT_NE(r.find("respond_offer"), std::string::npos) << r;
  }
  // The error also names the key that is missing.
  EXPECT_NE(call("respond_offer", R"({"accept":true})").find("transferId"), std::string::npos);
  EXPECT_NE(call("respond_offer", R"({"transferId":"x"})").find("accept"), std::string::npos);
  EXPECT_NE(call("set_display_name", R"({"name":5})").find("name"), std::string::npos);
}

TEST_F(Commands, RespondOfferAnswersOnceAndIgnoresUnknownIds) {
  // The sender is parked in pending_offers under "in-7", as an incoming transfer would leave it.
  auto [tx, rx] = rt::make_oneshot<bool>(rt::Runtime::get().executor());
  state_->pending_offers.with([&](auto& m) { m.emplace("in-7", std::move(tx)); });
  EXPECT_EQ(call("respond_offer", R"({"transferId":"in-7","accept":true})"), "null");
  // A second answer and an unknown id both still reply null rather than an error.
  EXPECT_EQ(call("respond_offer", R"({"transferId":"in-7","accept":false})"), "null");
  EXPECT_EQ(call("respond_offer", R"({"transferId":"nobody","accept":false})"), "null");
  // The receiver gets true, so only the first answer reached it.
  EXPECT_EQ(rt::Runtime::get().block_on(rx.recv()), std::optional<bool>(true));
  // Answering removes the pending entry.
  EXPECT_TRUE(state_->pending_offers.with([](auto& m) { return m.empty(); }));
}

TEST_F(Commands, DownloadFolder) {
  // The process id in the name keeps parallel test runs apart.
  const fs::path dir = fs::temp_directory_path() / ("tarno-cmd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(call("set_download_dir", nlohmann::json{{"path", (dir / "file").string()}}.dump()),
            "error: Not a folder");
  EXPECT_EQ(call("set_download_dir", R"({"path":"/no/such/folder"})"), "error: Not a folder");
  const std::string with_slash = dir.string() + "/";
  // The path is stored and returned as given, trailing slash included.
  EXPECT_EQ(call("set_download_dir", nlohmann::json{{"path", with_slash}}.dump()), nlohmann::json(with_slash).dump());
  EXPECT_EQ(call("get_download_dir"), nlohmann::json(with_slash).dump());
  EXPECT_EQ(call("open_download_dir"), "null");
  EXPECT_EQ(shell_->opened, with_slash);
  shell_->fail_open = true;
  // The shell's own error text becomes the reply.
  EXPECT_EQ(call("open_download_dir"), "error: no file manager");
  fs::remove_all(dir);
}

TEST_F(Commands, OpeningTheFolderWaitsOffTheCallersThread) {
  std::promise<void> desktop_ready;
  shell_->hold_open = desktop_ready.get_future().share();
  const auto started = std::chrono::steady_clock::now();
  auto reply = start("open_download_dir");
  // dispatch_command has returned while the desktop has not answered yet.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  desktop_ready.set_value();
  EXPECT_EQ(reply.get(), "null");
  std::printf("open_download_dir answered %.1f ms after its call\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  // open_folder ran on a worker thread, not the test's.
  EXPECT_NE(shell_->opened_on, std::this_thread::get_id());
  // With no folder set, the state's default download folder is what gets opened.
  EXPECT_EQ(shell_->opened, state_->get_download_dir().string());
}

TEST_F(Commands, SettingsChangesAreSavedInTheOrderOfTheCalls) {
  const fs::path dir = fs::temp_directory_path() / ("tarno-cmd-order-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  state_->config_path.set(dir / "config.json");
  // Many changes at once, none waited for: each reply carries its own value, and the file
  // ends with the last of them.
  std::vector<std::pair<std::future<std::string>, std::string>> replies;
  // This starts 40 name changes, plus folder changes at i = 0, 10, 20 and 30, giving 44 replies in
  // all.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "name " + std::to_string(i);
    replies.emplace_back(start("set_display_name", nlohmann::json{{"name", name}}.dump()), nlohmann::json(name).dump());
    if (i % 10 == 0) {
      replies.emplace_back(start("set_download_dir", nlohmann::json{{"path", dir.string()}}.dump()),
                           nlohmann::json(dir.string()).dump());
    }
  }
  for (auto& [reply, want] : replies) EXPECT_EQ(reply.get(), want);
  EXPECT_EQ(state_->display_name(), "name 39");
  std::ifstream in(dir / "config.json");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto saved = deserialize_config(text);
  ASSERT_TRUE(saved) << text;
  EXPECT_EQ(saved->display_name, "name 39");
  EXPECT_EQ(saved->download_dir, dir.string());
  // The save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  fs::remove_all(dir);
}

TEST_F(Commands, SendToPeerChecksThePeerAndMakesFreshIds) {
  EXPECT_EQ(call("send_to_peer", R"({"peerId":"nobody","paths":[]})"), "error: peer not found");
  state_->upsert_peer({"bad", "B", "not-an-address", ""});
  // The peer's address is checked when the send is requested, and the parser's error text comes
  // after "bad addr: ".
  EXPECT_EQ(call("send_to_peer", R"({"peerId":"bad","paths":[]})"), "error: bad addr: invalid socket address syntax");
  // A wrongly typed paths argument names that key.
  EXPECT_NE(call("send_to_peer", R"({"peerId":"bad","paths":"x"})").find("paths"), std::string::npos);

  // A peer nobody listens for: the send task runs on and fails on its own; the reply is the id.
  state_->upsert_peer({"p", "P", "127.0.0.1:9", ""});
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::string r = call("send_to_peer", R"({"peerId":"p","paths":[]})");
    // 4 bytes of "out-", 36 of id and 2 quotes make 42.
    ASSERT_EQ(r.size(), 42u) << r;  // "out-" + 36 + quotes
    EXPECT_TRUE(r.starts_with("\"out-")) << r;
    ids.insert(r);
  }
  // Two sends to the same peer get different ids.
  EXPECT_EQ(ids.size(), 2u);
}

TEST(SocketAddr, Forms) {
  EXPECT_EQ(parse_socket_addr("192.168.1.20:53124")->port(), 53124);
  EXPECT_TRUE(parse_socket_addr("[fe80::1]:7"));
  // These cover an empty string, a missing port, a port over 65535, a three-part IPv4 address, an
  // unbracketed IPv6 address, a missing colon after the bracket and non-numeric parts. All of them
  // give the same error text.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:70000", "1.2.3:5", "fe80::1:5", "[fe80::1]5", "a:b"}) {
    auto r = parse_socket_addr(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace tarno
