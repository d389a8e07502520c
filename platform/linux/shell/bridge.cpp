/*
 * Turns text that the page posted into checked requests and decides whether they may run. Every
 * read of page JSON goes through read_bounded, which rejects oversized text and then runs a
 * depth-counting SAX pass before any value is built. parse_message and unwrap_top_frame build on
 * it, and judge applies the access table to the parsed message and its call site. asset_key,
 * mime_type and opens_externally map request and link addresses for the scheme handler and
 * navigation.
 */
#include "bridge.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace tarno::shell {

namespace {

using Json = nlohmann::json;

Error invalid(std::string text) { return Error{ErrorKind::invalid_data, std::move(text)}; }

// Counts nesting while the parser reads (the parser keeps its own stack, no recursion) and
// stops it at the first level past the bound, before any value is built.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  explicit DepthCheck(size_t max_depth) : max_(max_depth) {}
  bool too_deep() const { return too_deep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Returning false ends the parse while too_deep stays false, so read_bounded reports a plain
  // syntax error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    // With a bound of 32, the 33rd nested opening sets the flag and aborts the parse. The flag is
    // never cleared, so too_deep() stays reliable afterwards.
    if (++depth_ > max_) too_deep_ = true;
    return !too_deep_;
  }
  bool leave() {
    --depth_;
    return true;
  }
  size_t max_;
  size_t depth_ = 0;
  bool too_deep_ = false;
};

// The one way this file reads JSON from the page: bounds first, then the value.
Result<Json> read_bounded(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    // kMaxMessageBytes >> 20 is 8, so the text reads "8 MiB".
    return invalid("invalid bridge message: larger than " + std::to_string(kMaxMessageBytes >> 20) + " MiB");
  }
  DepthCheck check(kMaxMessageDepth);
  if (!Json::sax_parse(text, &check)) {
    if (check.too_deep()) {
      return invalid("invalid bridge message: nested deeper than " + std::to_string(kMaxMessageDepth) + " levels");
    }
    return invalid("invalid bridge message");
  }
  // This second parse builds the value. With exceptions off, a failure yields a discarded value,
  // which the callers test with is_discarded.
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Returns -1 for any character that is not a hex digit, and the decoder refuses the escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The readable form of an operation: "window|set_size" -> "window.set_size".
std::string dotted(std::string_view op) {
  std::string s(op);
  // Only the first bar is replaced. parse_message guarantees that plugin names have exactly one
  // bar.
  if (auto bar = s.find('|'); bar != std::string::npos) s[bar] = '.';
  return s;
}

}  // namespace

Result<BridgeMessage> parse_message(std::string_view text) {
  auto read = read_bounded(text);
  if (!read) return std::move(read).error();
  const Json& j = *read;
  // A valid JSON value that is not an object, such as an array or a number, is refused here.
  if (j.is_discarded() || !j.is_object()) return invalid("invalid bridge message");
  BridgeMessage m;
  const auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return invalid("invalid bridge message: no kind");
  const char* name_key;
  if (*kind == "command") {
    m.kind = BridgeMessage::Kind::command;
    name_key = "name";
  } else if (*kind == "plugin") {
    m.kind = BridgeMessage::Kind::plugin;
    name_key = "op";
  } else {
    return invalid("invalid bridge message: unknown kind");
  }
  const auto name = j.find(name_key);
  if (name == j.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return invalid(std::string("invalid bridge message: no ") + name_key);
  }
  m.name = name->get<std::string>();
  if (m.kind == BridgeMessage::Kind::plugin) {
    const auto bar = m.name.find('|');
    // Exactly one bar with text on both sides: "dialog|open" passes, while "|open", "dialog|",
    // "dialog" and "a|b|c" are refused.
    if (bar == 0 || bar == std::string::npos || bar + 1 == m.name.size() ||
        m.name.find('|', bar + 1) != std::string::npos) {
      return invalid("invalid plugin operation " + m.name);
    }
  }
  const auto args = j.find("args");
  if (args == j.end() || args->is_null()) {
    m.args_json = "{}";
  } else if (args->is_object()) {
    // The args are re-serialised compactly. With error_handler_t::replace, ill-formed UTF-8 inside
    // strings becomes U+FFFD instead of throwing.
    m.args_json = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    return invalid("invalid bridge message: args is not an object");
  }
  return m;
}

