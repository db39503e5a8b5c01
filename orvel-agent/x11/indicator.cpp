/*
 * Shows a bar at the top of the desktop during a remote session, with a Disconnect button, and
 * serves the clipboard on the same connection and thread. run_indicator() opens the display again
 * and again and gives each connection to serve_display(), which alternates between X events and
 * mailbox notes until a Close note comes or the server is lost. Events go to the clipboard first
 * and to the bar if it leaves them. Notes arrive through a mailbox whose eventfd wakes the same
 * poll as the X socket. The clipboard sender belongs to the session and outlives the single
 * connections.
 */
#include "orvel-agent/x11/indicator.hpp"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/helpers.hpp"
#include "orvel-agent/x11/capture.hpp"

namespace orvel::agent {

// Non-blocking, so take() returns at once when nothing was posted. If the eventfd cannot be made,
// fd_ is negative, which poll ignores: notes are then found when a wait times out.
IndicatorMailbox::IndicatorMailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
IndicatorMailbox::~IndicatorMailbox() {
  if (fd_ >= 0) ::close(fd_);
}

void IndicatorMailbox::post(Note note) {
  {
    // The note is stored before the write, so a reader woken by it finds the note.
    std::lock_guard lock(mutex_);
    notes_.push_back(note);
  }
  const std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof(one));
}

std::vector<IndicatorMailbox::Note> IndicatorMailbox::take() {
  std::uint64_t count = 0;
  // The counter is cleared before the notes are taken. A post in between then causes one empty
  // wake-up at worst; the other way round, its wake-up could be swallowed with the note still
  // waiting.
  if (fd_ >= 0) (void)!::read(fd_, &count, sizeof(count));
  std::lock_guard lock(mutex_);
  std::vector<Note> out(notes_.begin(), notes_.end());
  notes_.clear();
  return out;
}

// Scales sizes given for 96 dpi, multiplying first so that little is lost to whole numbers. At 144
// dpi the bar is 840 by 51, the button 144 by 36 at x 687, y 7, and the label gets 840 - 153 = 687
// pixels, just up to the button.
IndicatorLayout indicator_layout(int dpi) {
  IndicatorLayout l;
  l.width = dpi * 560 / 96;
  l.height = dpi * 34 / 96;
  l.button_width = dpi * 96 / 96;
  l.button_height = dpi * 24 / 96;
  const int margin = dpi * 6 / 96;
  l.button_x = l.width - margin - l.button_width;
  l.button_y = (l.height - l.button_height) / 2;
  l.font_pixels = dpi * 14 / 96;
  l.label_width = l.width - 3 * l.height;
  return l;
}

std::string indicator_label(const std::string& name, std::uint32_t id) {
  // The leading spaces are the left margin, as the label is drawn from x 0.
  return fmt::format("  Remote session active \u2014 controlled by {} (ID {})", name, common::format_point_id(id));
}

namespace {

// Reads Xft.dpi from the resources Xlib fetched when it connected, so a changed setting shows with
// the next connection. A missing, unreadable or out-of-range value gives 96.
int screen_dpi(Display* dpy) {
  const char* resources = XResourceManagerString(dpy);
  if (!resources) return 96;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (!db) return 96;
  int dpi = 96;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
    const double d = std::strtod(value.addr, nullptr);
    if (d >= 24 && d <= 1200) dpi = static_cast<int>(std::lround(d));
  }
  // value.addr points into the database, so it is parsed before this.
  XrmDestroyDatabase(db);
  return dpi;
}

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// The monitor at the desktop's origin, else the whole screen; none when the connection is lost.
std::optional<Area> primary_area(Display* dpy) {
  // Fallback for when RandR does not answer or no monitor starts at 0,0.
  Area area{0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
  if (auto list = x11::monitors(dpy)) {
    for (const auto& m : *list)
      if (m.x == 0 && m.y == 0) {
        area = Area{0, 0, m.width, m.height};
        break;
      }
  }
  // monitors() went through xcb, so this must say true before the caller makes another Xlib
  // request, even when a monitor was found.
  if (!x11::back_to_xlib(dpy)) return std::nullopt;
  return area;
}

XftColor color(Display* dpy, std::uint32_t rgb) {
  // Times 257 spreads 8 bits over 16: 0xE1 becomes 0xE1E1 and 0xFF becomes 0xFFFF.
  XRenderColor c{static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257),
                 static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257), static_cast<unsigned short>((rgb & 0xFF) * 257),
                 0xFFFF};
  XftColor out{};
  XftColorAllocValue(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), DefaultColormap(dpy, DefaultScreen(dpy)), &c, &out);
  return out;
}

