/*
 * Replays session messages on the X display through XTest. run_input takes the commands one at a
 * time, picks the rectangle a pointer message refers to and passes both to the Injector, which
 * moves the pointer, clicks, or finds a keycode in two steps: scan code to XKB key name, then name
 * to keycode in the server's current keymap. Fake events go out through the xcb side of an Xlib
 * connection while remaps and resizes are read through Xlib, so flush switches between the two
 * when the command queue runs empty. The Injector records what is held down so that it can be let
 * go at the end.
 */
#include "orvel-agent/x11/input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <string>

#include "orvel-agent/x11/capture.hpp"
#include "orvel-core/log.hpp"

namespace orvel::agent {

bool attach_input_desktop() { return true; }

namespace x11 {

// The far end of the range lands on the last pixel, not one past it: with r.x = 1920 and a width
// of 1920, x = 65535 gives 1920 + 1919 = 3839 and x = 32767 gives 1920 + 959 = 2879. The products
// are taken in 64 bits because a wide rectangle times 65535 can pass 32 bits.
Pixel pointer_pixel(const ScreenRect& r, std::uint16_t x, std::uint16_t y, std::int32_t root_width,
                    std::int32_t root_height) {
  const std::int64_t px = std::int64_t{r.x} + (std::max<std::int64_t>(r.width, 1) - 1) * x / 65535;
  const std::int64_t py = std::int64_t{r.y} + (std::max<std::int64_t>(r.height, 1) - 1) * y / 65535;
  // A root size of zero counts as one pixel, so the upper bound stays at 0 or above, as std::clamp
  // requires.
  const std::int64_t mx = std::max<std::int64_t>(root_width, 1) - 1;
  const std::int64_t my = std::max<std::int64_t>(root_height, 1) - 1;
  return Pixel{static_cast<std::int32_t>(std::clamp<std::int64_t>(px, 0, mx)),
               static_cast<std::int32_t>(std::clamp<std::int64_t>(py, 0, my))};
}

unsigned x_button(common::Button button) {
  switch (button) {
    case common::Button::Left: return 1;
    case common::Button::Right: return 3;
    case common::Button::Middle: return 2;
    case common::Button::X1: return 8;
    case common::Button::X2: return 9;
  }
  // Reached only by a value outside the cases above, which then acts as the left button.
  return 1;
}

// Remainders carry over between calls: a delta_y of 50 sent three times sums to 150 at the third
// call, giving one click of button 4 and leaving 30. Turning back uses up the remainder first, so
// 100 followed by -100 clicks nothing. Between calls each sum stays within -119..119, so adding a
// 16-bit delta cannot overflow it.
std::vector<unsigned> WheelNotches::clicks(std::int16_t delta_x, std::int16_t delta_y) {
  std::vector<unsigned> out;
  y_ += delta_y;
  for (; y_ >= 120; y_ -= 120) out.push_back(4);
  for (; y_ <= -120; y_ += 120) out.push_back(5);
  x_ += delta_x;
  for (; x_ >= 120; x_ -= 120) out.push_back(7);
  for (; x_ <= -120; x_ += 120) out.push_back(6);
  return out;
}

namespace {

// PC set-1 scan codes (as the controller's keyboard reports them) to the key names of XKB's
// keycodes, which name physical positions whatever the layout.
constexpr PcKey kKeys[] = {
    {0x01, false, "ESC"},  {0x02, false, "AE01"}, {0x03, false, "AE02"}, {0x04, false, "AE03"},
    {0x05, false, "AE04"}, {0x06, false, "AE05"}, {0x07, false, "AE06"}, {0x08, false, "AE07"},
    {0x09, false, "AE08"}, {0x0A, false, "AE09"}, {0x0B, false, "AE10"}, {0x0C, false, "AE11"},
    {0x0D, false, "AE12"}, {0x0E, false, "BKSP"}, {0x0F, false, "TAB"},  {0x10, false, "AD01"},
    {0x11, false, "AD02"}, {0x12, false, "AD03"}, {0x13, false, "AD04"}, {0x14, false, "AD05"},
    {0x15, false, "AD06"}, {0x16, false, "AD07"}, {0x17, false, "AD08"}, {0x18, false, "AD09"},
    {0x19, false, "AD10"}, {0x1A, false, "AD11"}, {0x1B, false, "AD12"}, {0x1C, false, "RTRN"},
    {0x1D, false, "LCTL"}, {0x1E, false, "AC01"}, {0x1F, false, "AC02"}, {0x20, false, "AC03"},
    {0x21, false, "AC04"}, {0x22, false, "AC05"}, {0x23, false, "AC06"}, {0x24, false, "AC07"},
    {0x25, false, "AC08"}, {0x26, false, "AC09"}, {0x27, false, "AC10"}, {0x28, false, "AC11"},
    {0x29, false, "TLDE"}, {0x2A, false, "LFSH"}, {0x2B, false, "BKSL"}, {0x2C, false, "AB01"},
    {0x2D, false, "AB02"}, {0x2E, false, "AB03"}, {0x2F, false, "AB04"}, {0x30, false, "AB05"},
    {0x31, false, "AB06"}, {0x32, false, "AB07"}, {0x33, false, "AB08"}, {0x34, false, "AB09"},
    {0x35, false, "AB10"}, {0x36, false, "RTSH"}, {0x37, false, "KPMU"}, {0x38, false, "LALT"},
    {0x39, false, "SPCE"}, {0x3A, false, "CAPS"}, {0x3B, false, "FK01"}, {0x3C, false, "FK02"},
    {0x3D, false, "FK03"}, {0x3E, false, "FK04"}, {0x3F, false, "FK05"}, {0x40, false, "FK06"},
    {0x41, false, "FK07"}, {0x42, false, "FK08"}, {0x43, false, "FK09"}, {0x44, false, "FK10"},
    {0x45, false, "NMLK"}, {0x46, false, "SCLK"}, {0x47, false, "KP7"},  {0x48, false, "KP8"},
    {0x49, false, "KP9"},  {0x4A, false, "KPSU"}, {0x4B, false, "KP4"},  {0x4C, false, "KP5"},
    {0x4D, false, "KP6"},  {0x4E, false, "KPAD"}, {0x4F, false, "KP1"},  {0x50, false, "KP2"},
    {0x51, false, "KP3"},  {0x52, false, "KP0"},  {0x53, false, "KPDL"}, {0x56, false, "LSGT"},
    {0x57, false, "FK11"}, {0x58, false, "FK12"}, {0x64, false, "FK13"}, {0x65, false, "FK14"},
    {0x66, false, "FK15"}, {0x67, false, "FK16"}, {0x68, false, "FK17"}, {0x69, false, "FK18"},
    {0x6A, false, "FK19"}, {0x6B, false, "FK20"}, {0x6C, false, "FK21"}, {0x6D, false, "FK22"},
    {0x6E, false, "FK23"}, {0x76, false, "FK24"}, {0x73, false, "AB11"}, {0x79, false, "HENK"},
    {0x7B, false, "MUHE"}, {0x7D, false, "AE13"},
    // SysRq is Alt+Print Screen: X has one key for both.
    {0x54, false, "PRSC"}, {0x59, false, "KPEQ"}, {0x5C, false, "JPCM"}, {0x70, false, "HKTG"},
    {0x71, false, "HJCV"}, {0x72, false, "HNGL"}, {0x77, false, "HIRA"}, {0x78, false, "KATA"},
    {0x7E, false, "I129"},  // keypad comma
    {0x1C, true, "KPEN"},  {0x1D, true, "RCTL"},  {0x35, true, "KPDV"},  {0x37, true, "PRSC"},
    {0x38, true, "RALT"},  {0x45, true, "NMLK"},  {0x46, true, "PAUS"},  {0x47, true, "HOME"},
    {0x48, true, "UP"},    {0x49, true, "PGUP"},  {0x4B, true, "LEFT"},  {0x4D, true, "RGHT"},
    {0x4F, true, "END"},   {0x50, true, "DOWN"},  {0x51, true, "PGDN"},  {0x52, true, "INS"},
    {0x53, true, "DELE"},  {0x5B, true, "LWIN"},  {0x5C, true, "RWIN"},  {0x5D, true, "COMP"},
    {0x20, true, "MUTE"},  {0x2E, true, "VOL-"},  {0x30, true, "VOL+"},
    // Media, power and the browser and launcher keys, where the kernel's evdev codes put them.
    {0x10, true, "I173"},  {0x19, true, "I171"},  {0x22, true, "I172"},  {0x24, true, "I174"},
    {0x21, true, "I148"},  {0x32, true, "I180"},  {0x5E, true, "POWR"},  {0x5F, true, "I150"},
    {0x63, true, "I151"},  {0x65, true, "I225"},  {0x66, true, "I164"},  {0x67, true, "I181"},
    {0x68, true, "STOP"},  {0x69, true, "I167"},  {0x6A, true, "I166"},  {0x6B, true, "I165"},
    {0x6C, true, "I163"},  {0x6D, true, "I234"},
};

}  // namespace

std::span<const PcKey> pc_keys() { return kKeys; }

// The prefix is part of the key: 0x1C alone is RTRN, with the prefix it is KPEN. The returned view
// points at a string literal and stays valid for the whole run.
std::optional<std::string_view> xkb_key_name(std::uint16_t scancode, bool extended) {
  for (const auto& k : kKeys)
    if (k.scancode == scancode && k.extended == extended) return k.name;
  return std::nullopt;
}

namespace {

using common::SessionMessage;
using Key = std::pair<std::uint16_t, bool>;
constexpr std::string_view kLogTarget = "orvel_agent::input";

// Used by run_input's thread alone, so the records need no lock. The connection is opened at the
// first event that needs it; after a loss, flush and release_all leave it alone until display()
// has replaced it. The wheel remainder and the keys already reported outlive a reconnect.
class Injector {
 public:
  ~Injector() { close(); }

