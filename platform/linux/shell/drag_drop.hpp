#pragma once
// Files dragged from other programs onto the web view become the page's drag-and-drop
// events ("tarno://drag-drop": enter with the paths, over, drop with the paths, leave),
// with positions in physical pixels of the view. Drags that start inside the view stay
// WebKit's. Main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "event_bridge.hpp"

namespace tarno::shell {

class DragDrop {
 public:
  // Handles the view's drag signals before WebKit does, for as long as the view lives;
  // the DragDrop must outlive it.
  void attach(WebKitWebView* view, std::shared_ptr<EventBridge> events);

 private:
  static gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
  static void on_leave(GtkWidget* w, GdkDragContext* ctx, guint time, gpointer self);
  static gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
  static void on_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                      guint time, gpointer self);
  bool is_outside_file_drag(GdkDragContext* ctx) const;
  void emit(const char* type, const std::vector<std::string>* paths);

  struct State {
    bool active = false;         // an outside drag with files is over the view
    bool enter_pending = false;  // waiting for the file list to send "enter"
    bool dropping = false;
    guint leave_idle = 0;
    int x = 0, y = 0;  // physical pixels
  };

  std::shared_ptr<EventBridge> events_;
  State state_;
  GdkAtom uri_list_ = nullptr;
};

}  // namespace tarno::shell
