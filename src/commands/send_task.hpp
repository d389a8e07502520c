#pragma once
// The task that send_to_peer starts for one outgoing transfer: it connects to the peer,
// runs the sending side and reports the outcome to the page.

#include <asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace tarno {

// Emits "transfer-files" and "transfer-progress" along the way and exactly one of
// "transfer-done", "transfer-declined" or "transfer-error" at the end. With
// `expected_cert_sha256` the peer must present the certificate it announced.
rt::Task<void> send_task(ShellHandle shell, std::string transfer_id, asio::ip::udp::endpoint addr,
                         std::string display_name, std::string peer_id, std::vector<std::string> paths,
                         std::optional<std::string> expected_cert_sha256,
                         rt::Runtime& rt = rt::Runtime::get());

}  // namespace tarno
