/*
 * Implements the pending-reply box. The constructor takes references on WebKit's reply and the
 * JavaScript context. answer claims the box once and queues the result on the main thread through
 * on_main. The destructor queues the release of both references there too, first rejecting the
 * page's call if nothing claimed it.
 */
#include "reply.hpp"

#include <thread>

#include "bridge.hpp"
#include "main_thread.hpp"

namespace tarno::shell {

ReplyBox::ReplyBox(WebKitScriptMessageReply* reply, JSCContext* jsc)
    : reply_(webkit_script_message_reply_ref(reply)), jsc_(JSC_CONTEXT(g_object_ref(jsc))) {}

ReplyBox::~ReplyBox() {
  auto* reply = reply_;
  auto* jsc = jsc_;
  const bool answered = done_.load();
  on_main([reply, jsc, answered] {
    if (!answered) webkit_script_message_reply_return_error_message(reply, "the call produced no reply");
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  });
}

void ReplyBox::answer(const std::shared_ptr<ReplyBox>& box, Result<std::string> result) {
  if (box->done_.exchange(true)) return;
  // The result passes through reply_for_page before it is queued, and the captured shared_ptr
  // keeps the box alive until the job has run.
  on_main([box, result = reply_for_page(std::move(result))] {
    if (result) {
      JSCValue* value = jsc_value_new_string(box->jsc_, result->c_str());
      webkit_script_message_reply_return_value(box->reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(box->reply_, result.error().text.c_str());
    }
  });
}

void answer_in_background(Reply reply, std::function<Result<std::string>()> fn) {
  std::thread([reply = std::move(reply), fn = std::move(fn)] { ReplyBox::answer(reply, fn()); }).detach();
}

}  // namespace tarno::shell
