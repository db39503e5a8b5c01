#include "orvel-agent/x11/capture.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "orvel-agent/x11/server_check.hpp"
#include "orvel-core/media/video.hpp"

namespace orvel::agent::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// The last protocol error on this thread's connection.
thread_local XErrorEvent t_error;
thread_local bool t_has_error = false;

int on_error(Display*, XErrorEvent* e) {
  t_error = *e;
  t_has_error = true;
  return 0;
}
void on_io_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// Set while this thread is inside XOpenDisplay. A server that goes away during the connection's
// first round trips reaches the IO error handler before the connection has an exit handler of
// its own, and Xlib's default one would end the process: the handler jumps back out instead.
thread_local sigjmp_buf* t_opening = nullptr;
thread_local Display* t_abandoned = nullptr;

int on_io_error(Display* dpy) {
  if (t_opening) {
    t_abandoned = dpy;
    siglongjmp(*t_opening, 1);
  }
  return 0;
}

std::atomic<unsigned long> g_excluded{0};

// What xcb hands over (a reply, an error) is the caller's to free.
struct FreeWithFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbOwned = std::unique_ptr<T, FreeWithFree>;

// One connection per thread, reopened after it was lost.
struct Connection {
  Display* dpy = nullptr;
  std::atomic<bool> lost{false};
  bool redirected = false;  // the root's children keep their own pictures for this connection
  ~Connection() { close(); }
  void close() {
    if (dpy) close_display(dpy, lost);
    dpy = nullptr;
    lost = false;
    redirected = false;
  }
};
thread_local Connection t_connection;

// A request made through xcb that finds the server gone tells only xcb.
bool connection_lost() {
  return t_connection.lost.load() || (t_connection.dpy && xcb_connection_has_error(XGetXCBConnection(t_connection.dpy)));
}

Display* thread_display() {
  install_error_handlers();
  if (t_connection.dpy && connection_lost()) t_connection.close();
  if (!t_connection.dpy) t_connection.dpy = open_display(t_connection.lost);
  return t_connection.dpy;
}

CaptureError lost_error() { return CaptureError{"the X connection was lost (code 0)"}; }

// Runs `call`, waits for the server's answer and gives its error, if any, as text.
template <class F>
std::optional<CaptureError> checked(Display* dpy, const char* what, F&& call) {
  t_has_error = false;
  call();
  XSync(dpy, False);
  if (connection_lost()) return lost_error();
  if (!t_has_error) return std::nullopt;
  char text[256] = {};
  XGetErrorText(dpy, t_error.error_code, text, sizeof(text));
  return CaptureError{fmt::format("{}: {} (code {})", what, text, int{t_error.error_code})};
}

std::string atom_name(Display* dpy, Atom atom) {
  if (atom == None) return {};
  char* name = XGetAtomName(dpy, atom);
  if (!name) return {};
  std::string s(name);
  XFree(name);
  return s;
}

std::expected<std::vector<DisplayOutput>, CaptureError> enumerate() {
  Display* dpy = thread_display();
  if (!dpy) return std::vector<DisplayOutput>{};  // no reachable display: none attached
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  XcbOwned<xcb_randr_query_version_reply_t> version(
      randr && randr->present ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr) : nullptr);
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    if (!back_to_xlib(dpy) || connection_lost()) return std::unexpected(lost_error());
    return std::unexpected(CaptureError{"RRQueryVersion: RandR 1.5 is not available (code 0)"});
  }
  auto list = monitors(dpy);
  if (connection_lost()) return std::unexpected(lost_error());
  if (!list) return std::unexpected(CaptureError{"RRGetMonitors failed (code 0)"});
  std::vector<DisplayOutput> out;
  for (const auto& m : *list) {
    DisplayOutput d;
    d.id = static_cast<std::uint32_t>(out.size());
    d.device = atom_name(dpy, m.name);
    d.name = fmt::format("Display {} ({})", d.id + 1, d.device);
    d.x = m.x;
    d.y = m.y;
    d.w = m.width;
    d.h = m.height;
    d.width = m.width > 0 ? static_cast<std::uint32_t>(m.width) : 0;
    d.height = m.height > 0 ? static_cast<std::uint32_t>(m.height) : 0;
    d.primary = m.x == 0 && m.y == 0;
    out.push_back(std::move(d));
  }
  return out;
}

