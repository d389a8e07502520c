#pragma once
// The updater plugin as the page calls it: the check answers null or
// {"version","current_version"}; the install reports its steps as
// "tarno://updater-progress" events until its call settles. Both run off the main thread.
// The process plugin's restart is here too, since it is what starts an installed update.

#include <memory>
#include <mutex>
#include <optional>

#include "context/context.hpp"
#include "event_bridge.hpp"
#include "reply.hpp"
#include "updater/updater.hpp"

namespace tarno::shell {

class UpdaterGlue {
 public:
  UpdaterGlue(const AppContext& context, std::shared_ptr<EventBridge> events)
      : context_(context), events_(std::move(events)) {}

  void check(Reply reply);
  // Installs the release that the last check found.
  void download_and_install(Reply reply);
  // Replaces the process with the program at its own path, from the running loop. When
  // that cannot start, the updater has put the previous version back: the reply carries
  // the error and this copy keeps running. Main thread.
  void restart(Reply reply);

 private:
  const AppContext& context_;
  std::shared_ptr<EventBridge> events_;
  std::mutex mu_;
  std::optional<updater::UpdateInfo> update_;  // under mu_
};

}  // namespace tarno::shell
