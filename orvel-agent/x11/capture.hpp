// Screen capture on X: the RandR 1.5 monitors of the display in `DISPLAY`, each duplicated
// through an XShm image of its rectangle, XDamage for the wait and XFixes for pointer shapes.
#pragma once

#include <atomic>

#include "orvel-agent/capture.hpp"

struct _XDisplay;

namespace orvel::agent::x11 {

CaptureBackend capture_backend();

// The one window kept out of every captured picture (the indicator bar), 0 for none: what
// lies under it is put together from the windows below it, which stay redirected for that.
void exclude_from_capture(unsigned long window);

// Xlib's own handlers end the process on any error: ours record it for the calling thread,
// and a lost connection only marks that connection. Installed once, before any connection.
void install_error_handlers();

// A new connection to the display in `DISPLAY` whose loss only sets `lost`; null when the server
// cannot be reached or went away while the connection was being made.
_XDisplay* open_display(std::atomic<bool>& lost);
// Closes it; one whose server was lost is only let go of.
void close_display(_XDisplay* dpy, std::atomic<bool>& lost);

}  // namespace orvel::agent::x11
