#include "bridge.hpp"

#include <nlohmann/json.hpp>

namespace tarno::shell {

namespace {

Error invalid(std::string text) { return Error{ErrorKind::invalid_data, std::move(text)}; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The readable form of an operation: "window|set_size" -> "window.set_size".
std::string dotted(std::string_view op) {
  std::string s(op);
  if (auto bar = s.find('|'); bar != std::string::npos) s[bar] = '.';
  return s;
}

}  // namespace

Result<BridgeMessage> parse_message(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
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
    if (bar == 0 || bar == std::string::npos || bar + 1 == m.name.size() ||
        m.name.find('|', bar + 1) != std::string::npos) {
      return invalid("invalid plugin operation " + m.name);
    }
  }
  const auto args = j.find("args");
  if (args == j.end() || args->is_null()) {
    m.args_json = "{}";
  } else if (args->is_object()) {
    m.args_json = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    return invalid("invalid bridge message: args is not an object");
  }
  return m;
}

FramedMessage unwrap_top_frame(std::string_view text, std::string_view secret) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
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
  if (!site.main_frame) return Error{ErrorKind::other, what + " not allowed from a sub-frame"};
  if (table.local_only && !is_local_content(site.page_uri)) {
    return Error{ErrorKind::other, what + " not allowed from remote content"};
  }
  // The application declares no permissions of its own: its commands need no grant.
  if (command && !table.app_permissions) return Ok{};
  if (!glob_match(table.window_pattern, site.window_label) || !table.allows(message.name)) {
    return Error{ErrorKind::other, what + " not allowed"};
  }
  return Ok{};
}

std::optional<std::string> asset_key(std::string_view uri) {
  if (!is_local_content(uri)) return std::nullopt;
  std::string_view path = uri.substr(kOrigin.size());
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty() || path == "/") return std::string("/index.html");
  std::string key;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      const int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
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
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(key.substr(dot));
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

bool opens_externally(const AccessTable& table, const LinkClick& click) {
  if (click.button != 1 || click.meta || click.alt) return false;
  if (!click.new_window && !click.ctrl && !click.shift) return false;
  return table.opener_allows(click.uri);
}

}  // namespace tarno::shell