class XDuplication final : public Duplication {
 public:
  explicit XDuplication(Display* dpy, const DisplayOutput& display)
      : dpy_(dpy), xcb_(XGetXCBConnection(dpy)), root_(DefaultRootWindow(dpy)), device_(display.device),
        x_(display.x), y_(display.y), w_(display.w), h_(display.h) {
  }

  ~XDuplication() override {
    bool alive = !connection_lost();
    if (attached_ && alive) {
      xcb_shm_detach(xcb_, segment_);
      alive = back_to_xlib(dpy_);
      if (alive) XSync(dpy_, False);
      alive = alive && !connection_lost();
    }
    if (data_) shmdt(data_);
    if (shmid_ >= 0 && !removed_) shmctl(shmid_, IPC_RMID, nullptr);
    if (alive) {
      if (under_) XDestroyWindow(dpy_, under_);
      if (damage_) XDamageDestroy(dpy_, damage_);
      if (region_) XFixesDestroyRegion(dpy_, region_);
      if (damage_ || region_ || under_) XSync(dpy_, False);
    }
  }

  std::optional<CaptureError> open() {
    int event_base = 0, error_base = 0;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(xcb_, &xcb_shm_id);
    if (!back_to_xlib(dpy_)) return lost_error();
    if (!shm || !shm->present) return CaptureError{"MIT-SHM is not available (code 0)"};
    if (!XDamageQueryExtension(dpy_, &damage_base_, &error_base)) {
      return CaptureError{"XDamageQueryExtension: DAMAGE is not available (code 0)"};
    }
    if (!XFixesQueryExtension(dpy_, &fixes_base_, &event_base)) {
      return CaptureError{"XFixesQueryExtension: XFIXES is not available (code 0)"};
    }
    width_ = w_ > 0 ? static_cast<std::uint32_t>(w_) & ~1u : 0;
    height_ = h_ > 0 ? static_cast<std::uint32_t>(h_) & ~1u : 0;
    if (width_ == 0 || height_ == 0) return CaptureError{"the display has no area (code 0)"};
    // The screen's pixels as the server hands them over: 32 bits, lowest byte first, BGRA.
    const int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    int bits = 0, count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(dpy_, &count)) {
      for (int i = 0; i < count; ++i)
        if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
      XFree(formats);
    }
    if (bits != 32 || ImageByteOrder(dpy_) != LSBFirst) {
      return CaptureError{fmt::format("the screen's {} bits per pixel are not BGRA (code 0)", bits)};
    }
    pitch_ = std::size_t{width_} * 4;
    shmid_ = shmget(IPC_PRIVATE, pitch_ * height_, IPC_CREAT | 0600);
    if (shmid_ < 0) return CaptureError{fmt::format("shmget: {} (code {})", std::strerror(errno), errno)};
    void* at = shmat(shmid_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      return CaptureError{fmt::format("shmat: {} (code {})", std::strerror(errno), errno)};
    }
    data_ = static_cast<std::uint8_t*>(at);
    segment_ = xcb_generate_id(xcb_);
    XcbOwned<xcb_generic_error_t> refused(
        xcb_request_check(xcb_, xcb_shm_attach_checked(xcb_, segment_, static_cast<std::uint32_t>(shmid_), 0)));
    if (!back_to_xlib(dpy_)) return lost_error();
    if (refused) return x_error("ShmAttach", refused->error_code);
    attached_ = true;
    // Attached on both sides: the segment goes away with its last user.
    shmctl(shmid_, IPC_RMID, nullptr);
    removed_ = true;
    if (auto e = checked(dpy_, "XDamageCreate", [&] {
          damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
          region_ = XFixesCreateRegion(dpy_, nullptr, 0);
          XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
        })) {
      return e;
    }
    redirect_children();
    last_check_ = Clock::now();
    return std::nullopt;
  }

  // Automatic redirection leaves the screen as it is and keeps every top-level window's whole
  // picture, also where the bar covers it. Several clients may ask for it; it ends with ours.
  void redirect_children() {
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    composite_ = XCompositeQueryExtension(dpy_, &event_base, &error_base) &&
                 XCompositeQueryVersion(dpy_, &major, &minor) && (major > 0 || minor >= 2);
    if (!composite_ || t_connection.redirected) return;
    // Refused (BadAccess) when another client redirects them by hand: a compositing manager,
    // whose windows are then redirected anyway.
    (void)checked(dpy_, "XCompositeRedirectSubwindows",
                  [&] { XCompositeRedirectSubwindows(dpy_, root_, CompositeRedirectAutomatic); });
    t_connection.redirected = true;
  }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

  std::expected<CapturedFrame, CaptureError> acquire(std::chrono::milliseconds wait,
                                                     std::vector<std::uint8_t>& nv12) override {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (connection_lost()) return std::unexpected(lost_error());
      bool damage_seen = false;
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == damage_base_ + XDamageNotify) damage_seen = true;
        if (ev.type == fixes_base_ + XFixesCursorNotify) shape_changed_ = true;
      }
      if (connection_lost()) return std::unexpected(lost_error());
      if (damage_seen && damaged_region_touches()) damaged_ = true;
      if (Clock::now() - last_check_ >= std::chrono::milliseconds(250) || damaged_) {
        // RandR tells nothing when a monitor goes or changes: look.
        if (auto e = check_monitor()) return std::unexpected(*e);
        if (!damaged_) check_under_bar();
      }
      if (damaged_ || shape_changed_) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 250)));
    }

    CapturedFrame frame;
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (shape_changed_) {
      shape_changed_ = false;
      if (XFixesCursorImage* cursor = XFixesGetCursorImage(dpy_)) {
        // An application hides the pointer by giving its window a cursor with nothing in it.
        blank_ = true;
        for (std::size_t i = 0; blank_ && i < static_cast<std::size_t>(cursor->width) * cursor->height; ++i)
          if ((cursor->pixels[i] >> 24) & 0xFF) blank_ = false;
        // One unsigned long per pixel, ARGB in its low 32 bits: a colour shape once in bytes.
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(cursor->width) * cursor->height * 4);
        for (std::size_t i = 0; i < static_cast<std::size_t>(cursor->width) * cursor->height; ++i) {
          const unsigned long p = cursor->pixels[i];
          bgra[4 * i] = static_cast<std::uint8_t>(p);
          bgra[4 * i + 1] = static_cast<std::uint8_t>(p >> 8);
          bgra[4 * i + 2] = static_cast<std::uint8_t>(p >> 16);
          bgra[4 * i + 3] = static_cast<std::uint8_t>(p >> 24);
        }
        PointerShapeInfo info{static_cast<std::uint32_t>(PointerShapeType::Color), cursor->width, cursor->height,
                              static_cast<std::uint32_t>(cursor->width) * 4, cursor->xhot, cursor->yhot};
        frame.shape = pointer_shape_to_bgra(info, bgra);
        XFree(cursor);
      }
    }
    if (XQueryPointer(dpy_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask)) {
      frame.visible = !blank_ && rx >= x_ && rx < x_ + w_ && ry >= y_ && ry < y_ + h_;
    }
    if (damaged_) {
      damaged_ = false;
      // Damage up to here is in the picture; what follows it is reported again.
      (void)damaged_region_touches();
      // Only the damaged rows are fetched again: the rest of the image still holds the screen.
      int from = 0, to = static_cast<int>(height_);
      if (!whole_picture(nv12)) {
        from = dirty_from_ & ~1;
        to = std::min(to, (dirty_to_ + 1) & ~1);
      }
      if (from < to) {
        xcb_generic_error_t* error = nullptr;
        XcbOwned<xcb_shm_get_image_reply_t> got(
            xcb_shm_get_image_reply(
                xcb_,
                xcb_shm_get_image(xcb_, static_cast<xcb_drawable_t>(root_), static_cast<std::int16_t>(x_),
                                  static_cast<std::int16_t>(y_ + from), static_cast<std::uint16_t>(width_),
                                  static_cast<std::uint16_t>(to - from), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_,
                                  static_cast<std::uint32_t>(static_cast<std::size_t>(from) * pitch_)),
                &error));
        XcbOwned<xcb_generic_error_t> refused(error);
        if (!back_to_xlib(dpy_)) return std::unexpected(lost_error());
        if (!got) return std::unexpected(x_error("ShmGetImage", refused ? refused->error_code : 0));
      }
      auto patch = build_patch();
      if (patch != last_patch_) {
        if (patch) mark_rows(patch->area.y0 - y_, patch->area.y1 - y_);
        if (last_patch_) mark_rows(last_patch_->area.y0 - y_, last_patch_->area.y1 - y_);
      }
      last_patch_ = std::move(patch);
      if (last_patch_) apply(*last_patch_);
      convert(nv12);
      frame.picture = true;
    }
    if (connection_lost()) return std::unexpected(lost_error());
    return frame;
  }

 private:
  bool damaged_region_touches() {
    XDamageSubtract(dpy_, damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy_, region_, &count);
    bool touches = false;
    for (int i = 0; i < count && rects; ++i) {
      const auto& r = rects[i];
      if (r.x < x_ + w_ && r.x + r.width > x_ && r.y < y_ + h_ && r.y + r.height > y_) {
        touches = true;
        mark_rows(r.y - y_, r.y + r.height - y_);
      }
    }
    if (rects) XFree(rects);
    return touches;
  }

  struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // desktop pixels, end exclusive
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    Box meet(const Box& o) const {
      return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    }
  };
  static Box outer(const XWindowAttributes& a) {
    return {a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width};
  }

  // The root's background at `b`: a window of that size whose background is its parent's,
  // redirected by hand so that it shows nowhere and hides nothing, painted into its own picture.
  XImage* root_background(const Box& b) {
    const unsigned w = static_cast<unsigned>(b.x1 - b.x0), h = static_cast<unsigned>(b.y1 - b.y0);
    t_has_error = false;
    if (!under_) {
      XSetWindowAttributes a{};
      a.background_pixmap = ParentRelative;
      a.override_redirect = True;
      under_ = XCreateWindow(dpy_, root_, b.x0, b.y0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixmap | CWOverrideRedirect, &a);
      XCompositeRedirectWindow(dpy_, under_, CompositeRedirectManual);
      XLowerWindow(dpy_, under_);
      XMapWindow(dpy_, under_);
      under_box_ = b;
    } else if (under_box_.x0 != b.x0 || under_box_.y0 != b.y0 || under_box_.x1 != b.x1 || under_box_.y1 != b.y1) {
      XMoveResizeWindow(dpy_, under_, b.x0, b.y0, w, h);
      under_box_ = b;
    }
    XClearWindow(dpy_, under_);
    const Pixmap picture = XCompositeNameWindowPixmap(dpy_, under_);
    XImage* image = XGetImage(dpy_, picture, 0, 0, w, h, AllPlanes, ZPixmap);
    XFreePixmap(dpy_, picture);
    if (image && (t_has_error || image->bits_per_pixel != 32)) {
      XDestroyImage(image);
      image = nullptr;
    }
    return image;
  }

  // The excluded window's pixels in the image become those of the windows below it and, where
  // none lies, of the root's background.
  struct Patch {
    Box area;
    std::vector<std::uint8_t> keep;     // 1: a window above the bar, as captured
    std::vector<std::uint32_t> pixels;  // what lies under the bar elsewhere
    bool operator==(const Patch& o) const {
      return area.x0 == o.area.x0 && area.y0 == o.area.y0 && area.x1 == o.area.x1 && area.y1 == o.area.y1 &&
             keep == o.keep && pixels == o.pixels;
    }
  };

  // What replaces the excluded window's pixels in this monitor's picture; none when it is not there.
  std::optional<Patch> build_patch() {
    const Window bar = g_excluded.load();
    if (!bar || !composite_) return std::nullopt;
    t_has_error = false;
    XWindowAttributes ba{};
    if (!XGetWindowAttributes(dpy_, bar, &ba) || t_has_error || ba.map_state != IsViewable || ba.root != root_) return std::nullopt;
    const Box area = outer(ba).meet(Box{x_, y_, x_ + static_cast<int>(width_), y_ + static_cast<int>(height_)});
    if (area.empty()) return std::nullopt;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, root_, &r, &parent, &children, &count)) return std::nullopt;
    std::vector<Window> stack(children, children + count);  // bottom to top
    if (children) XFree(children);
    if (under_) stack.erase(std::remove(stack.begin(), stack.end(), under_), stack.end());
    const auto at = std::find(stack.begin(), stack.end(), bar);
    if (at == stack.end()) return std::nullopt;

    const int aw = area.x1 - area.x0, ah = area.y1 - area.y0;
    Patch patch{area, std::vector<std::uint8_t>(static_cast<std::size_t>(aw) * ah, 0),
                std::vector<std::uint32_t>(static_cast<std::size_t>(aw) * ah, 0)};
    auto& keep = patch.keep;
    auto pixel = [&](int x, int y) { return &patch.pixels[static_cast<std::size_t>(y - area.y0) * aw + (x - area.x0)]; };
    // Windows above the bar show as captured.
    auto viewable = [&](Window w, XWindowAttributes& a) {
      t_has_error = false;
      return XGetWindowAttributes(dpy_, w, &a) && !t_has_error && a.map_state == IsViewable && a.c_class == InputOutput;
    };
    for (auto it = at + 1; it != stack.end(); ++it) {
      XWindowAttributes a{};
      if (!viewable(*it, a)) continue;
      const Box b = outer(a).meet(area);
      for (int y = b.y0; y < b.y1; ++y)
        for (int x = b.x0; x < b.x1; ++x) keep[static_cast<std::size_t>(y - area.y0) * aw + (x - area.x0)] = 1;
    }
    XImage* background = root_background(area);
    for (int y = area.y0; y < area.y1; ++y) {
      const auto* row = background ? reinterpret_cast<const std::uint32_t*>(
                                         background->data + static_cast<std::size_t>(y - area.y0) *
                                                                static_cast<std::size_t>(background->bytes_per_line))
                                   : nullptr;
      for (int x = area.x0; x < area.x1; ++x)
        if (!keep[static_cast<std::size_t>(y - area.y0) * aw + (x - area.x0)]) *pixel(x, y) = row ? row[x - area.x0] : 0;
    }
    if (background) XDestroyImage(background);
    for (auto it = stack.begin(); it != at; ++it) {
      XWindowAttributes a{};
      if (!viewable(*it, a)) continue;
      const Box win = outer(a);
      const Box b = win.meet(area);
      if (b.empty()) continue;
      t_has_error = false;
      const Pixmap picture = XCompositeNameWindowPixmap(dpy_, *it);
      XImage* part = XGetImage(dpy_, picture, b.x0 - win.x0, b.y0 - win.y0, static_cast<unsigned>(b.x1 - b.x0),
                               static_cast<unsigned>(b.y1 - b.y0), AllPlanes, ZPixmap);
      XFreePixmap(dpy_, picture);
      if (!part) continue;
      if (!t_has_error && part->bits_per_pixel == 32) {
        for (int y = b.y0; y < b.y1; ++y) {
          const auto* row = reinterpret_cast<const std::uint32_t*>(
              part->data + static_cast<std::size_t>(y - b.y0) * static_cast<std::size_t>(part->bytes_per_line));
          for (int x = b.x0; x < b.x1; ++x)
            if (!keep[static_cast<std::size_t>(y - area.y0) * aw + (x - area.x0)]) *pixel(x, y) = row[x - b.x0];
        }
      }
      XDestroyImage(part);
    }
    return patch;
  }

  // Rows [from, to) of the monitor changed since the last picture.
  void mark_rows(int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, static_cast<int>(height_));
    if (from >= to) return;
    dirty_from_ = std::min(dirty_from_, from);
    dirty_to_ = std::max(dirty_to_, to);
  }

  // The first picture, a buffer that is not the last one's, or damage from top to bottom.
  bool whole_picture(const std::vector<std::uint8_t>& nv12) const {
    const std::size_t w = width_, h = height_;
    return !converted_ || nv12.size() != w * h * 3 / 2 || nv12.data() != last_nv12_ ||
           (dirty_from_ == 0 && dirty_to_ >= static_cast<int>(h));
  }

  // Only the rows that changed since the last picture are converted: the buffer holds that
  // picture's NV12 otherwise (the worker hands the same buffer to every wait).
  void convert(std::vector<std::uint8_t>& nv12) {
    const std::size_t pitch = pitch_;
    const std::uint8_t* data = data_;
    const std::size_t w = width_, h = height_;
    if (whole_picture(nv12)) {
      core::media::bgra_to_nv12(data, pitch * h, pitch, width_, height_, nv12);
    } else if (dirty_from_ < dirty_to_) {
      const std::size_t from = static_cast<std::size_t>(dirty_from_) & ~std::size_t{1};
      const std::size_t to = std::min(h, (static_cast<std::size_t>(dirty_to_) + 1) & ~std::size_t{1});
      const std::size_t rows = to - from;
      core::media::bgra_to_nv12(data + from * pitch, pitch * rows, pitch, width_, static_cast<std::uint32_t>(rows), band_);
      std::memcpy(nv12.data() + from * w, band_.data(), rows * w);
      std::memcpy(nv12.data() + w * h + from / 2 * w, band_.data() + rows * w, rows / 2 * w);
    }
    converted_ = true;
    last_nv12_ = nv12.data();
    dirty_from_ = std::numeric_limits<int>::max();
    dirty_to_ = 0;
  }

  void apply(const Patch& patch) {
    const int aw = patch.area.x1 - patch.area.x0;
    for (int y = patch.area.y0; y < patch.area.y1; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data_ + static_cast<std::size_t>(y - y_) * pitch_);
      for (int x = patch.area.x0; x < patch.area.x1; ++x) {
        const std::size_t i = static_cast<std::size_t>(y - patch.area.y0) * aw + (x - patch.area.x0);
        if (!patch.keep[i]) row[x - x_] = patch.pixels[i];
      }
    }
  }

  // Changes under the bar alone damage nothing on the screen: looked for with the monitor.
  void check_under_bar() {
    auto patch = build_patch();
    if (patch != last_patch_) damaged_ = true;
  }

  std::optional<CaptureError> check_monitor() {
    last_check_ = Clock::now();
    auto list = monitors(dpy_);
    if (connection_lost()) return lost_error();
    for (const auto& m : list ? *list : std::vector<MonitorRect>{}) {
      if (atom_name(dpy_, m.name) != device_) continue;
      if (m.x == x_ && m.y == y_ && m.width == w_ && m.height == h_) return std::nullopt;
      return CaptureError{"the display changed (code 0)"};
    }
    return CaptureError{"the display is gone (code 0)"};
  }

  CaptureError x_error(const char* what, int code) {
    char text[256] = "failed";
    if (code) XGetErrorText(dpy_, code, text, sizeof(text));
    return CaptureError{fmt::format("{}: {} (code {})", what, text, code)};
  }

  Display* dpy_;
  xcb_connection_t* xcb_;
  Window root_;
  std::string device_;
  int x_, y_, w_, h_;
  std::uint32_t width_ = 0, height_ = 0;
  // The picture, in a segment shared with the server.
  int shmid_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t pitch_ = 0;
  xcb_shm_seg_t segment_ = 0;
  bool attached_ = false, removed_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_base_ = 0, fixes_base_ = 0;
  bool damaged_ = true;        // the first wait after a set-up yields a picture
  bool shape_changed_ = true;  // and the pointer's shape
  bool blank_ = false;         // the current cursor shows nothing
  bool composite_ = false;
  Window under_ = 0;  // shows the root's background under the bar
  Box under_box_;
  std::optional<Patch> last_patch_;  // what the last picture showed under the bar
  // Rows damaged since the last picture; before the first one, all of them.
  int dirty_from_ = std::numeric_limits<int>::max(), dirty_to_ = 0;
  bool converted_ = false;
  const std::uint8_t* last_nv12_ = nullptr;
  std::vector<std::uint8_t> band_;
  Clock::time_point last_check_;
};

