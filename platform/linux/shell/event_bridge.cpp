#include "event_bridge.hpp"

#include "json/write.hpp"

namespace tarno::shell {

void EventBridge::emit(std::string_view event, std::string_view payload_json) {
  std::string element = ",[";
  json::write_string(element, event);
  element += ',';
  json::write_string(element, payload_json);
  element += ']';

  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    queue_ += element;
    if (!idle_pending_) schedule = idle_pending_ = true;
  }
  if (schedule) {
    // The idle holds a reference so that a batch in flight never outlives the bridge.
    auto* ref = new std::shared_ptr<EventBridge>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_idle, ref,
                    [](gpointer p) { delete static_cast<std::shared_ptr<EventBridge>*>(p); });
  }
}

void EventBridge::attach(WebKitWebView* view) {
  view_ = view;
  flush();
}

gboolean EventBridge::on_idle(gpointer self) {
  (*static_cast<std::shared_ptr<EventBridge>*>(self))->flush();
  return G_SOURCE_REMOVE;
}

void EventBridge::flush() {
  if (view_ == nullptr) {
    // Keep the queue; attach() flushes it. A later emit schedules again.
    std::lock_guard lock(mu_);
    idle_pending_ = false;
    return;
  }
  std::string batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    idle_pending_ = false;
  }
  if (batch.empty()) return;
  batch[0] = '[';
  batch += ']';
  // The batch goes over as one JSON string argument; the page may not have loaded its
  // bridge yet, in which case the batch is dropped like an event without a listener.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  // GVariant strings must be UTF-8; a stray byte (say, in a file name) becomes U+FFFD.
  gchar* text = g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)
                    ? g_strndup(batch.data(), batch.size())
                    : g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size()));
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_take_string(text));
  webkit_web_view_call_async_javascript_function(
      view_, "const t = window.__TARNO__; if (t && typeof t.deliver === 'function') t.deliver(JSON.parse(batch));",
      static_cast<gssize>(-1), g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tarno::shell
