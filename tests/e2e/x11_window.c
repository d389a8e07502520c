/* Test helper: acts on the top-level X11 windows with a given title, as a window manager
 * or a user would.
 *   x11_window close TITLE   asks them to close (WM_DELETE_WINDOW), like a title-bar button
 *   x11_window state TITLE   prints "visible" when one of them is mapped, else "hidden"
 *   x11_window class TITLE   prints each one's WM_CLASS as "name class", one per line
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static int matches(Display* d, Window w, const char* title) {
  char* name = NULL;
  int ok = XFetchName(d, w, &name) && name != NULL && strcmp(name, title) == 0;
  if (name) XFree(name);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: x11_window close|state|class TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  Window root_ret, parent, *children = NULL;
  unsigned n = 0;
  XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n);
  int found = 0, visible = 0;
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (unsigned i = 0; i < n; ++i) {
    if (!matches(d, children[i], argv[2])) continue;
    ++found;
    XWindowAttributes attr;
    if (XGetWindowAttributes(d, children[i], &attr) && attr.map_state == IsViewable) ++visible;
    XClassHint hint;
    if (strcmp(argv[1], "class") == 0 && XGetClassHint(d, children[i], &hint)) {
      printf("%s %s\n", hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (strcmp(argv[1], "close") == 0) {
      XEvent ev;
      memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.window = children[i];
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)del;
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, children[i], False, NoEventMask, &ev);
    }
  }
  if (children) XFree(children);
  XFlush(d);
  XCloseDisplay(d);
  if (strcmp(argv[1], "state") == 0) printf("%s\n", visible ? "visible" : "hidden");
  return found ? 0 : 3;
}
