// Kept out of the unity batches: Xlib's headers define macros (None, Status, Bool, ...) that
// would leak into the files compiled beside it.
#include "shell/window/x_errors.h"

// Before the X headers, which define min and max as macros.
#include <memory>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <gdk/gdkx.h>
// clang-format on

namespace brim::shell {

namespace {

XErrorHandler previous_x_error_handler = nullptr;

// True when the server's notice that `window` was destroyed waits in the connection's event
// queue: the window is gone, and GDK lets it go as soon as it reads the notice. The handler runs
// with the display locked, so the queue can be read (not changed) here; no request may be made.
bool destroy_notice_waits(Display* display, Window window) {
  for (const _XQEvent* queued = display->head; queued; queued = queued->next) {
    if (queued->event.type == DestroyNotify && queued->event.xdestroywindow.window == window) {
      return true;
    }
  }
  return false;
}

// An error about a window that GDK still has and whose destruction notice has not been read yet:
// Xlib may hand over an error before it has read the events that came ahead of it. Whether the
// window is gone, the server says once the main loop asks; till then the error waits here.
struct PendingError {
  GdkDisplay* gdk_display;
  Display* display;
  XErrorEvent error;
};

gboolean settle_pending_error(gpointer data) {
  std::unique_ptr<PendingError> pending(static_cast<PendingError*>(data));
  const auto window = static_cast<Window>(pending->error.resourceid);
  GdkWindow* known = gdk_x11_window_lookup_for_display(pending->gdk_display, window);
  if (!known || gdk_window_is_destroyed(known)) return G_SOURCE_REMOVE;  // the notice came
  gdk_x11_display_error_trap_push(pending->gdk_display);
  XWindowAttributes attributes;
  const Status exists = XGetWindowAttributes(pending->display, window, &attributes);
  gdk_x11_display_error_trap_pop_ignored(pending->gdk_display);
  if (!exists) return G_SOURCE_REMOVE;  // gone: its notice is on its way
  // The window is there: the error was a real one.
  if (previous_x_error_handler) previous_x_error_handler(pending->display, &pending->error);
  return G_SOURCE_REMOVE;
}

// Requests about a window that another client destroyed may still be in flight (WebKit's among
// them); the errors they earn are of no consequence once GDK has let the window go, or will as
// soon as it reads the server's notice (the error can arrive before GDK got to that, and before
// Xlib has read the notice: then the main loop asks the server whether the window is there).
int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    GdkDisplay* const own = gdk_x11_lookup_xdisplay(display);
    GdkDisplay* gdk_display = own ? own : gdk_display_get_default();
    GdkWindow* window =
        gdk_display && GDK_IS_X11_DISPLAY(gdk_display)
            ? gdk_x11_window_lookup_for_display(gdk_display, static_cast<Window>(error->resourceid))
            : nullptr;
    if (!window || gdk_window_is_destroyed(window)) return 0;
    if (destroy_notice_waits(display, static_cast<Window>(error->resourceid))) return 0;
    if (own) {
      g_idle_add_full(G_PRIORITY_DEFAULT, settle_pending_error,
                      new PendingError{own, display, *error}, nullptr);
      return 0;
    }
  }
  return previous_x_error_handler ? previous_x_error_handler(display, error) : 0;
}

}  // namespace

void install_x_error_handler() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  previous_x_error_handler = XSetErrorHandler(on_x_error);
}

}  // namespace brim::shell