std::expected<std::unique_ptr<Duplication>, CaptureError> duplicate(const DisplayOutput& display) {
  Display* dpy = thread_display();
  if (!dpy) return std::unexpected(CaptureError{"XOpenDisplay: the display cannot be reached (code 0)"});
  auto dup = std::make_unique<XDuplication>(dpy, display);
  if (auto e = dup->open()) return std::unexpected(*e);
  return std::unique_ptr<Duplication>(std::move(dup));
}

}  // namespace

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

namespace {

// Closing a connection whose server went away runs the extensions' close hooks on half-torn
// state, and libXext then frees its records twice: such a connection only lets its socket go,
// the rest is kept (one per loss of the server). Its descriptor is shut down but stays open: a
// number closed here would be handed to the next connection while the old one still names it.
void abandon(Display* dpy) {
  static std::mutex mutex;
  // Never destroyed: what it holds stays reachable to the very end.
  static auto* abandoned = new std::vector<Display*>;
  ::shutdown(ConnectionNumber(dpy), SHUT_RDWR);
  std::lock_guard lock(mutex);
  abandoned->push_back(dpy);
}

}  // namespace

namespace {

// libXdamage, libXfixes, libXcomposite and libXrender each keep one list of connections for the
// whole process, changed when a connection first uses that extension and again when it closes:
// opening, the first use of each (made here, once, when the connection opens) and closing happen
// only under this lock. RandR, MIT-SHM and XTest go through xcb, which keeps nothing of the kind.
std::mutex& extension_lock() {
  static std::mutex mutex;
  return mutex;
}

void set_up_extensions(Display* dpy) {
  int event = 0, error = 0;
  (void)XDamageQueryExtension(dpy, &event, &error);
  (void)XFixesQueryExtension(dpy, &event, &error);
  (void)XCompositeQueryExtension(dpy, &event, &error);
  (void)XRenderQueryExtension(dpy, &event, &error);  // the bar's text is drawn with it
}

}  // namespace

