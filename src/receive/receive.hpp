#pragma once
// The receiving end: the accept loop of the server endpoint, one task per incoming
// connection, and the reception that task runs: the offer, the user's answer, then each
// accepted file stored in the download folder, checked against its BLAKE3 digest and
// acknowledged to the sender.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "fileutil/fileutil.hpp"
#include "protocol_io/records.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace tarno {

struct ReceiveOptions {
  // An offer nobody answers within this time ends as declined.
  std::chrono::milliseconds offer_timeout = std::chrono::seconds(300);
  // The runtime whose blocking pool does the file-system work; null: the process-wide one.
  rt::Runtime* runtime = nullptr;
  // How a file is kept while it is received: without a name where the file system
  // allows it (tests also try the hidden temporary that is used elsewhere).
  fileutil::Staging::Kind staging = fileutil::Staging::Kind::unnamed;

  rt::Runtime& rt() const { return runtime ? *runtime : rt::Runtime::get(); }
};

enum class ReceiveOutcome { accepted, declined };

// "in-" and the connection's stable identity in decimal.
std::string incoming_transfer_id(uint64_t stable_id);

// Takes every incoming connection of `endpoint` and starts a connection_task for it;
// ends when the endpoint yields no more.
rt::Task<void> accept_loop(ShellHandle shell, transport::Endpoint endpoint, std::shared_ptr<AppState> state,
                           ReceiveOptions options = {});

// One reception on one connection; emits "transfer-done" when an accepted one ends.
rt::Task<void> connection_task(transport::Incoming incoming, ShellHandle shell, std::shared_ptr<AppState> state,
                               ReceiveOptions options = {});

// Stores into `download_dir`, fixed for the whole reception. Emits "transfer-progress"
// per chunk, "transfer-file-failed" for each file it does not store, and "transfer-error"
// when a reception the user accepted fails.
rt::Task<Result<ReceiveOutcome>> receive_files(transport::Connection& conn, ShellHandle shell,
                                               std::shared_ptr<AppState> state, std::string transfer_id,
                                               std::filesystem::path download_dir, ReceiveOptions options = {});

// Leaves the offer's reply channel in `pending_offers`, emits "incoming-offer" and waits
// for the answer. Fails when the connection closes first; an offer left unanswered for
// options.offer_timeout is declined. Either way the entry is withdrawn and the page is
// told with "offer-withdrawn".
rt::Task<Result<bool>> await_decision(ShellHandle shell, std::shared_ptr<AppState> state, std::string transfer_id,
                                      const Offer& offer, transport::Connection& conn,
                                      ReceiveOptions options = {});

}  // namespace tarno