int text_width(Display* dpy, XftFont* font, const std::string& text) {
  XGlyphInfo extents{};
  XftTextExtentsUtf8(dpy, font, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()), &extents);
  // The advance and not the inked width, so spaces at either end count.
  return extents.xOff;
}

// The text, or its longest start that fits with an ellipsis after it.
std::string fitted(Display* dpy, XftFont* font, const std::string& text, int room) {
  if (text_width(dpy, font, text) <= room) return text;
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes, so the cut never splits a character.
    do {
      --end;
    } while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    std::string candidate = text.substr(0, end) + "\u2026";
    if (text_width(dpy, font, candidate) <= room) return candidate;
  }
  // Not even the ellipsis alone fits.
  return {};
}

// What the bars of lost connections held, kept like those connections themselves: never
// destroyed, so that it stays reachable to the very end.
void keep(XftDraw* draw, XftFont* font) {
  static std::mutex mutex;
  static auto* kept = new std::vector<void*>;
  std::lock_guard lock(mutex);
  if (draw) kept->push_back(draw);
  if (font) kept->push_back(font);
}

// The bar's window with its font and drawing handle, on a connection it does not own. It must be
// gone before that connection is closed, and args must outlive it.
class Bar {
 public:
  Bar(Display* dpy, IndicatorArgs& args)
      : dpy_(dpy), args_(args), layout_(indicator_layout(screen_dpi(dpy))), label_(indicator_label(args.name, args.id)) {}

  ~Bar() {
    if (abandoned_) {
      keep(draw_, font_);
      return;
    }
    if (draw_) XftDrawDestroy(draw_);
    if (font_) XftFontClose(dpy_, font_);
    if (window_) XDestroyWindow(dpy_, window_);
    XFlush(dpy_);
  }

