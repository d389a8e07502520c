#pragma once
// Events from any thread to the page: each emit serialises its pair on the calling
// thread and queues it under a mutex; at most one idle callback is pending, and it hands
// the whole batch to the page with one call of window.__TARNO__.deliver(batch). Order is
// kept and nothing is dropped here; the page drops events it has no listener for.

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarno::shell {

class EventBridge : public std::enable_shared_from_this<EventBridge> {
 public:
  // Any thread.
  void emit(std::string_view event, std::string_view payload_json);
  // Main thread: the view that receives the batches. Events queued before it is attached
  // wait for it.
  void attach(WebKitWebView* view);

 private:
  static gboolean on_idle(gpointer self);
  void flush();

  std::mutex mu_;
  std::string queue_;  // ",[name,payload]" elements, in order
  bool idle_pending_ = false;
  WebKitWebView* view_ = nullptr;  // main thread only
};

}  // namespace tarno::shell