  // The connection, opened again after it was lost; null while the display cannot be reached.
  Display* display() {
    // A loss can show in either place: the flag handed to open_display, or xcb's own error state,
    // as the fake events go out through xcb.
    if (dpy_ && (lost_ || xcb_connection_has_error(xcb_))) close();
    if (!dpy_) open();
    return dpy_;
  }

  // Without a display the message is dropped, not kept, and the next one tries to open again. A
  // button message moves the pointer first, so the click lands where the controller pointed even
  // if no move came before it. For the two On messages run_input has already put the named
  // monitor's rectangle in rect.
  void handle(const SessionMessage& message, const ScreenRect& rect) {
    Display* dpy = display();
    if (!dpy) return;
    if (auto* m = message.get_if<common::session::MouseMove>()) {
      move(rect, m->x, m->y);
    } else if (auto* b = message.get_if<common::session::MouseButton>()) {
      move(rect, b->x, b->y);
      button(b->button, b->down);
    } else if (auto* on = message.get_if<common::session::MouseMoveOn>()) {
      move(rect, on->x, on->y);
    } else if (auto* bo = message.get_if<common::session::MouseButtonOn>()) {
      move(rect, bo->x, bo->y);
      button(bo->button, bo->down);
    } else if (auto* w = message.get_if<common::session::MouseWheel>()) {
      // Each click is a complete press and release, so wheel buttons never enter buttons_ and
      // release_all has nothing to undo for them.
      for (unsigned b : wheel_.clicks(w->delta_x, w->delta_y)) {
        fake(ButtonPress, b);
        fake(ButtonRelease, b);
      }
    } else if (auto* k = message.get_if<common::session::Key>()) {
      key(k->scancode, k->extended, k->down);
    }
  }

