// The virtual monitor's own process, as the user who serves the console: a RandR monitor without
// outputs over the whole screen, for a server that reports none, removed again when the service
// closes standard input (the service ending does that too).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "orvel-service/virtual_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace orvel::service {
namespace {

bool x_failed = false;

int on_error(Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}

void answer(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

int monitor_count(Display* dpy, Window root) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
  // No monitors comes back as a null list.
  if (monitors) XRRFreeMonitors(monitors);
  return count;
}

// Until the service closes standard input or goes away.
void hold() {
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

int run_virtual_monitor() {
  XSetErrorHandler(on_error);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    answer(kMonitorUnreachable);
    return 0;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      major * 100 + minor < 105) {
    answer(std::string(kMonitorFailed) + " the X server has no monitors of RandR 1.5");
    XCloseDisplay(dpy);
    return 0;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const int before = monitor_count(dpy, root);
  if (before != 0) {
    answer(before > 0 ? kMonitorPresent : std::string(kMonitorFailed) + " the monitors could not be read");
    XCloseDisplay(dpy);
    return 0;
  }
  const Atom name = XInternAtom(dpy, std::string(kVirtualMonitorName).c_str(), False);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, 0);
  if (!monitor) {
    answer(std::string(kMonitorFailed) + " out of memory");
    XCloseDisplay(dpy);
    return 0;
  }
  monitor->name = name;
  monitor->primary = True;
  monitor->automatic = False;
  monitor->x = 0;
  monitor->y = 0;
  monitor->width = DisplayWidth(dpy, screen);
  monitor->height = DisplayHeight(dpy, screen);
  monitor->mwidth = DisplayWidthMM(dpy, screen);
  monitor->mheight = DisplayHeightMM(dpy, screen);
  XRRSetMonitor(dpy, root, monitor);
  XRRFreeMonitors(monitor);
  XSync(dpy, False);
  if (x_failed || monitor_count(dpy, root) <= 0) {
    answer(std::string(kMonitorFailed) + " the X server refused the monitor");
    XCloseDisplay(dpy);
    return 0;
  }
  answer(kMonitorMade);
  hold();
  // A monitor stays on the server after its client's connection closes: it is removed here.
  XRRDeleteMonitor(dpy, root, name);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace orvel::service