void close_display(Display* dpy, std::atomic<bool>& lost) {
  std::lock_guard lock(extension_lock());
  // A server that went away unnoticed would be noticed only inside the close, too late.
  if (!lost) XSync(dpy, False);
  if (xcb_connection_has_error(XGetXCBConnection(dpy))) lost = true;
  if (lost) {
    abandon(dpy);
    return;
  }
  XCloseDisplay(dpy);
}

Display* open_display(std::atomic<bool>& lost) {
  install_error_handlers();
  // Held across the jump below, so taken and given back by hand.
  std::mutex& mutex = extension_lock();
  mutex.lock();
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    t_opening = nullptr;
    if (t_abandoned) abandon(t_abandoned);
    t_abandoned = nullptr;
    mutex.unlock();
    return nullptr;
  }
  t_opening = &jump;
  Display* dpy = XOpenDisplay(nullptr);
  t_opening = nullptr;
  // Another process on the display's address is not the console, whatever it answers: it is
  // let go of without another word to it.
  if (dpy && !served_by_expected_user(ConnectionNumber(dpy))) {
    mutex.unlock();
    std::atomic<bool> refused{true};
    close_display(dpy, refused);
    return nullptr;
  }
  if (dpy) {
    XSetIOErrorExitHandler(dpy, on_io_exit, &lost);
    set_up_extensions(dpy);
  }
  mutex.unlock();
  return dpy;
}

bool back_to_xlib(Display* dpy) {
  xcb_connection_t* c = XGetXCBConnection(dpy);
  if (xcb_connection_has_error(c)) return false;
  // Xlib takes the connection back at its next flush, which fails only where xcb does.
  XFlush(dpy);
  return !xcb_connection_has_error(c);
}

std::optional<std::vector<MonitorRect>> monitors(Display* dpy) {
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  XcbOwned<xcb_randr_get_monitors_reply_t> reply(
      randr && randr->present
          ? xcb_randr_get_monitors_reply(
                c, xcb_randr_get_monitors(c, static_cast<xcb_window_t>(DefaultRootWindow(dpy)), 1), nullptr)
          : nullptr);
  if (!back_to_xlib(dpy) || !reply) return std::nullopt;
  std::vector<MonitorRect> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it))
    out.push_back(MonitorRect{it.data->name, it.data->x, it.data->y, it.data->width, it.data->height});
  return out;
}

void exclude_from_capture(unsigned long window) { g_excluded.store(window); }

CaptureBackend capture_backend() { return CaptureBackend{enumerate, duplicate}; }

}  // namespace orvel::agent::x11
