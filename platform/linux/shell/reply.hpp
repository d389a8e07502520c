#pragma once
// A pending reply to one postMessage from the page. It may be answered from any thread;
// the answer is marshalled to the main thread before WebKit sees it. One that is never
// answered rejects the page's promise instead of leaving it pending forever.

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace tarno::shell {

class ReplyBox {
 public:
  ReplyBox(WebKitScriptMessageReply* reply, JSCContext* jsc);
  ReplyBox(const ReplyBox&) = delete;
  ReplyBox& operator=(const ReplyBox&) = delete;
  ~ReplyBox();

  // The first answer counts; later ones are dropped. Any thread.
  static void answer(const std::shared_ptr<ReplyBox>& box, Result<std::string> result);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* jsc_;
  std::atomic<bool> done_{false};
};

using Reply = std::shared_ptr<ReplyBox>;

// Blocking work (notifications, the updater) runs off the main thread.
void answer_in_background(Reply reply, std::function<Result<std::string>()> fn);

}  // namespace tarno::shell