  bool create() {
    const int screen = DefaultScreen(dpy_);
    const auto found = primary_area(dpy_);
    if (!found) return false;
    const Area area = *found;
    XSetWindowAttributes a{};
    // Keeps the window manager from placing, framing or stacking the bar.
    a.override_redirect = True;
    a.background_pixel = alloc_pixel(kIndicatorBackground);
    // PropertyChangeMask is for the clipboard, which uses this window: without it the pieces of an
    // incremental transfer would go unnoticed and large texts would time out.
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PropertyChangeMask | VisibilityChangeMask;
    // Centred at the top edge: on a monitor 1920 wide at 96 dpi, x is (1920 - 560) / 2 = 680.
    window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), area.x + (area.width - layout_.width) / 2, area.y,
                            static_cast<unsigned>(layout_.width), static_cast<unsigned>(layout_.height), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                            &a);
    if (!window_) return false;
    XStoreName(dpy_, window_, "Vantorelle");
    XClassHint hint{const_cast<char*>("orvel-agent"), const_cast<char*>("VantorelleIndicator")};
    XSetClassHint(dpy_, window_, &hint);
    // Never takes the keyboard from the user's window.
    XWMHints wm{};
    wm.flags = InputHint;
    wm.input = False;
    XSetWMHints(dpy_, window_, &wm);
    font_ = XftFontOpen(dpy_, screen, XFT_FAMILY, XftTypeString, "DejaVu Sans", XFT_PIXEL_SIZE, XftTypeDouble,
                        static_cast<double>(layout_.font_pixels), XFT_WEIGHT, XftTypeInteger, XFT_WEIGHT_DEMIBOLD,
                        nullptr);
    draw_ = XftDrawCreate(dpy_, window_, DefaultVisual(dpy_, screen), DefaultColormap(dpy_, screen));
    white_ = color(dpy_, kIndicatorText);
    black_ = color(dpy_, 0x000000);
    face_ = alloc_pixel(0xE1E1E1);
    edge_ = alloc_pixel(0xADADAD);
    background_ = alloc_pixel(kIndicatorBackground);
    // Fitted once, as neither the label nor the layout changes. With no font the bar still
    // appears, but without text.
    if (font_) shown_label_ = fitted(dpy_, font_, label_, layout_.label_width);
    // Mapped last, with name and hints already in place; the Expose that follows does the first
    // painting.
    XMapRaised(dpy_, window_);
    XFlush(dpy_);
    return true;
  }

  unsigned long window() const { return window_; }
  // The connection is gone: nothing is freed through it.
  void abandon() { abandoned_ = true; }

  // True when the event was the bar's.
  bool handle(XEvent& e) {
    if (e.xany.window != window_) return false;
    switch (e.type) {
      case Expose:
        // count tells how many Expose events still follow; painting the whole bar at the last one
        // is enough.
        if (e.xexpose.count == 0) paint();
        return true;
      case VisibilityNotify:
        // Comes back to the top when another window covers even part of it.
        if (e.xvisibility.state != VisibilityUnobscured) XRaiseWindow(dpy_, window_);
        return true;
      case ButtonPress:
        if (e.xbutton.button == Button1) pressed_ = on_button(e.xbutton.x, e.xbutton.y);
        return true;
      case ButtonRelease:
        if (e.xbutton.button == Button1) {
          // Both press and release must be on the button, so sliding off before letting go
          // cancels. The server sends the release here even when the pointer has left the window.
          if (pressed_ && on_button(e.xbutton.x, e.xbutton.y)) disconnect();
          pressed_ = false;
        }
        return true;
      default:
        return false;
    }
  }

 private:
  unsigned long alloc_pixel(std::uint32_t rgb) {
    XColor c{};
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(dpy_, DefaultColormap(dpy_, DefaultScreen(dpy_)), &c);
    return c.pixel;
  }

  bool on_button(int x, int y) const {
    // The right and bottom edges are excluded: at 96 dpi x runs from 458 to 553.
    return x >= layout_.button_x && x < layout_.button_x + layout_.button_width && y >= layout_.button_y &&
           y < layout_.button_y + layout_.button_height;
  }

  void paint() {
    GC gc = XCreateGC(dpy_, window_, 0, nullptr);
    XSetForeground(dpy_, gc, background_);
    XFillRectangle(dpy_, window_, gc, 0, 0, static_cast<unsigned>(layout_.width), static_cast<unsigned>(layout_.height));
    XSetForeground(dpy_, gc, face_);
    XFillRectangle(dpy_, window_, gc, layout_.button_x, layout_.button_y, static_cast<unsigned>(layout_.button_width),
                   static_cast<unsigned>(layout_.button_height));
    XSetForeground(dpy_, gc, edge_);
    // X draws an outline one pixel wider and higher than the size given, so one is taken off to
    // stay on the button's face.
    XDrawRectangle(dpy_, window_, gc, layout_.button_x, layout_.button_y, static_cast<unsigned>(layout_.button_width - 1),
                   static_cast<unsigned>(layout_.button_height - 1));
    XFreeGC(dpy_, gc);
    if (font_ && draw_) {
      const int line = font_->ascent + font_->descent;
      // Xft places text by its baseline: with ascent 14 and descent 4 in a bar 34 high, it lies at
      // (34 - 18) / 2 + 14 = 22.
      const int label_y = (layout_.height - line) / 2 + font_->ascent;
      XftDrawStringUtf8(draw_, &white_, font_, 0, label_y, reinterpret_cast<const FcChar8*>(shown_label_.data()),
                        static_cast<int>(shown_label_.size()));
      // Leaves two pixels free on each side; a font that runs wide shortens the word.
      const std::string text = fitted(dpy_, font_, "Disconnect", layout_.button_width - 4);
      const int w = text_width(dpy_, font_, text);
      const int button_y = layout_.button_y + (layout_.button_height - line) / 2 + font_->ascent;
      XftDrawStringUtf8(draw_, &black_, font_, layout_.button_x + (layout_.button_width - w) / 2, button_y,
                        reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()));
    }
    XFlush(dpy_);
  }

  // An offer first; only when the queue is full does one thread wait for room, so a press
  // sends one Disconnect and the bar's thread never waits.
  void disconnect() {
    auto offered = args_.outbound.try_send(AgentToService(AgentToService::Disconnect{}));
    // Done when it was queued, and also when the queue failed for a reason other than being full,
    // since waiting would not help then.
    if (offered || offered.error() != core::async::SendError::Full) return;
    // exchange returns the old value, so a further press while a thread waits adds no second one.
    if (waiting_->exchange(true)) return;
    try {
      // Takes copies of the queue handle and the shared flag, as the wait may outlast the bar.
      std::thread([out = args_.outbound, waiting = waiting_]() mutable {
        (void)out.blocking_send(AgentToService(AgentToService::Disconnect{}));
        waiting->store(false);
      }).detach();
    } catch (const std::exception&) {
      fatal("failed to spawn thread");
    }
  }

  Display* dpy_;
  IndicatorArgs& args_;
  IndicatorLayout layout_;
  std::string label_, shown_label_;
  Window window_ = 0;
  XftFont* font_ = nullptr;
  XftDraw* draw_ = nullptr;
  XftColor white_{}, black_{};
  unsigned long face_ = 0, edge_ = 0, background_ = 0;
  bool pressed_ = false;
  bool abandoned_ = false;
  std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