  // At the end of each run of queued messages: the requests go out in one write, and
  // keyboard remaps and root resizes that came meanwhile apply from the next message on.
  void flush() {
    if (!dpy_ || lost_) return;
    if (!back_to_xlib(dpy_)) return;  // noticed at the next event
    drain_events();
  }

  // Keys go up on the keycode they went down on, so a keymap change in between cannot make this
  // release a different key. The records are emptied even when the display is gone, and a second
  // call sends no releases.
  void release_all() {
    if (dpy_ && !lost_) {
      for (const auto& [key, code] : keys_) fake(KeyRelease, code);
      for (auto b : buttons_) fake(ButtonRelease, x_button(b));
      // The round trip ends only after the server has handled the releases sent before it, so on a
      // working connection they have taken effect before run_input acknowledges a shutdown.
      XSync(dpy_, False);
    }
    keys_.clear();
    buttons_.clear();
  }

 private:
  // Leaves dpy_ null if the display or XTest cannot be had, so callers test that one pointer.
  // Events are selected before the root size and the keymap are read: a change in between then
  // arrives as an event instead of being missed.
  void open() {
    lost_ = false;
    dpy_ = open_display(lost_);
    if (!dpy_) return;
    // XTest through xcb: libXtst keeps its connections in libXext's list for the whole process.
    xcb_ = XGetXCBConnection(dpy_);
    // The reply belongs to xcb's cache and must not be freed.
    const xcb_query_extension_reply_t* test = xcb_get_extension_data(xcb_, &xcb_test_id);
    if (!test || !test->present) {
      close();
      return;
    }
    // Our events go through the grabs of other clients too.
    xcb_test_grab_control(xcb_, 1);
    if (!back_to_xlib(dpy_) || lost_) {
      close();
      return;
    }
    int opcode = 0, error = 0;
    int major = XkbMajorVersion, minor = XkbMinorVersion;
    // The server assigns the extension's event number at run time, so it is stored for
    // drain_events to compare with.
    if (XkbQueryExtension(dpy_, &opcode, &xkb_event_, &error, &major, &minor)) {
      XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    } else {
      // Turns off the XKB branch in drain_events; a plain MappingNotify still counts there.
      xkb_event_ = -1;
    }
    const Window root = DefaultRootWindow(dpy_);
    // This mask is what brings a ConfigureNotify when the root window changes size.
    XSelectInput(dpy_, root, StructureNotifyMask);
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy_, root, &attributes);
    root_width_ = attributes.width;
    root_height_ = attributes.height;
    load_keycodes();
  }

