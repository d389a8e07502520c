// The web view: its own web context, the tarno:// scheme that serves the embedded page,
// the page's message handler with the top frame's wrapper, and test automation.

#include <libsoup/soup.h>

#include "application.hpp"

namespace tarno::shell {

WebKitWebView* Runner::build_web_view() {
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  // A secure context gives the page Notification and the other secure-only features.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                        std::string(kScheme).c_str());

  // The app's own origin may notify from the start (the page's Notification.permission
  // reads "granted"); permission requests are answered in on_permission_request.
  g_signal_connect(web_context_, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext* wc, gpointer) {
                     const std::string page = std::string(kOrigin) + "/";
                     WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(page.c_str());
                     GList* allowed = g_list_append(nullptr, own);
                     webkit_web_context_initialize_notification_permissions(wc, allowed, nullptr);
                     g_list_free(allowed);
                     webkit_security_origin_unref(own);
                   }),
                   nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::tarno", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarno", nullptr);
  // Every frame sees the bridge and a message does not say which frame sent it: in the
  // top frame, before any page script runs, the handlers' postMessage is wrapped to add a
  // secret of this process that no other frame adds. The prototype is wrapped, not the
  // handler, because WebKit may hand out new handler objects during the page's life.
  // (Frames from other origins never load at all: see on_decide_policy.)
  // The wrapper calls nothing that a page script could replace afterwards: it keeps its
  // own copies of the built-ins it uses, taken before any page script runs, and the
  // secret only ever appears in a string it builds and passes straight to WebKit (no
  // object that a toJSON or a getter could see, and not in the function's own source).
  const std::string wrap =
      "(() => { const w = window.webkit, h = w && w.messageHandlers && w.messageHandlers.tarno;"
      "  if (!h) return;"
      "  const proto = Object.getPrototypeOf(h), post = proto.postMessage;"
      "  const apply = Reflect.apply, stringify = JSON.stringify, define = Object.defineProperty;"
      "  const head = '{\"frame\":' + " +
      js_string(js_string(frame_token_)) +
      " + ',\"message\":';"
      "  define(proto, 'postMessage', {"
      "    value: function postMessage(message) { return apply(post, this, [head + stringify(message) + '}']); },"
      "    writable: false, configurable: false });"
      "})();";
  WebKitUserScript* top_frame = webkit_user_script_new(wrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, top_frame);
  webkit_user_script_unref(top_frame);

  bool automation = false;
#if TARNO_AUTOMATION
  automation = true;
  webkit_web_context_set_automation_allowed(web_context_, TRUE);
  g_signal_connect(web_context_, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, "tarno");
                     webkit_application_info_set_version(info, 0, 6, 0);
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer r) -> WebKitWebView* {
                                        return static_cast<Runner*>(r)->view_;
                                      }),
                                      self);
                   }),
                   this);
#endif

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is drawn without accelerated compositing. Composited, every change on the
  // page, down to the status dot's pulse, makes the web process compose and send a frame
  // of the whole view; where there is no GPU (software GL, a virtual display) that kept
  // more than a core busy while idle and delayed the first frame by seconds while its GL
  // context came up. Drawn directly, a change repaints only the pixels it touches.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  keep_navigation_on_app(view);
  return view;
}

void Runner::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  const auto key = asset_key(webkit_uri_scheme_request_get_uri(request));
  auto bytes = key ? r->context_->assets.get(*key) : std::nullopt;

  GBytes* body;
  std::string type;
  int status = 200;
  if (bytes) {
    auto* owned = new std::vector<uint8_t>(std::move(*bytes));
    body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
    type = mime_type(*key);
  } else {
    status = 404;
    body = g_bytes_new_static("not found", 9);
    type = "text/plain; charset=utf-8";
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Explicit headers: module scripts and workers refuse a sniffed type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace tarno::shell
