#pragma once
// The commands the page calls. Each call carries a command name and a JSON object of
// named arguments and gets exactly one reply: a JSON result or a plain error text.

#include <memory>
#include <string>

#include "common/result.hpp"
#include <asio/ip/udp.hpp>

#include "shell/command.hpp"
#include "state/state.hpp"

namespace tarno {

// Runs one command call; false when the name is none of ours (the shell then rejects
// the call with its not-found error). `send_to_peer` runs as a task of its own and
// replies from there; the commands that wait (`set_display_name` and `set_download_dir`
// save "config.json", `open_download_dir` asks the desktop) reply from the runtime's
// pool for blocking work, the settings changes one at a time in the order of the calls;
// every other command replies before this returns.
bool dispatch_command(CommandCall call, const std::shared_ptr<AppState>& state);

// "a.b.c.d:port" or "[v6]:port"; the error text is "invalid socket address syntax".
Result<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace tarno
