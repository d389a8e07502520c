/*
 * Builds the application's fixed configuration and hands it out as a shared read-only object.
 * load_app_context calls create_context_on_thread, which runs create_app_context on a separate
 * thread with a larger stack and joins it. create_app_context fills the config and checks the
 * development URL. It then parses the version string into the package info and attaches the icons,
 * access table and asset table.
 */
#include "context/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "context/updater_key.hpp"

// Raw RGBA pixels; create_app_context reads exactly 32*32*4 = 4096 and 512*512*4 = 1,048,576 bytes
// from them.
extern "C" const unsigned char tarno_icon_32[];
extern "C" const unsigned char tarno_icon_512[];

namespace tarno {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

bool parse_number(std::string_view s, uint64_t& out) {
  // Rejects empty text, leading zeros such as "01" (but not "0"), and more than 19 digits.
  // Nineteen nines stays below 2^64, so the loop cannot overflow.
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Only the parts the configuration relies on: scheme, host and port.
Status check_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return Error{ErrorKind::invalid_data, "invalid URL"};
  if (url.substr(colon + 3).empty()) return Error{ErrorKind::invalid_data, "URL without a host"};
  return Ok{};
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut first, so a '-' inside it is not taken for a pre-release. For
  // 1.2.3-rc.1+b-5, build is "b-5", pre is "rc.1" and core is 1.2.3.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return Error{ErrorKind::invalid_data, "empty build metadata"};
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return Error{ErrorKind::invalid_data, "empty pre-release"};
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const std::string_view num = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(num, *parts[i])) {
      return Error{ErrorKind::invalid_data, "invalid version \"" + std::string(text) + "\""};
    }
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppContext> create_app_context(EmbeddedAssetTable assets) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = "Tarno";
  c.version = "0.6.0";
  c.identifier = "app.tarno.Tarno";
  c.windows.push_back(WindowConfig{});
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420/";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {"https://releases.tarno.app/tarno/latest.json"};
  c.updater.pubkey = std::string(kUpdaterPublicKey);
  if (auto s = check_url(c.dev_url); !s) return std::move(s).error();

  auto version = parse_semver(c.version);
  if (!version) return std::move(version).error();
  ctx.package = PackageInfo{"Tarno", std::move(*version), "you", "Peer-to-peer LAN file sharing", "tarno"};

  ctx.default_window_icon = IconImage{std::span(tarno_icon_32, 32 * 32 * 4), 32, 32};
  ctx.window_icon = IconImage{std::span(tarno_icon_512, 512 * 512 * 4), 512, 512};
  ctx.access = builtin_access_table();
  ctx.assets = assets;
  return ctx;
}

Result<std::shared_ptr<const AppContext>> create_context_on_thread(EmbeddedAssetTable assets) {
  // Lives on this thread's stack; it stays valid for the worker because pthread_join waits for the
  // worker to finish before the function returns.
  struct Job {
    EmbeddedAssetTable assets;
    std::optional<Result<AppContext>> result;
  } job{assets, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "create-context");  // 15 characters at most
        j->result.emplace(create_app_context(j->assets));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // On failure the worker never ran and result is still empty, so this return must come before any
  // use of it.
  if (err != 0) {
    return Error{ErrorKind::os, "unable to create thread with 8MiB stack: " + Error::from_errno(err).text};
  }
  pthread_join(thread, nullptr);
  if (!*job.result) return std::move(*job.result).error();
  return std::shared_ptr<const AppContext>(std::make_shared<AppContext>(std::move(job.result->value())));
}

std::shared_ptr<const AppContext> load_app_context() {
  auto ctx = create_context_on_thread(embedded_assets());
  if (!ctx) {
    // Matches the prefix that create_context_on_thread writes; this is how a thread failure is
    // told apart from a construction failure.
    const bool thread_failed = ctx.error().text.rfind("unable to create thread", 0) == 0;
    if (thread_failed) {
      std::fprintf(stderr, "%s\n", ctx.error().text.c_str());
      std::exit(1);
    }
    std::fprintf(stderr, "the generated context failed during its creation: %s\n", ctx.error().text.c_str());
    std::exit(101);
  }
  return *ctx;
}

}  // namespace tarno
