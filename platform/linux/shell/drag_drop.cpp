/*
 * Follows one outside file drag over the web view in state_ and turns GTK's drag signals into page
 * events sent through the EventBridge. The first motion asks for the uri list, and on_data sends
 * "enter" with the paths once it arrives; later motions send "over". A drop asks for the list
 * again, and on_data then sends "drop", finishes the drag and resets state_. on_leave only queues
 * an idle, which a motion or a drop removes.
 */
#include "drag_drop.hpp"

#include "json/write.hpp"

namespace tarno::shell {

// GTK sends drag-leave right before drag-drop, so the leave waits one idle and a drop
// cancels it.

void DragDrop::attach(WebKitWebView* view, std::shared_ptr<EventBridge> events) {
  events_ = std::move(events);
  // Interned once here; is_outside_file_drag compares each offered target against it.
  uri_list_ = gdk_atom_intern_static_string("text/uri-list");
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

bool DragDrop::is_outside_file_drag(GdkDragContext* ctx) const {
  // A drag whose source widget belongs to this process is left to WebKit.
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_) return true;
  }
  return false;
}

// For example, with x 200 and y 100 an "over" is sent as
// {"type":"over","position":{"x":200,"y":100}}; "leave" has no position, and only "enter" and
// "drop" carry paths.
void DragDrop::emit(const char* type, const std::vector<std::string>* paths) {
  std::string p = "{\"type\":";
  json::write_string(p, type);
  if (paths != nullptr) {
    p += ",\"paths\":[";
    for (size_t i = 0; i < paths->size(); ++i) {
      if (i > 0) p += ',';
      json::write_string(p, (*paths)[i]);
    }
    p += ']';
  }
  if (std::string_view(type) != "leave") {
    p += ",\"position\":{\"x\":" + std::to_string(state_.x) + ",\"y\":" + std::to_string(state_.y) + "}";
  }
  p += '}';
  events_->emit("tarno://drag-drop", p);
}

gboolean DragDrop::on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
  auto* d = static_cast<DragDrop*>(self);
  State& s = d->state_;
  // Returning FALSE lets WebKit's own handlers take drags this class does not track.
  if (!d->is_outside_file_drag(ctx)) return FALSE;
  if (s.leave_idle != 0) {  // the pointer came back before the leave went out
    g_source_remove(s.leave_idle);
    s.leave_idle = 0;
  }
  // On a scale 2 display, a motion at 100,50 is stored as 200,100.
  const int scale = gtk_widget_get_scale_factor(w);
  s.x = x * scale;
  s.y = y * scale;
  if (!s.active) {
    s.active = true;
    s.enter_pending = true;
    // The data comes back later in on_data; until then enter_pending keeps "over" from going out
    // before "enter".
    gtk_drag_get_data(w, ctx, d->uri_list_, time);
  } else if (!s.enter_pending) {
    d->emit("over", nullptr);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void DragDrop::on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* d = static_cast<DragDrop*>(self);
  // Nothing to do without an active drag, and at most one leave idle is queued.
  if (!d->state_.active || d->state_.leave_idle != 0) return;
  d->state_.leave_idle = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* d = static_cast<DragDrop*>(self);
        d->state_.leave_idle = 0;
        // A drop that is under way keeps its state, so no "leave" goes out for it.
        if (d->state_.active && !d->state_.dropping) {
          d->emit("leave", nullptr);
          d->state_ = State{};
        }
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean DragDrop::on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
  auto* d = static_cast<DragDrop*>(self);
  State& s = d->state_;
  // A drop that did not follow a tracked motion is left to WebKit.
  if (!s.active || !d->is_outside_file_drag(ctx)) return FALSE;
  if (s.leave_idle != 0) {
    g_source_remove(s.leave_idle);
    s.leave_idle = 0;
  }
  const int scale = gtk_widget_get_scale_factor(w);
  s.x = x * scale;
  s.y = y * scale;
  s.dropping = true;
  gtk_drag_get_data(w, ctx, d->uri_list_, time);
  return TRUE;
}

void DragDrop::on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                       gpointer self) {
  auto* d = static_cast<DragDrop*>(self);
  State& s = d->state_;
  if (!s.active) return;  // WebKit's own request
  // Keeps WebKit's own handler from also seeing data that this class asked for.
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      // URIs that do not convert to a local file name are skipped, so the list may be empty.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // If the drop's data is the first to arrive, "enter" and then "drop" both go out from the same
  // list.
  if (s.enter_pending) {
    s.enter_pending = false;
    d->emit("enter", &paths);
  }
  if (s.dropping) {
    d->emit("drop", &paths);
    // Reports success; FALSE for the delete flag means the source keeps its files.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    s = State{};
  }
}

}  // namespace tarno::shell
