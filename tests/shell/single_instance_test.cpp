// A start while another copy holds the application's name: it hands over to a copy that
// answers, and becomes the running copy itself when the other leaves the bus without
// answering (a copy that is ending, or restarting after an update).
#include "single_instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>

#include "private_bus.hpp"

namespace {



auto* const bus_env = ::testing::AddGlobalTestEnvironment(new tarno::testing::PrivateBus);

// The other copy, in a process of its own on the private bus.
class OtherCopy {
 public:
  OtherCopy(const std::string& app_id, const char* mode) : app_id_(app_id) {
    gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), const_cast<gchar*>(TARNO_VANISHING_COPY),
                     const_cast<gchar*>(app_id.c_str()), const_cast<gchar*>(mode), nullptr};
    GError* err = nullptr;
    EXPECT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &err))
        << (err ? err->message : "");
    g_clear_error(&err);
  }
  ~OtherCopy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      g_spawn_close_pid(pid_);
    }
  }
  // Waits, generously, until it owns the name.
  bool owns_name() {
    GDBusConnection* c = tarno::testing::new_peer_connection();
    const bool owned = tarno::testing::spin_until(
        [&] {
          GVariant* r = tarno::testing::call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", app_id_.c_str()));
          gboolean has = FALSE;
          if (r) g_variant_get(r, "(b)", &has), g_variant_unref(r);
          return has == TRUE;
        },
        60.0);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned;
  }

 private:
  std::string app_id_;
  GPid pid_ = 0;
};

struct Case {
  const char* mode;
  bool primary;  // whether this start ends up as the running copy
};

// One start per process, as in the program: GLib hands a command line over only once per
// process, so CTest runs each case on its own (see CMakeLists.txt).
class Start : public ::testing::TestWithParam<Case> {};

TEST_P(Start, HandsOverOrTakesOverWhenTheOtherCopyLeaves) {
  const Case c = GetParam();
  const std::string id = std::string("app.tarno.Test.") + (c.primary ? "p" : "r") + std::to_string(getpid());
  OtherCopy other(id, c.mode);
  ASSERT_TRUE(other.owns_name()) << c.mode;
  int command_lines = 0;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = tarno::shell::run_single_instance(
      [&] {
        GApplication* app = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(app, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine*, gpointer n) {
                           ++*static_cast<int*>(n);
                           return 0;
                         }),
                         &command_lines);
        return app;
      },
      {"tarno-test", "--from-test"});
  std::printf("%s: started in %.0f ms\n", c.mode,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->status, 0);
  EXPECT_EQ(outcome->primary, c.primary);
  // The running copy handles its own command line; a hand-over does not.
  EXPECT_EQ(command_lines, c.primary ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Start,
                         ::testing::Values(Case{"answer", false}, Case{"leave-at-register", true},
                                           Case{"leave-at-hand-over", true}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           for (auto& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

TEST(Start, OnlyAnOwnerThatLeftCountsAsGone) {
  GError* gone = g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.NoReply", "Message recipient disconnected");
  GError* refused = g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no");
  GError* other = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "x");
  EXPECT_TRUE(tarno::shell::owner_went_away(gone));
  EXPECT_FALSE(tarno::shell::owner_went_away(refused));
  EXPECT_FALSE(tarno::shell::owner_went_away(other));
  EXPECT_FALSE(tarno::shell::owner_went_away(nullptr));
  g_error_free(gone), g_error_free(refused), g_error_free(other);
}

}  // namespace