namespace {

// Closed ends run_indicator(); Lost makes it try the display again.
enum class Ended { Closed, Lost };

// One connection's bar and clipboard, until the session closes the bar or the server goes.
Ended serve_display(Display* dpy, IndicatorArgs& args, ClipboardSender& sender, const std::atomic<bool>& lost) {
  Bar bar(dpy, args);
  if (!bar.create()) return Ended::Lost;
  // Set as soon as the window exists and put back to 0 at the end, like the slot, so neither keeps
  // the id of a window that is gone.
  x11::exclude_from_capture(bar.window());
  x11::SelectionClipboard clipboard(dpy, bar.window(), args.limits);
  args.slot->store(bar.window());
  bool open = true;
  while (open && !lost) {
    // lost is tested before each call, because any Xlib call that reads or writes may be the one
    // that finds the server gone.
    while (!lost && XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      bool handled = false;
      // May block for as long as args.limits.read allows while the owner answers; the bar's events
      // wait in the queue meanwhile.
      if (auto text = clipboard.handle(e, handled)) sender.send(std::move(*text));
      if (!handled) bar.handle(e);
    }
    if (lost) break;
    for (auto note : args.mailbox->take()) {
      if (note == IndicatorMailbox::Note::Close) {
        // The rest of this batch is still worked through before the loop ends.
        open = false;
      } else {
        std::optional<std::string> text;
        {
          std::lock_guard lock(args.clipboard_in->mutex);
          // Moved out under the lock and applied after it, since apply() waits for the server. A
          // second note in the batch finds nothing unless new text has come.
          text = std::move(args.clipboard_in->text);
          args.clipboard_in->text.reset();
        }
        if (text) clipboard.apply(std::move(*text));
      }
    }
    if (!open) break;
    XFlush(dpy);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {args.mailbox->fd(), POLLIN, 0}};
    // Asks Xlib's queue once more: apply() may have read events from the socket already, and poll
    // would not see those. The timeout has lost and the mailbox looked at every second at the
    // latest.
    if (XPending(dpy) == 0) (void)::poll(fds, 2, 1000);
  }
  args.slot->store(0);
  x11::exclude_from_capture(0);
  // Nothing more can be sent on a lost connection: the bar lets go of its handles unfreed.
  if (lost) bar.abandon();
  // A Close note counts even if the server was lost at the same moment, so no new bar is opened
  // for a finished session.
  return open ? Ended::Lost : Ended::Closed;
}

// While there is no display: true when the session closed the bar meanwhile.
bool closed_within(IndicatorMailbox& mailbox, std::chrono::milliseconds wait) {
  // Any note ends the wait, so one other than Close just brings the next attempt sooner.
  pollfd fd{mailbox.fd(), POLLIN, 0};
  (void)::poll(&fd, 1, static_cast<int>(wait.count()));
  for (auto note : mailbox.take())
    if (note == IndicatorMailbox::Note::Close) return true;
  return false;
}

}  // namespace

void run_indicator(IndicatorArgs args) {
  x11::install_error_handlers();
  // One sender for the session, so texts stay in order across connections.
  ClipboardSender sender(args.outbound);
  for (;;) {
    // A fresh flag for each connection, so an earlier loss does not end the next one. It has to
    // outlive the connection, which reports through it.
    std::atomic<bool> lost{false};
    if (Display* dpy = x11::open_display(lost)) {
      const Ended ended = serve_display(dpy, args, sender, lost);
      // serve_display() has returned by now, so the bar has released or given up its handles
      // before the connection goes.
      x11::close_display(dpy, lost);
      if (ended == Ended::Closed) return;
    }
    // The server went or is not there yet (restarted, or a virtual display taking over): the
    // bar comes back with it, as capture and input do.
    if (closed_within(*args.mailbox, args.reconnect)) return;
  }
}

}  // namespace orvel::agent
