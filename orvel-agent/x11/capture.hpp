// Screen capture on X: the RandR 1.5 monitors of the display in `DISPLAY`, each duplicated
// through an XShm image of its rectangle, XDamage for the wait and XFixes for pointer shapes.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "orvel-agent/capture.hpp"

struct _XDisplay;

namespace orvel::agent::x11 {

CaptureBackend capture_backend();

// The one window kept out of every captured picture (the indicator bar), 0 for none: what
// lies under it is put together from the windows below it, which stay redirected for that.
void exclude_from_capture(unsigned long window);

// Xlib's own handlers end the process on any error: ours record it for the calling thread,
// and a lost connection only marks that connection; a write to a server that went away raises
// no SIGPIPE. Installed once, before any connection.
void install_error_handlers();

// A new connection to the display in `DISPLAY` whose loss only sets `lost`; null when the server
// cannot be reached or went away while the connection was being made.
_XDisplay* open_display(std::atomic<bool>& lost);
// Closes it; one whose server was lost is only let go of.
void close_display(_XDisplay* dpy, std::atomic<bool>& lost);

// After requests made through xcb: gives the connection back to Xlib, true while it holds. Xlib
// has no buffer for a request on a connection it finds lost while xcb holds it, and writes that
// request through a null pointer: nothing of Xlib's is asked on it before this said true.
bool back_to_xlib(_XDisplay* dpy);

// A monitor as RandR reports it: its name (an atom) and its rectangle on the desktop.
struct MonitorRect {
  unsigned long name = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
// The active monitors; none when RandR does not answer or the connection is lost. Asked
// through xcb: libXrandr keeps its connections in libXext's list for the whole process, which a
// server gone in the middle of a connection's first use of it leaves holding a freed record.
std::optional<std::vector<MonitorRect>> monitors(_XDisplay* dpy);

}  // namespace orvel::agent::x11