FramedMessage unwrap_top_frame(std::string_view text, std::string_view secret) {
  const auto read = read_bounded(text);
  // Text beyond the bounds is passed on unchanged as not from the top frame, and parse_message
  // later refuses it with the specific reason.
  if (!read) return FramedMessage{std::string(text), false};
  const Json& j = *read;
  // The object must have exactly these two keys. An empty secret never matches, so with no secret
  // nothing counts as the top frame.
  if (!j.is_discarded() && j.is_object() && j.size() == 2) {
    const auto frame = j.find("frame");
    const auto message = j.find("message");
    if (frame != j.end() && message != j.end() && frame->is_string() && message->is_string() && !secret.empty() &&
        frame->get_ref<const std::string&>() == secret) {
      return FramedMessage{message->get<std::string>(), true};
    }
  }
  return FramedMessage{std::string(text), false};
}

Result<std::string> reply_for_page(Result<std::string> reply) {
  if (reply) {
    // Valid text is kept as it is; otherwise ill-formed bytes become U+FFFD before the JSON check.
    std::string text = utf8::valid(*reply) ? std::move(*reply) : utf8::lossy(*reply);
    // A checking pass only: it builds nothing and keeps its own stack.
    if (Json::accept(text)) return text;
    return Error{ErrorKind::other, "the call produced a reply that is not JSON"};
  }
  Error error = std::move(reply).error();
  std::string text = utf8::lossy(error.text);
  // The text crosses to WebKit as a C string: a NUL would cut it short.
  for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at)) text.replace(at, 1, "\xEF\xBF\xBD");
  error.text = text.empty() ? "the call failed" : std::move(text);
  return error;
}

std::string js_string(std::string_view s) {
  // An ASCII-only JSON string is also a JavaScript string literal.
  return nlohmann::json(std::string(s)).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

bool is_local_content(std::string_view uri) {
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  const auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

Status judge(const AccessTable& table, const CallSite& site, const BridgeMessage& message) {
  const bool command = message.kind == BridgeMessage::Kind::command;
  const std::string what = command ? "command " + message.name : dotted(message.name);
  // The sub-frame and origin refusals come before any table lookup, so they apply to commands as
  // well.
  if (!site.main_frame) return Error{ErrorKind::other, what + " not allowed from a sub-frame"};
  if (table.local_only && !is_local_content(site.page_uri)) {
    return Error{ErrorKind::other, what + " not allowed from remote content"};
  }
  // The application declares no permissions of its own: its commands need no grant.
  if (command && !table.app_permissions) return Ok{};
  // Plugin operations, and commands when the application declares permissions, need both a
  // matching window label and an allowed name.
  if (!glob_match(table.window_pattern, site.window_label) || !table.allows(message.name)) {
    return Error{ErrorKind::other, what + " not allowed"};
  }
  return Ok{};
}

std::optional<std::string> asset_key(std::string_view uri) {
  if (!is_local_content(uri)) return std::nullopt;
  std::string_view path = uri.substr(kOrigin.size());
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the key.
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty() || path == "/") return std::string("/index.html");
  std::string key;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // A truncated escape such as a trailing "%4" refuses the whole address.
      if (i + 2 >= path.size()) return std::nullopt;
      const int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example, "%20" gives 2*16+0 = 32, a space.
      const char c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return std::nullopt;
      key += c;
      i += 2;
    } else {
      key += path[i];
    }
  }
  // Keys are exact; a climbing path could only ever miss, but refuse it plainly.
  for (size_t pos = 0; pos <= key.size();) {
    const auto next = key.find('/', pos);
    const auto seg = key.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (seg == "..") return std::nullopt;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return key;
}

std::string_view mime_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  const auto dot = key.rfind('.');
  const auto slash = key.rfind('/');
  // A dot counts only after the last slash, so "/v1.2/readme" is served as
  // application/octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(key.substr(dot));
    // ASCII lowercasing lets ".PNG" and ".Png" match ".png".
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

bool opens_externally(const AccessTable& table, const LinkClick& click) {
  // Any button other than the primary one, or a click with Meta or Alt held, keeps the link in the
  // view.
  if (click.button != 1 || click.meta || click.alt) return false;
  // A plain click on a normal link also stays in the view; it takes target="_blank", Ctrl or Shift
  // to send it out.
  if (!click.new_window && !click.ctrl && !click.shift) return false;
  return table.opener_allows(click.uri);
}

}  // namespace tarno::shell
