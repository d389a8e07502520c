#include "event_bridge.hpp"

#include <webkit2/webkit2.h>

namespace tarno::shell {

namespace {

constexpr gint64 kMinGapUs = 16'000;     // about one frame
constexpr gint64 kReplyWaitUs = 1'000'000;  // a page that never answers must not stop events

void drop_ref(gpointer p) { delete static_cast<std::shared_ptr<EventBridge>*>(p); }
EventBridge& bridge_of(gpointer p) { return **static_cast<std::shared_ptr<EventBridge>*>(p); }

}  // namespace

void EventBridge::emit(std::string_view event, std::string_view payload_json) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    queue_.push(event, payload_json);
    if (!scheduled_) schedule = scheduled_ = true;
  }
  // Each callback holds a reference so that a batch in flight never outlives the bridge.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_idle, new_ref(), drop_ref);
}

void EventBridge::attach(WebKitWebView* view) {
  view_ = view;
  pump();
}

gboolean EventBridge::on_idle(gpointer self) {
  bridge_of(self).pump();
  return G_SOURCE_REMOVE;
}

gboolean EventBridge::on_timer(gpointer self) {
  auto& b = bridge_of(self);
  b.timer_ = 0;
  b.pump();
  return G_SOURCE_REMOVE;
}

void EventBridge::on_delivered(GObject* view, GAsyncResult* result, gpointer self) {
  GError* err = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err)) {
    g_object_unref(value);
  }
  g_clear_error(&err);
  auto& b = bridge_of(self);
  if (b.in_flight_ > 0) --b.in_flight_;
  // A timer waiting for this reply gives way to an earlier pump.
  if (b.timer_ != 0) {
    g_source_remove(b.timer_);
    b.timer_ = 0;
    b.pump();
  }
  drop_ref(self);
}

void EventBridge::pump() {
  if (view_ == nullptr) {
    // Keep the queue; attach() pumps it. A later emit schedules again.
    std::lock_guard lock(mu_);
    scheduled_ = false;
    return;
  }
  if (timer_ != 0) return;
  const gint64 now = g_get_monotonic_time();
  if (sent_at_ != 0) {
    // While a batch is in flight its reply pumps (on_delivered); the timer is the fallback.
    const gint64 at = sent_at_ + (in_flight_ > 0 ? kReplyWaitUs : kMinGapUs);
    if (now < at) {
      const auto ms = static_cast<guint>((at - now + 999) / 1000);
      timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, on_timer, new_ref(), drop_ref);
      return;
    }
  }
  std::string batch;
  {
    std::lock_guard lock(mu_);
    batch = queue_.take();
    scheduled_ = false;
  }
  if (batch.empty()) return;
  sent_at_ = now;
  send(std::move(batch));
}

void EventBridge::send(std::string batch) {
  // The batch is JSON, and JSON text is a JavaScript expression: it goes into the script
  // as a literal, which the engine reads faster than a string argument it would have to
  // copy and parse again (a 1 MB offer arrives in about half the time). It holds only
  // data: every text in it is a JSON string with its quotes and backslashes escaped. The
  // page may not have loaded its bridge yet; the batch is then dropped like an event
  // without a listener.
  std::string script = "(t => { if (t && typeof t.deliver === 'function') t.deliver(";
  // Script text must be UTF-8; a stray byte (say, in a file name) becomes U+FFFD.
  if (g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)) {
    script += batch;
  } else {
    gchar* valid = g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size()));
    script += valid;
    g_free(valid);
  }
  script += "); })(window.__TARNO__)";
  ++in_flight_;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_delivered, new_ref());
}

}  // namespace tarno::shell
