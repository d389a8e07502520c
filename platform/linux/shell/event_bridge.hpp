#pragma once
// Events from any thread to the page: each emit queues its pair under a mutex (see
// EventQueue: queued progress of one file is merged into its newest figure), and the main
// loop hands the whole queue to the page with one call of window.__TARNO__.deliver(batch).
// At most one batch is in flight, and batches start at least a frame apart, so a busy
// page gets fewer, fuller batches instead of a backlog of calls. Order is kept and no
// event but a superseded progress figure is dropped here; the page drops events it has
// no listener for.

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "event_queue.hpp"

typedef struct _WebKitWebView WebKitWebView;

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
  static gboolean on_timer(gpointer self);
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer self);
  // Main thread: sends the queue when the last batch allows, else sets a timer for then.
  void pump();
  void send(std::string batch);
  gpointer new_ref() { return new std::shared_ptr<EventBridge>(shared_from_this()); }

  std::mutex mu_;
  EventQueue queue_;
  bool scheduled_ = false;  // an idle, a timer or a reply will pump

  // Main thread only.
  WebKitWebView* view_ = nullptr;
  unsigned in_flight_ = 0;  // batches whose reply has not come
  gint64 sent_at_ = 0;  // monotonic microseconds of the last batch
  guint timer_ = 0;
};

}  // namespace tarno::shell
