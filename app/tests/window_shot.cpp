// Writes a PNG of the mapped top-level window with the given title, for the
// desktop smoke test on a virtual display. Exit status 1 while there is none.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

// Looks only at direct children of the root window and returns the first viewable one whose title
// matches exactly, or 0 when none does or the query fails.
Window find_window(Display *display, const char *title) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    char *name = nullptr;
    // A window may have no title, which leaves name null. Xlib allocates the text, so it is freed
    // whether or not it matched.
    if (XFetchName(display, children[i], &name) && name) {
      if (std::strcmp(name, title) == 0) found = children[i];
      XFree(name);
    }
  }
  // The list of children belongs to the caller once XQueryTree succeeds.
  if (children) XFree(children);
  return found;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_shot <title> <out.png>\n");
    return 2;
  }
  // Status 2 marks a usage, display or saving error, kept apart from 1 so that a caller can tell
  // it from a window that is not there yet.
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GdkDisplay *display = gdk_display_get_default();
  Window xid = find_window(gdk_x11_display_get_xdisplay(display), argv[1]);
  if (!xid) return 1;
  GdkWindow *window = gdk_x11_window_foreign_new_for_display(display, xid);
  if (!window) return 1;
  GdkPixbuf *pixbuf =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  // The pixbuf holds its own copy of the pixels, so the window can be released first.
  g_object_unref(window);
  if (!pixbuf) return 1;
  GError *error = nullptr;
  // The option names and values are string pairs ended by the null pointer. The error is set only
  // when saving fails.
  gboolean saved = gdk_pixbuf_save(pixbuf, argv[2], "png", &error, "compression", "9", nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "window_shot: %s\n", error->message);
    g_error_free(error);
    return 2;
  }
  return 0;
}
