// Screen capture on X: the RandR 1.5 monitors of the display in `DISPLAY`, each duplicated
// through an XShm image of its rectangle, XDamage for the wait and XFixes for pointer shapes.
#pragma once

#include "orvel-agent/capture.hpp"

namespace orvel::agent::x11 {

CaptureBackend capture_backend();

// The one window kept out of every captured picture (the indicator bar), 0 for none: what
// lies under it is put together from the windows below it, which stay redirected for that.
void exclude_from_capture(unsigned long window);

// Xlib's own handlers end the process on any error: ours record it for the calling thread,
// and a lost connection only marks that connection. Installed once, before any connection.
void install_error_handlers();

}  // namespace orvel::agent::x11
