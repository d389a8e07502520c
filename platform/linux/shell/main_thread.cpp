#include "main_thread.hpp"

#include <glib.h>

namespace tarno::shell {

void on_main(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  // Only the thread that is iterating the loop owns its context. (g_main_context_invoke
  // would run `fn` on any thread that can take an idle context over: a worker, once the
  // loop has ended.)
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(idle, main);
  g_source_unref(idle);
}

}  // namespace tarno::shell
