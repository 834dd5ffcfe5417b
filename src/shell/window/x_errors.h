// The error handler of the X window-system connection.
#pragma once

namespace brim::shell {

// On an X11 display (after gtk_init_check): BadWindow and BadDrawable errors about a window that
// GDK no longer has, or whose destruction notice waits in the event queue (another client
// destroyed it, a window manager crashed), are ignored; such an error about a window GDK still
// has waits for the main loop, which asks the server whether the window is there: if it is, the
// error goes on as below. Every other error goes to the handler installed before (GDK's, which
// ends the process). Does nothing on another display.
void install_x_error_handler();

}  // namespace brim::shell
