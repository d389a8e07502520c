// The plugin operations the page may call (as far as the access table grants them): event
// listening, notifications, the process's exit and restart, the file dialogs and the
// updater.

#include <algorithm>

#include "application.hpp"
#include "dialogs.hpp"
#include "notify/notify.hpp"

namespace tarno::shell {

// Linear search over the plugins that were registered.
bool Runner::has_plugin(PluginKind kind) const {
  return std::find(plugins_.begin(), plugins_.end(), kind) != plugins_.end();
}

void Runner::handle_plugin(const std::string& op, const Json& args, Reply reply) {
  // The module is the text before the first '|': "dialog|open" gives "dialog", which is used in
  // the not-registered message.
  const std::string module = op.substr(0, op.find('|'));
  const auto missing = [&] {
    ReplyBox::answer(reply, Error{ErrorKind::other, "the " + module + " plugin is not registered"});
  };

  // Listener ids just count up from next_listener_; unlisten answers null for any id, since the
  // page keeps its own listener table.
  if (op == "event|listen") {
    // The page keeps its own listener table; every event reaches it in the batches.
    ReplyBox::answer(reply, std::to_string(next_listener_++));
  } else if (op == "event|unlisten") {
    ReplyBox::answer(reply, std::string("null"));
  } else if (op == "dialog|open") {
    // missing() answers the reply with the not-registered error, and the return ends the call.
    if (!has_plugin(PluginKind::dialog)) return missing();
    open_file_dialog(main_window_->gtk(), args, std::move(reply));
  } else if (op == "notification|is_permission_granted" || op == "notification|request_permission") {
    if (!has_plugin(PluginKind::notification)) return missing();
    const bool query = op == "notification|is_permission_granted";
    // Both notification queries read notify::available() through answer_in_background:
    // is_permission_granted answers true or false, request_permission the JSON string "granted" or
    // "denied".
    answer_in_background(std::move(reply), [query]() -> Result<std::string> {
      const bool granted = notify::available();
      if (query) return std::string(granted ? "true" : "false");
      return std::string(granted ? "\"granted\"" : "\"denied\"");
    });
  } else if (op == "notification|notify") {
    if (!has_plugin(PluginKind::notification)) return missing();
    // Either {title, body} or {options: {title, body}}.
    const auto options = args.find("options");
    // An options value that is not an object is ignored, and title and body are read from the
    // arguments themselves.
    const Json& o = options != args.end() && options->is_object() ? *options : args;
    answer_in_background(std::move(reply),
                         [title = get_string(o, "title"), body = get_string(o, "body")]() -> Result<std::string> {
                           if (auto s = notify::show(title, body); !s) return std::move(s).error();
                           return std::string("null");
                         });
  } else if (op == "updater|check") {
    if (!has_plugin(PluginKind::updater)) return missing();
    updater_.check(std::move(reply));
  } else if (op == "updater|download_and_install") {
    if (!has_plugin(PluginKind::updater)) return missing();
    updater_.download_and_install(std::move(reply));
  } else if (op == "process|exit") {
    if (!has_plugin(PluginKind::process)) return missing();
    const auto code = args.find("code");
    // A missing or non-integer code exits with 0; a code of 3.5, for example, gives 0.
    const int exit_code = code != args.end() && code->is_number_integer() ? code->get<int>() : 0;
    // The page gets its null answer before request_exit is called.
    ReplyBox::answer(reply, std::string("null"));
    request_exit(exit_code);
  } else if (op == "process|restart") {
    if (!has_plugin(PluginKind::process)) return missing();
    updater_.restart(std::move(reply));
  } else {
    // The first '|' becomes a dot, so an unknown "clipboard|read" is answered as "clipboard.read
    // is not available in this shell".
    std::string name = op;
    name[name.find('|')] = '.';
    ReplyBox::answer(reply, Error{ErrorKind::other, name + " is not available in this shell"});
  }
}

}  // namespace tarno::shell