  // Sends no releases itself: run_input calls release_all before the Injector is destroyed. xcb_
  // is the same connection as dpy_, so it is only cleared.
  void close() {
    if (dpy_) close_display(dpy_, lost_);
    dpy_ = nullptr;
    xcb_ = nullptr;
    // What was pressed on a lost server is gone with it.
    keys_.clear();
    buttons_.clear();
  }

  // If the server's map or names cannot be read, codes_ stays empty and key() drops every key
  // until a later load succeeds. emplace keeps the first entry, so a name found on two keycodes
  // keeps the lower one and an alias never replaces a real name.
  void load_keycodes() {
    codes_.clear();
    XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
    if (!xkb) return;
    if (XkbGetNames(dpy_, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names && xkb->names->keys) {
      // XKB names are four bytes with no terminator when full: AE01 fills all four, while UP ends
      // at a zero byte.
      auto name_of = [](const char* n) { return std::string(n, strnlen(n, XkbKeyNameLength)); };
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        const std::string name = name_of(xkb->names->keys[code].name);
        if (!name.empty()) codes_.emplace(name, static_cast<KeyCode>(code));
      }
      // Aliases let the scan code table find a key that the keymap lists under another name. They
      // come after the real names because each one is resolved through codes_; one whose target is
      // not there is skipped.
      for (int i = 0; xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i) {
        const auto& alias = xkb->names->key_aliases[i];
        auto real = codes_.find(name_of(alias.real));
        if (real != codes_.end()) codes_.emplace(name_of(alias.alias), real->second);
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  // Keyboard remaps and root resizes that arrived since the last message.
  void drain_events() {
    // However many remap events are waiting, the keymap is loaded once, after the queue is empty.
    bool remap = false;
    while (dpy_ && !lost_ && XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      // X sends MappingNotify to clients unasked, so open() selects nothing for it.
      if (e.type == MappingNotify) {
        remap = true;
      } else if (xkb_event_ >= 0 && e.type == xkb_event_) {
        // All XKB events share one event number; the kind is in xkb_type.
        const int kind = reinterpret_cast<XkbAnyEvent*>(&e)->xkb_type;
        if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) remap = true;
      } else if (e.type == ConfigureNotify && e.xconfigure.window == DefaultRootWindow(dpy_)) {
        root_width_ = e.xconfigure.width;
        root_height_ = e.xconfigure.height;
      }
    }
    if (remap && dpy_ && !lost_) load_keycodes();
  }

  // A key or button going down or up, as if from the core devices.
  void fake(int type, unsigned detail) {
    // XTest takes core event numbers as the type, and window and position matter only for motion.
    // The request is merely queued in xcb, and nothing here waits for an answer.
    xcb_test_fake_input(xcb_, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(detail), XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
  }

  void move(const ScreenRect& rect, std::uint16_t x, std::uint16_t y) {
    const auto p = pointer_pixel(rect, x, y, root_width_, root_height_);
    // Detail 0 makes the position absolute within the root window; 1 would make it relative.
    xcb_test_fake_input(xcb_, MotionNotify, 0, XCB_CURRENT_TIME, static_cast<xcb_window_t>(DefaultRootWindow(dpy_)),
                        static_cast<std::int16_t>(p.x), static_cast<std::int16_t>(p.y), 0);
  }

  // A repeated down is sent again but recorded once, so release_all lets go of it once.
  void button(common::Button b, bool down) {
    fake(down ? ButtonPress : ButtonRelease, x_button(b));
    if (down) {
      buttons_.insert(b);
    } else {
      buttons_.erase(b);
    }
  }

  // For example 0x1E without the prefix becomes AC01, and codes_ gives the keycode the current
  // keymap has for it. Either lookup can miss; the key is then dropped before it reaches keys_.
  void key(std::uint16_t scancode, bool extended, bool down) {
    const auto name = xkb_key_name(scancode, extended);
    if (!name) {
      // insert reports whether the pair is new, so a key that repeats while held is logged once.
      if (unmapped_.insert(Key{scancode, extended}).second) {
        core::log::warn(kLogTarget, "no key for scan code {}0x{:02X}; dropped", extended ? "E0 " : "", scancode);
      }
      return;
    }
    auto code = codes_.find(std::string(*name));
    if (code == codes_.end()) {
      // A keymap without that key: normal for some layouts, worth a note once.
      if (unmapped_.insert(Key{scancode, extended}).second) {
        core::log::debug(kLogTarget, "the keymap has no {} for scan code {}0x{:02X}; dropped", *name,
                         extended ? "E0 " : "", scancode);
      }
      return;
    }
    fake(down ? KeyPress : KeyRelease, code->second);
    if (down) {
      keys_[Key{scancode, extended}] = code->second;
    } else {
      keys_.erase(Key{scancode, extended});
    }
  }

  Display* dpy_ = nullptr;
  xcb_connection_t* xcb_ = nullptr;  // the same connection
  std::atomic<bool> lost_{false};
  int xkb_event_ = -1;
  std::int32_t root_width_ = 1, root_height_ = 1;
  std::map<std::string, KeyCode> codes_;
  std::map<Key, KeyCode> keys_;  // pressed, with the keycode they went down on
  std::set<common::Button> buttons_;
  std::set<Key> unmapped_;  // scan codes already reported as dropped
  WheelNotches wheel_;
};

}  // namespace
}  // namespace x11

void run_input(InputReceiver commands, std::shared_ptr<DisplayMap> displays) {
  using Clock = std::chrono::steady_clock;
  x11::Injector injector;
  std::optional<Clock::time_point> last_attach;
  for (;;) {
    // An empty result means that every sender has gone; what is still held is released before the
    // thread ends.
    auto command = commands.blocking_receive();
    if (!command) {
      injector.release_all();
      return;
    }
    if (std::holds_alternative<input_command::ReleaseAll>(*command)) {
      injector.release_all();
      continue;
    }
    if (auto* shutdown = std::get_if<input_command::Shutdown>(&*command)) {
      // Released before the acknowledgement, so whoever waits for it does not go on while keys are
      // still down.
      injector.release_all();
      (void)shutdown->ack.send(std::monostate{});
      return;
    }
    auto& message = std::get<input_command::Event>(*command).message;
    const auto now = Clock::now();
    // Events at 0, 100 and 260 ms attach at the first and the third; an empty last_attach makes
    // the first event attach at once.
    if (!last_attach || now - *last_attach > std::chrono::milliseconds(250)) {
      (void)attach_input_desktop();
      last_attach = now;
    }
    ScreenRect rect;
    {
      // The lock covers only the choice and copy of the rectangle. Injecting can wait on the X
      // server, so it happens after the lock is released.
      std::lock_guard lock(displays->mutex);
      // Stays in use for messages that name no monitor and for a monitor missing from the map.
      rect = displays->current;
      std::optional<std::uint32_t> monitor;
      if (auto* m = message.get_if<common::session::MouseMoveOn>()) monitor = m->monitor;
      if (auto* m = message.get_if<common::session::MouseButtonOn>()) monitor = m->monitor;
      if (monitor) {
        auto it = displays->rects.find(*monitor);
        if (it != displays->rects.end()) rect = it->second;
      }
    }
    injector.handle(message, rect);
    // If a ReleaseAll or Shutdown is what waits, no flush is needed here, as release_all syncs by
    // itself.
    if (!commands.is_ready()) injector.flush();
  }
}

}  // namespace orvel::agent
