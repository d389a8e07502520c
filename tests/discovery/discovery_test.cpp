/*
 * Drives discovery's handling of mDNS events against a fake daemon and a recording shell. Events
 * are built as resolved or removed service descriptions and passed to handle_mdns_event together
 * with the app state, which holds the peer table, and an InstanceEntries record of which instance
 * made which table entry. The tests then compare the table with the peer-found and peer-lost
 * events the page receives. Further tests cover start_discovery's registration, browse and event
 * loop, the cut of an overlong name in register_service, validation in make_service_description,
 * TXT lookup, and ordering in MdnsEventChannel.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.hpp"
#include "fakes.hpp"

namespace tarno {
namespace {

using testing_fakes::Emitted;
using testing_fakes::FakeDaemon;
using testing_fakes::RecordingShell;

// The local peer's own id; resolutions carrying it as peer_id must be ignored.
constexpr std::string_view kOwn = "00000000-0000-4000-8000-000000000000";

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

// Every resolution is of instance "x"; only TXT, addresses and port vary, and the default port is
// the one the expected payloads use.
MdnsEvent resolved(std::vector<TxtProperty> txt, std::vector<asio::ip::address> addrs, uint16_t port = 53124) {
  ServiceDescription d;
  d.service_type = std::string(kServiceType);
  d.instance_name = "x";
  d.host_name = "x.local.";
  d.addresses = std::move(addrs);
  d.port = port;
  d.txt = std::move(txt);
  return MdnsResolved{std::move(d)};
}

// The removal of a full name; the instance is the full name's first label.
MdnsEvent removed(std::string full) {
  // With no dot, find returns npos and the whole string becomes the instance; a leading dot gives
  // an empty instance.
  std::string instance = full.substr(0, full.find('.'));
  return MdnsRemoved{std::string(kServiceType), std::move(full), std::move(instance)};
}

// Instance `instance` resolved with TXT peer_id `peer_id` at 10.0.0.<host>.
MdnsEvent announced(std::string instance, std::string peer_id, int host) {
  // Port 1 is why the expected addresses in these tests end in ":1".
  auto e = resolved({{"peer_id", std::move(peer_id)}, {"name", "N"}}, {ip(("10.0.0." + std::to_string(host)).c_str())}, 1);
  // The instance is set afterwards because resolved always names it "x".
  std::get<MdnsResolved>(e).service.instance_name = std::move(instance);
  return e;
}
// The suffix is the service type's labels, so the removal's instance is exactly `instance`.
MdnsEvent gone(const std::string& instance) { return removed(instance + "._parcelry._udp.local."); }

class Discovery : public ::testing::Test {
 protected:
  // Every call shares the fixture's state, shell handle and instance entries, so the events within
  // one test build on each other.
  void handle(const MdnsEvent& e) { handle_mdns_event(e, kOwn, *state_, handle_, entries_); }
  // The table as peer id -> address.
  std::map<std::string, std::string> table() {
    // Copies the table out under the peers lock, so comparisons run on a snapshot.
    return state_->peers.with([](auto& m) {
      std::map<std::string, std::string> out;
      for (auto& [k, p] : m) out[k] = p.addr;
      return out;
    });
  }
  std::vector<PeerInfo> peers() {
    return state_->peers.with([](auto& m) {
      std::vector<PeerInfo> v;
      for (auto& [k, p] : m) v.push_back(p);
      return v;
    });
  }

  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  ShellHandle handle_{shell_};
  std::shared_ptr<AppState> state_ = new_app_state(Identity{std::string(kOwn), "me"});
  // Remembers which peer ids each instance announced; this decides what a removal takes out.
  InstanceEntries entries_;
};

// One resolution together with the single peer-found payload it should produce.
struct ResolvedCase {
  const char* what;
  std::vector<TxtProperty> txt;
  std::vector<asio::ip::address> addrs;
  std::optional<std::string> payload;  // nothing: the event is dropped
};

TEST_F(Discovery, ResolvedAnnouncementsBecomePeersOrAreDropped) {
  // A peer needs a non-empty peer_id other than the local one and at least one IPv4 address. The
  // first IPv4 address in the list is used with the service port, a missing name becomes "Unknown"
  // while an empty one stays empty, and invalid UTF-8 in the name or peer_id is replaced before it
  // reaches the JSON.
  const std::vector<ResolvedCase> cases = {
      {"no peer_id", {{"name", "a"}}, {ip("10.0.0.1")}, std::nullopt},
      {"empty peer_id", {{"peer_id", ""}, {"name", "a"}}, {ip("10.0.0.1")}, std::nullopt},
      {"own announcement", {{"peer_id", std::string(kOwn)}, {"name", "me"}}, {ip("10.0.0.1")}, std::nullopt},
      {"IPv6 only", {{"peer_id", "p"}, {"name", "a"}}, {ip("fe80::1"), ip("2001:db8::2")}, std::nullopt},
      {"no address", {{"peer_id", "p"}, {"name", "a"}}, {}, std::nullopt},
      {"IPv4 after IPv6",
       {{"peer_id", "p"}, {"name", "Ann"}},
       {ip("fe80::1"), ip("192.168.1.20")},
       R"({"peer_id":"p","display_name":"Ann","addr":"192.168.1.20:53124"})"},
      {"first of several IPv4",
       {{"peer_id", "p"}, {"name", "Ann"}},
       {ip("10.0.0.7"), ip("192.168.1.20")},
       R"({"peer_id":"p","display_name":"Ann","addr":"10.0.0.7:53124"})"},
      {"name missing",
       {{"peer_id", "p"}},
       {ip("192.168.1.20")},
       R"({"peer_id":"p","display_name":"Unknown","addr":"192.168.1.20:53124"})"},
      {"name empty",
       {{"peer_id", "p"}, {"name", ""}},
       {ip("192.168.1.20")},
       R"({"peer_id":"p","display_name":"","addr":"192.168.1.20:53124"})"},
      {"name needs escaping",
       {{"peer_id", "p"}, {"name", "a\"b\\c"}},
       {ip("192.168.1.20")},
       R"({"peer_id":"p","display_name":"a\"b\\c","addr":"192.168.1.20:53124"})"},
      {"name and peer_id not UTF-8",
       {{"peer_id", "p\xC3"}, {"name", "Bad\xFF\xE2\x82!"}},
       {ip("192.168.1.20")},
       "{\"peer_id\":\"p\xEF\xBF\xBD\",\"display_name\":\"Bad\xEF\xBF\xBD\xEF\xBF\xBD!\",\"addr\":\"192.168.1.20:53124\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh state, shell and entries per case, so no earlier case can leave a peer behind.
    auto shell = std::make_shared<RecordingShell>();
    auto state = new_app_state(Identity{std::string(kOwn), "me"});
    InstanceEntries entries;
    handle_mdns_event(resolved(c.txt, c.addrs), kOwn, *state, ShellHandle(shell), entries);
    // Counted under the lock, since the table lives in shared state.
    const size_t n = state->peers.with([](auto& m) { return m.size(); });
    if (c.payload) {
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(shell->events(), (std::vector<Emitted>{{"peer-found", *c.payload}}));
      // The table holds what the page was told, so a later list_peers agrees with it.
      EXPECT_EQ(state->peers.with([](auto& m) { return serialize_peer_info(m.begin()->second); }), *c.payload);
    } else {
      EXPECT_EQ(n, 0u);
      EXPECT_TRUE(shell->events().empty());
    }
  }
}

TEST_F(Discovery, SecondResolutionReplacesTheEntryAndEmitsAgain) {
  handle(resolved({{"peer_id", "p"}, {"name", "Ann"}}, {ip("10.0.0.1")}));
  // The same peer id again overwrites name and address and emits peer-found a second time, rather
  // than being ignored as a duplicate.
  handle(resolved({{"peer_id", "p"}, {"name", "Bob"}}, {ip("10.0.0.2")}, 4000));
  auto table = peers();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].display_name, "Bob");
  EXPECT_EQ(table[0].addr, "10.0.0.2:4000");
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, R"({"peer_id":"p","display_name":"Bob","addr":"10.0.0.2:4000"})");
}

TEST_F(Discovery, CertificateFingerprintIsKeptButNotShownToThePage) {
  const std::string fp(64, 'a');
  // The fingerprint is kept in the stored PeerInfo, but the page payload carries only id, name and
  // address; a peer without the TXT key gets an empty fingerprint.
  handle(resolved({{"peer_id", "p"}, {"name", "Ann"}, {"cert_sha256", fp}}, {ip("10.0.0.1")}));
  handle(resolved({{"peer_id", "q"}, {"name", "Old"}}, {ip("10.0.0.2")}));
  EXPECT_EQ(state_->peer("p")->cert_sha256, fp);
  EXPECT_EQ(state_->peer("q")->cert_sha256, "");
  EXPECT_EQ(shell_->events()[0].payload.find(fp), std::string::npos);
}

TEST_F(Discovery, RemovalGoesByTheInstanceLabel) {
  struct Case {
    const char* full;
    std::optional<std::string> lost;
  };
  // The label is reported lost even when no entry was ever made, and a label without a dot counts
  // whole. It is made valid UTF-8 before it is sent, and an empty label emits nothing.
  const std::vector<Case> cases = {
      {"abc._parcelry._udp.local.", "abc"},
      {"abc", "abc"},
      {"never-seen._parcelry._udp.local.", "never-seen"},
      {"b\xFF\xFE" "d._parcelry._udp.local.", "b\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
      {"._parcelry._udp.local.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    auto shell = std::make_shared<RecordingShell>();
    auto state = new_app_state(Identity{std::string(kOwn), "me"});
    // The table starts with a peer whose id equals the label abc, so only the cases whose label is
    // abc remove it.
    state->upsert_peer(PeerInfo{"abc", "A", "10.0.0.1:1", ""});
    InstanceEntries entries;
    handle_mdns_event(removed(c.full), kOwn, *state, ShellHandle(shell), entries);
    if (c.lost) {
      EXPECT_EQ(shell->events(), (std::vector<Emitted>{{"peer-lost", "\"" + *c.lost + "\""}}));
      EXPECT_EQ(state->peer("abc").has_value(), *c.lost != "abc");
    } else {
      EXPECT_TRUE(shell->events().empty());
      EXPECT_TRUE(state->peer("abc").has_value());
    }
  }
}

// peer-lost carries the quoted id, and peer-found carries the JSON that announced produces, with
// name N and port 1.
Emitted lost(const char* id) { return {"peer-lost", "\"" + std::string(id) + "\""}; }
Emitted found(const char* id, int host) {
  return {"peer-found", std::string(R"({"peer_id":")") + id + R"(","display_name":"N","addr":"10.0.0.)" +
                            std::to_string(host) + R"(:1"})"};
}

TEST_F(Discovery, EntriesLeaveWithTheInstanceThatMadeThem) {
  struct Case {
    const char* what;
    std::vector<MdnsEvent> before;  // what the daemon said first
    std::string goes;               // the instance whose removal is checked
    std::vector<Emitted> emitted;   // what that removal emits
    std::map<std::string, std::string> left;
  };
  // The label is always reported lost, and an entry keyed by it is restored with peer-found if
  // another instance announced it as its peer id. An id this instance announced is lost when no
  // other instance announces it. If another does, an entry this instance wrote last is rebuilt
  // from the other with peer-found, while one the other wrote last is left alone.
  const std::vector<Case> cases = {
      {"an instance named after its peer id", {announced("p", "p", 1)}, "p", {lost("p")}, {}},
      {"a peer id that is not the instance name", {announced("odd", "ghost", 1)}, "odd",
       {lost("odd"), lost("ghost")}, {}},
      {"an instance that changed its peer id", {announced("odd", "g1", 1), announced("odd", "g2", 1)}, "odd",
       {lost("odd"), lost("g1"), lost("g2")}, {}},
      {"a peer id another instance announced last", {announced("a", "p", 1), announced("b", "p", 2)}, "a",
       {lost("a")}, {{"p", "10.0.0.2:1"}}},
      {"a peer id another instance announces too", {announced("b", "p", 2), announced("a", "p", 1)}, "a",
       {lost("a"), found("p", 2)}, {{"p", "10.0.0.2:1"}}},
      {"a label that another instance announces as its peer id",
       {announced("x", "y", 1), announced("z", "x", 3)}, "x", {lost("x"), found("x", 3), lost("y")},
       {{"x", "10.0.0.3:1"}}},
      {"an instance that never made an entry", {announced("q", "q", 1)}, "never", {lost("never")},
       {{"q", "10.0.0.1:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the fixture members that handle() uses, so each case starts empty.
    shell_ = std::make_shared<RecordingShell>();
    handle_ = ShellHandle(shell_);
    state_ = new_app_state(Identity{std::string(kOwn), "me"});
    entries_ = {};
    for (const auto& e : c.before) handle(e);
    // Only the removal's events are compared; those from the earlier announcements are skipped by
    // count.
    const size_t earlier = shell_->events().size();
    handle(gone(c.goes));
    const auto events = shell_->events();
    EXPECT_EQ(std::vector<Emitted>(events.begin() + static_cast<long>(earlier), events.end()), c.emitted);
    EXPECT_EQ(table(), c.left);
  }
}

TEST_F(Discovery, APeerIdAnnouncedByTwoInstancesLeavesWithTheLast) {
  handle(announced("a", "p", 1));
  handle(announced("b", "p", 2));
  // When b goes, p falls back to a's address, and it leaves with a peer-lost only once a goes too.
  handle(gone("b"));
  EXPECT_EQ(table(), (std::map<std::string, std::string>{{"p", "10.0.0.1:1"}}));
  handle(gone("a"));
  EXPECT_EQ(table(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(shell_->events().back(), lost("p"));
}

TEST_F(Discovery, StartAnnouncesBrowsesAndRunsTheLoop) {
  // Set before starting, so the name TXT shows that start_discovery reads the display name from
  // the state's identity.
  state_->identity.with([](Identity& id) { id.display_name = "From config"; });
  auto daemon = std::make_shared<FakeDaemon>();
  const std::string fp(64, 'f');
  // The factory returns the test's fake, so its recorded registration and browse can be inspected
  // afterwards.
  auto st = start_discovery(handle_, state_, 53124, fp, [&]() -> Result<std::shared_ptr<MdnsDaemon>> { return std::shared_ptr<MdnsDaemon>(daemon); });
  ASSERT_TRUE(st) << st.error().text;

  ASSERT_EQ(daemon->registrations.size(), 1u);
  const auto& r = daemon->registrations[0];
  EXPECT_EQ(r.service_type, "_parcelry._udp.local.");
  EXPECT_EQ(r.instance_name, kOwn);
  EXPECT_EQ(r.host_name, std::string(kOwn) + ".local.");
  EXPECT_EQ(r.port, 53124);
  EXPECT_TRUE(r.auto_addresses);
  EXPECT_TRUE(r.addresses.empty());
  // The TXT order is peer_id, name, cert_sha256.
  ASSERT_EQ(r.txt.size(), 3u);
  EXPECT_EQ(r.txt[0].key, "peer_id");
  EXPECT_EQ(r.txt[0].value, kOwn);
  EXPECT_EQ(r.txt[1].key, "name");
  EXPECT_EQ(r.txt[1].value, "From config");
  EXPECT_EQ(r.txt[2].key, "cert_sha256");
  EXPECT_EQ(r.txt[2].value, fp);
  EXPECT_EQ(daemon->browsed_type, "_parcelry._udp.local.");
  // A successful start stores the daemon in the state, and the announced fingerprint can be read
  // back from it.
  EXPECT_EQ(state_->daemon_handle().get(), daemon.get());
  EXPECT_EQ(announced_cert_sha256(*daemon), fp);

  // Events pushed from another thread reach the page in order.
  std::thread([&] {
    daemon->channel->push(resolved({{"peer_id", std::string(kOwn)}}, {ip("10.0.0.9")}));
    daemon->channel->push(MdnsOther{"search started"});
    daemon->channel->push(announced("p", "p", 1));
    daemon->channel->push(removed("p._parcelry._udp.local."));
  }).join();
  // The own resolution and the MdnsOther event emit nothing, so only p's peer-found and peer-lost
  // should arrive; wait_for waits until two are recorded, since the loop runs apart from the
  // pushing thread.
  auto events = shell_->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "peer-found");
  EXPECT_EQ(events[1], (Emitted{"peer-lost", "\"p\""}));
  // Closing ends recv, as the channel test below shows, so the loop stops.
  daemon->channel->close();
}

TEST_F(Discovery, StartFailuresCarryTheDaemonsTextAndStoreNothing) {
  // Each failing start must pass the daemon's text through unchanged and leave no daemon in the
  // state.
  auto fails = [&](auto tweak, const char* text) {
    auto daemon = std::make_shared<FakeDaemon>();
    tweak(*daemon);
    auto st = start_discovery(handle_, state_, 1, "", [&]() -> Result<std::shared_ptr<MdnsDaemon>> { return std::shared_ptr<MdnsDaemon>(daemon); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, text);
    EXPECT_EQ(state_->daemon_handle(), nullptr);
  };
  fails([](FakeDaemon& d) { d.fail_register = true; }, "register refused");
  fails([](FakeDaemon& d) { d.fail_browse = true; }, "browse refused");
  // A factory that fails before any daemon exists has its error returned as is.
  auto st = start_discovery(handle_, state_, 1, "", [] () -> Result<std::shared_ptr<MdnsDaemon>> {
    return Error{ErrorKind::os, "no socket (os error 97)"};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "no socket (os error 97)");
}

// A TXT string is at most 255 bytes including "name=", so the name gets at most 250 bytes and is
// not split inside a two-byte character. With one leading byte followed by two-byte characters,
// every whole-character cut has odd length, and 249 is the longest odd length that fits.
TEST(RegisterService, OverlongNameIsCutAtACharacterBoundary) {
  FakeDaemon daemon;
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";  // "é", 200 bytes
  name = "x" + name + name;                         // 401 bytes, odd offset
  ASSERT_TRUE(register_service(daemon, "id", name, 1, ""));
  const std::string sent = daemon.registrations.at(0).txt_value("name").value();
  EXPECT_LE(sent.size() + 5, 255u);
  EXPECT_EQ(sent, name.substr(0, sent.size()));
  EXPECT_EQ(sent.size() % 2, 1u);  // "x" then whole two-byte characters
  EXPECT_GE(sent.size(), 249u);
}

TEST(ServiceDescription, InvalidPartsAreRefused) {
  struct Case {
    const char* what;
    std::string type, instance, host;
    std::vector<TxtProperty> txt;
  };
  const std::string t(kServiceType);
  // Each case breaks exactly one rule, and each must be refused as invalid data rather than
  // failing in some other way.
  const std::vector<Case> cases = {
      {"type without protocol", "_parcelry.local.", "i", "h.local.", {}},
      {"type not local", "_parcelry._udp.example.", "i", "h.local.", {}},
      {"empty instance", t, "", "h.local.", {}},
      {"instance over 63 bytes", t, std::string(64, 'i'), "h.local.", {}},
      {"host not local", t, "i", "h.example.", {}},
      {"host with a space", t, "i", "a b.local.", {}},
      {"empty TXT key", t, "i", "h.local.", {{"", "v"}}},
      {"TXT key with =", t, "i", "h.local.", {{"a=b", "v"}}},
      {"TXT over 255 bytes", t, "i", "h.local.", {{"k", std::string(254, 'v')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = make_service_description(c.type, c.instance, c.host, {}, 1, c.txt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
  }
  // The limits are inclusive: 63 bytes of instance passes, and "k=" plus 253 bytes makes exactly
  // 255, while the 254-byte value above makes 256.
  EXPECT_TRUE(make_service_description(t, std::string(63, 'i'), "h-1.local.", {}, 1, {{"k", std::string(253, 'v')}}));
}

TEST(ServiceDescription, TxtLookupTakesTheFirstKeyIgnoringCase) {
  ServiceDescription d;
  d.txt = {{"Name", "first"}, {"name", "second"}, {"flag", ""}};
  // Lookup ignores case and returns the first match, so "Name" wins. A key with an empty value
  // gives an empty string rather than nullopt, and a prefix does not match.
  EXPECT_EQ(d.txt_value("name"), "first");
  EXPECT_EQ(d.txt_value("flag"), "");
  EXPECT_EQ(d.txt_value("nam"), std::nullopt);
}

TEST(MdnsEventChannel, DeliversInOrderAcrossThreadsThenEnds) {
  rt::Runtime runtime(2, 1);
  auto ch = std::make_shared<MdnsEventChannel>(runtime.executor());
  std::thread producer([&] {
    // The push after close must be dropped, so the receiver gets exactly the 1000 events, in push
    // order.
    for (int i = 0; i < 1000; ++i) ch->push(MdnsOther{std::to_string(i)});
    ch->close();
    ch->push(MdnsOther{"after close"});
  });
  // recv yields an empty optional once the channel is closed and drained, which ends the loop.
  auto got = runtime.block_on([](std::shared_ptr<MdnsEventChannel> ch) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto e = co_await ch->recv()) out.push_back(std::get<MdnsOther>(*e).what);
    co_return out;
  }(ch));
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

}  // namespace
}  // namespace tarno
