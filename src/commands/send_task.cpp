/*
 * Sends files to one peer as an outgoing transfer and reports its course to the page as shell
 * events. send_task runs run_transfer on a new strand of the runtime's I/O context and waits for
 * it. run_transfer opens a client endpoint, connects to the peer, hands the files to send_files,
 * and turns the callbacks and the outcome into events keyed by the transfer id. A failure at any
 * step ends the transfer with a single "transfer-error" event.
 */
#include "commands/send_task.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "json/write.hpp"
#include "protocol_io/records.hpp"
#include "send/send.hpp"
#include "transport/transport.hpp"

namespace tarno {

namespace {

rt::Task<void> run_transfer(ShellHandle shell, std::string transfer_id, asio::ip::udp::endpoint addr,
                            std::string display_name, std::string peer_id, std::vector<std::string> paths,
                            std::optional<std::string> expected_cert_sha256, rt::Runtime& rt) {
  auto fail = [&](const Error& e) {
    shell.emit("transfer-error", transfer_error_event(transfer_id, e.text));
  };

  // Declared before the connection so that the connection is released first.
  auto endpoint = transport::make_client_endpoint(rt);
  if (!endpoint) {
    fail(endpoint.error());
    co_return;
  }
  std::string server_name = "parcelry.local";
  // The server name is the same for every peer; the expected certificate hash goes with it only
  // when the caller has one.
  auto conn = co_await endpoint->connect(addr, std::move(server_name), std::move(expected_cert_sha256));
  if (!conn) {
    fail(conn.error());
    co_return;
  }

  SendCallbacks callbacks{
      [shell, transfer_id](const std::vector<OfferedFile>& files) {
        shell.emit("transfer-files", transfer_files_event(transfer_id, files));
      },
      [shell, transfer_id](std::string_view rel_path, uint64_t sent, uint64_t size) {
        shell.emit("transfer-progress", transfer_progress_event(transfer_id, "outgoing", rel_path, sent, size));
      },
      [shell, transfer_id](std::string_view rel_path, std::string_view error) {
        shell.emit("transfer-file-failed", transfer_file_failed_event(transfer_id, rel_path, error));
      },
  };
  auto outcome = co_await send_files(*conn, std::move(display_name), std::move(peer_id), std::move(paths),
                                     std::move(callbacks), rt);
  if (!outcome) {
    fail(outcome.error());
  } else if (*outcome == SendOutcome::accepted) {
    shell.emit("transfer-done", json::quoted(transfer_id));
  } else {
    shell.emit("transfer-declined", json::quoted(transfer_id));
  }
}

}  // namespace

rt::Task<void> send_task(ShellHandle shell, std::string transfer_id, asio::ip::udp::endpoint addr,
                         std::string display_name, std::string peer_id, std::vector<std::string> paths,
                         std::optional<std::string> expected_cert_sha256, rt::Runtime& rt) {
  // The transfer runs in a strand of its own: its steps are sequential anyway, and
  // keeping them together saves hand-offs between the runtime's workers.
  auto transfer = run_transfer(std::move(shell), std::move(transfer_id), addr, std::move(display_name),
                               std::move(peer_id), std::move(paths), std::move(expected_cert_sha256), rt);
  // With use_awaitable, this coroutine waits until the transfer has run to its end on the strand,
  // so send_task completes only after the last event is emitted.
  co_await asio::co_spawn(asio::make_strand(rt.io()), std::move(transfer), asio::use_awaitable);
}

}  // namespace tarno
