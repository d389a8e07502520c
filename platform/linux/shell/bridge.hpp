#pragma once
// The page-to-native bridge without GTK: what one message from the page asks for, whether
// the access table lets it through, and how the embedded files are addressed. The GTK
// shell (shell.cpp) does the talking; everything here is pure and unit-tested.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "context/access.hpp"

namespace tarno::shell {

// The scheme and host under which the embedded page is served: "tarno://app/index.html".
inline constexpr std::string_view kScheme = "tarno";
inline constexpr std::string_view kOrigin = "tarno://app";

// Bounds on one message from the page, checked before anything else reads it. The page's
// own messages are three levels deep and a few kilobytes at most (a long list of paths);
// a message beyond either bound is refused with an error that says which.
inline constexpr size_t kMaxMessageBytes = size_t{8} << 20;
inline constexpr size_t kMaxMessageDepth = 32;

struct BridgeMessage {
  enum class Kind { command, plugin } kind = Kind::command;
  std::string name;       // the command name, or the operation "module|operation"
  std::string args_json;  // always a JSON object
};

// Parses the JSON text that the page posted:
//   {"kind":"command","name":"get_identity","args":{...}}
//   {"kind":"plugin","op":"dialog|open","args":{...}}
// "args" may be absent (an empty object); anything else malformed is refused, and so is
// a text beyond the bounds above. Nothing here recurses into the message.
Result<BridgeMessage> parse_message(std::string_view text);

// The top frame's handler wraps each message as {"frame": <secret>, "message": <text>};
// a message without the secret came from another frame (or is beyond the bounds) and is
// passed on as it is.
struct FramedMessage {
  std::string message;
  bool top_frame = false;
};
FramedMessage unwrap_top_frame(std::string_view text, std::string_view secret);

// What the page receives for a reply, whatever the command or plugin returned: a result
// is JSON text in valid UTF-8 (ill-formed bytes become U+FFFD, as for events); a result
// that still is not JSON becomes an error, so that a call never resolves with text the
// page cannot parse. An error's text is valid UTF-8 without NUL characters, never empty.
Result<std::string> reply_for_page(Result<std::string> reply);

// `s` as a JavaScript string literal.
std::string js_string(std::string_view s);

// Where a message came from: the window's label, the address of the page that posted it
// and whether it came from the top frame.
struct CallSite {
  std::string_view window_label;
  std::string_view page_uri;
  bool main_frame = true;
};

// True for the app's own embedded content: the origin tarno://app.
bool is_local_content(std::string_view uri);

// Judges a message: application commands from local content pass without a lookup;
// plugin operations pass only when the table grants them to this window and origin;
// anything from a sub-frame or another origin is refused. The refusal names the
// operation, e.g. "window.set_size not allowed".
Status judge(const AccessTable& table, const CallSite& site, const BridgeMessage& message);

// The table key of a request address: "tarno://app/assets/x.js?v=1" -> "/assets/x.js",
// percent-decoded; the root is "/index.html". Nothing for another origin or a path that
// tries to climb out ("..") or decodes to a NUL.
std::optional<std::string> asset_key(std::string_view uri);

// The Content-Type to serve a key with.
std::string_view mime_type(std::string_view key);

// Whether a clicked link leaves the app for the system's handler: a primary-button click
// without Meta or Alt, made with Ctrl or Shift or on a target="_blank" link, whose
// address the opener's scope allows.
struct LinkClick {
  std::string_view uri;
  unsigned button = 1;
  bool ctrl = false, shift = false, meta = false, alt = false;
  bool new_window = false;  // target="_blank"
};
bool opens_externally(const AccessTable& table, const LinkClick& click);

}  // namespace tarno::shell
