#include "updater_glue.hpp"

#include <cstdio>
#include <cstdlib>

#include "json/write.hpp"

namespace tarno::shell {

void UpdaterGlue::check(Reply reply) {
  const auto& cfg = context_.config;
  if (cfg.updater.endpoints.empty()) {
    ReplyBox::answer(reply, Error{ErrorKind::other, "no update endpoint configured"});
    return;
  }
  answer_in_background(
      std::move(reply),
      [this, endpoint = cfg.updater.endpoints.front(), current = cfg.version]() -> Result<std::string> {
        // The page checks once, when it has come up: this copy has started, so what an
        // install kept of the version before it can go.
        updater::forget_previous_version();
        auto found = updater::check(endpoint, current);
        if (!found) return std::move(found).error();
        std::string out = "null";
        if (*found) {
          out = "{\"version\":";
          json::write_string(out, (*found)->version);
          out += ",\"current_version\":";
          json::write_string(out, current);
          out += '}';
        }
        std::lock_guard lock(mu_);
        update_ = *found;
        return out;
      });
}

void UpdaterGlue::download_and_install(Reply reply) {
  std::optional<updater::UpdateInfo> update;
  {
    std::lock_guard lock(mu_);
    update = update_;
  }
  if (!update) {
    ReplyBox::answer(reply, Error{ErrorKind::other, "no update to install: check for one first"});
    return;
  }
  std::string key = context_.config.updater.pubkey;
#if TARNO_AUTOMATION
  // Test builds only: the end-to-end update test signs its packages with a key pair made
  // for the run, since the release key's secret half is not on test machines.
  if (const char* test_key = std::getenv("TARNO_TEST_UPDATER_PUBKEY"); test_key && *test_key) key = test_key;
#endif
  answer_in_background(
      std::move(reply),
      [events = events_, update = std::move(*update), key = std::move(key)]() -> Result<std::string> {
        auto status = updater::download_and_install(update, key, [&events](updater::Event e) {
          std::string p;
          switch (e.kind) {
            case updater::Event::Kind::started:
              p = "{\"event\":\"Started\",\"data\":{\"contentLength\":" +
                  (e.content_length ? std::to_string(*e.content_length) : std::string("null")) + "}}";
              break;
            case updater::Event::Kind::progress:
              p = "{\"event\":\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(e.chunk_length) + "}}";
              break;
            case updater::Event::Kind::finished:
              p = "{\"event\":\"Finished\"}";
              break;
          }
          events->emit("tarno://updater-progress", p);
        });
        if (!status) return std::move(status).error();
        return std::string("null");
      });
}

void UpdaterGlue::restart(Reply reply) {
  std::fflush(nullptr);
  // Returns only when the exec failed.
  Status restarted = updater::restart();
  ReplyBox::answer(reply, std::move(restarted).error());
}

}  // namespace tarno::shell
