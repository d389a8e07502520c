// What the view may load and open: the page stays on the app's own origin, sub-frames
// never load, links leave the app only through the opener; permission requests and the
// page's notifications.

#include <thread>

#include "application.hpp"
#include "notify/notify.hpp"
#include "opener.hpp"

namespace tarno::shell {

void Runner::keep_navigation_on_app(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), this);
}

gboolean Runner::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* r = static_cast<Runner*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The page has no frames: refusing every sub-frame document keeps remote content (and
    // its access to the bridge, which every frame sees) out of the view.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view address = uri != nullptr ? uri : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && is_local_content(address)) return FALSE;  // stays in the app

  // Everything else leaves the app only through the opener, and only for a link click.
  const guint mods = webkit_navigation_action_get_modifiers(action);
  const LinkClick click{address,
                        webkit_navigation_action_get_mouse_button(action),
                        (mods & GDK_CONTROL_MASK) != 0,
                        (mods & GDK_SHIFT_MASK) != 0,
                        (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
                        (mods & GDK_MOD1_MASK) != 0,
                        new_window};
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && r->open_links_ && opens_externally(r->context_->access, click)) open_uri(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean Runner::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && uri != nullptr && is_local_content(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean Runner::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  std::thread([t = std::string(title ? title : ""), b = std::string(body ? body : "")] {
    (void)notify::show(t, b);
  }).detach();
  return TRUE;
}

}  // namespace tarno::shell
