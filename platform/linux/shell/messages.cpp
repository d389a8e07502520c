// The bridge: one message from the page, read, judged against the access table and
// handed to the application's command handler or to a plugin operation.

#include "application.hpp"

namespace tarno::shell {

gboolean Runner::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto box = std::make_shared<ReplyBox>(reply, jsc_value_get_context(value));
  static_cast<Runner*>(self)->handle_message(value, std::move(box));
  return TRUE;
}

void Runner::handle_message(JSCValue* value, Reply reply) {
  if (!jsc_value_is_string(value)) {
    ReplyBox::answer(reply, Error{ErrorKind::invalid_data, "invalid bridge message: not a string"});
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  const auto framed = unwrap_top_frame(raw != nullptr ? raw : "", frame_token_);
  g_free(raw);
  auto message = parse_message(framed.message);
  if (!message) {
    ReplyBox::answer(reply, std::move(message).error());
    return;
  }
  // Only the top frame loads the app's page (see on_decide_policy), so the view's
  // address is the top frame's.
  const char* uri = webkit_web_view_get_uri(view_);
  const CallSite site{"main", uri != nullptr ? uri : "", framed.top_frame};
  if (auto allowed = judge(context_->access, site, *message); !allowed) {
    ReplyBox::answer(reply, std::move(allowed).error());
    return;
  }

  if (message->kind == BridgeMessage::Kind::command) {
    CommandCall call{message->name, message->args_json, handle(),
                     [reply](Result<std::string> r) { ReplyBox::answer(reply, std::move(r)); }};
    const bool known = builder_.command_handler && builder_.command_handler(std::move(call), builder_.managed);
    if (!known) ReplyBox::answer(reply, Error{ErrorKind::not_found, "command " + message->name + " not found"});
    return;
  }
  handle_plugin(message->name, Json::parse(message->args_json, nullptr, false), std::move(reply));
}

}  // namespace tarno::shell
