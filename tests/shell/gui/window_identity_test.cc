// The window as other X clients see it: its class and icon, and its end when another client
// destroys it. Kept out of the unity batches: Xlib's macros would leak into the other files.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/child_process.h"
#include "shell/window/main_window.h"
#include "shell/window/shell.h"
#include "shell_harness.h"
#include "support/forked_child.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace brim::testing {
namespace {

// Driver thread: the X id of the window "main".
unsigned long main_window_xid(ShellHarness& h) {
  unsigned long xid = 0;
  h.on_ui([&](shell::Shell& shell) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell.main_window()->gtk_window()));
    if (window) xid = gdk_x11_window_get_xid(window);
  });
  return xid;
}

std::string xprop(unsigned long xid, const char* property) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", xid);
  auto shown = platform::run_program({"xprop", "-id", id, property}, std::chrono::seconds(30));
  if (!shown) return "xprop could not start";
  return shown->out + shown->err;
}

TEST(WindowIdentity, ClassAndIconAreTheApplicationsForOtherClients) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    const unsigned long xid = main_window_xid(h);
    ASSERT_NE(xid, 0u);
    EXPECT_EQ(xprop(xid, "WM_CLASS"),
              "WM_CLASS(STRING) = \"com.brimvellion.desktop\", \"Com.brimvellion.desktop\"\n");
    // The built-in icon, since the test's icon theme has none of that name.
    EXPECT_TRUE(xprop(xid, "_NET_WM_ICON").starts_with("_NET_WM_ICON(CARDINAL) = "))
        << xprop(xid, "_NET_WM_ICON").substr(0, 200);
    std::string icon_name;
    h.on_ui([&](shell::Shell& shell) {
      const char* name = gtk_window_get_icon_name(shell.main_window()->gtk_window());
      icon_name = name ? name : "";
    });
    EXPECT_EQ(icon_name, "com.brimvellion.desktop");
  });
}

TEST(WindowIdentity, AWindowDestroyedByAnotherClientEndsTheProcessWith0) {
  const auto outcome = run_afresh(
      [] {
        ShellHarness harness;
        const int status = harness.run([](ShellHarness& h) {
          const unsigned long xid = main_window_xid(h);
          // Another client: a connection of its own, as a window-closing tool would have.
          Display* other = XOpenDisplay(nullptr);
          if (!other || xid == 0) _exit(90);
          XDestroyWindow(other, static_cast<Window>(xid));
          XSync(other, False);
          XCloseDisplay(other);
          // The application ends by itself (its last window is gone); an X error would end it
          // with 1 meanwhile.
          std::this_thread::sleep_for(std::chrono::seconds(5));
        });
        std::fflush(nullptr);
        _exit(status);
      },
      120);
  ASSERT_TRUE(outcome.ended) << outcome.err;
  ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << outcome.err;
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 0) << outcome.err;
}

// The application's end after an error about its window is handed to its error handler, as Xlib
// hands over an error before it has read the events that came ahead of it: with `destroyed`,
// another client destroyed the window just before, and the notice of that is not read yet.
ForkedOutcome end_after_an_error_about_the_window(bool destroyed) {
  return run_afresh(
      [destroyed] {
        ShellHarness harness;
        const int status = harness.run([destroyed](ShellHarness& h) {
          const unsigned long xid = main_window_xid(h);
          if (xid == 0) _exit(90);
          h.on_ui([xid, destroyed](shell::Shell&) {
            if (destroyed) {
              Display* other = XOpenDisplay(nullptr);
              if (!other) _exit(91);
              XDestroyWindow(other, static_cast<Window>(xid));
              XSync(other, False);
              XCloseDisplay(other);
            }
            // The error of a drawing request (CreatePixmap) of the application's own, outside
            // every error trap of GDK's.
            Display* own = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
            XErrorEvent error{};
            error.display = own;
            error.resourceid = xid;
            error.serial = NextRequest(own);
            XNoOp(own);
            error.error_code = BadDrawable;
            error.request_code = 53;
            const XErrorHandler handler = XSetErrorHandler(nullptr);
            XSetErrorHandler(handler);
            handler(own, &error);
          });
          std::this_thread::sleep_for(std::chrono::seconds(5));
        });
        std::fflush(nullptr);
        _exit(status);
      },
      120);
}

// Such an error ends nothing: the application ends with 0 once the notice comes.
TEST(WindowIdentity, AnErrorAboutTheWindowHandledBeforeItsDestroyNoticeEndsNothing) {
  const auto outcome = end_after_an_error_about_the_window(/*destroyed=*/true);
  ASSERT_TRUE(outcome.ended) << outcome.err;
  ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << outcome.err;
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 0) << outcome.err;
}

// An error about a window that is there still ends the application, as X errors do (with 1).
TEST(WindowIdentity, AnErrorAboutTheWindowWhileItIsThereEndsTheApplicationWith1) {
  const auto outcome = end_after_an_error_about_the_window(/*destroyed=*/false);
  ASSERT_TRUE(outcome.ended) << outcome.err;
  ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << outcome.err;
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 1) << outcome.err;
  EXPECT_NE(outcome.err.find("BadDrawable"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace brim::testing
