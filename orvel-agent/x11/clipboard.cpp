/*
 * Moves clipboard text between an X display and an outbound queue. A change of owner seen by
 * handle() leads to read(), which asks the new owner for UTF-8 through a property on our own
 * window and returns cleaned text for the caller to send. Text for the other direction enters
 * through apply(), which takes the selection, and answer() then serves it until another client
 * takes over. last_ joins the two directions, so text just applied does not come back as new.
 * ClipboardSender passes texts to a detached thread through one slot under a mutex, so its caller
 * never waits for the queue.
 */
#include "orvel-agent/x11/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <cstring>
#include <thread>
#include <vector>

namespace orvel::agent {

std::string clean_clipboard_text(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  std::string out;
  out.reserve(raw.size());
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The length a lead byte announces and the range its second byte must lie in; everything
    // else is an invalid sequence whose longest valid start becomes one U+FFFD.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. The narrower
    // ranges below shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4).
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // k counts the bytes used up and is at least 1, so the loop always advances. For E2 82 41, len
    // is 3 and k stops at 2: one U+FFFD is written and the 41 is read next as a plain "A".
    std::size_t k = 1;
    if (len != 0 && i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
      k = 2;
      while (k < len && i + k < n && (s[i + k] & 0xC0) == 0x80) ++k;
    }
    if (len != 0 && k == len) {
      out.append(raw.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += k;
  }
  return out;
}

// The thread holds its own share of the state and its own queue handle, so it may outlive this
// object.
ClipboardSender::ClipboardSender(Outbound outbound) {
  std::thread([shared = shared_, out = std::move(outbound)]() mutable {
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(shared->mutex);
        // The state is tested under the lock, so a text stored before the thread first waits is
        // not missed. The lock is released before sending, which lets send() replace the next text
        // meanwhile.
        shared->wake.wait(lock, [&] { return shared->latest || shared->stop; });
        if (shared->stop) return;
        text = std::move(*shared->latest);
        shared->latest.reset();
      }
      if (!send_waiting(out, common::SessionMessage(common::session::Clipboard{std::move(text)}))) return;
    }
  }).detach();
}

// Does not join: a text still in the slot is dropped, because the thread looks at stop first.
ClipboardSender::~ClipboardSender() {
  std::lock_guard lock(shared_->mutex);
  shared_->stop = true;
  shared_->wake.notify_all();
}

void ClipboardSender::send(std::string text) {
  std::lock_guard lock(shared_->mutex);
  shared_->latest = std::move(text);
  shared_->wake.notify_all();
}

namespace x11 {

SelectionClipboard::SelectionClipboard(Display* dpy, Window window, ClipboardLimits limits)
    : dpy_(dpy), window_(window), limits_(limits) {
  clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
  utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  targets_ = XInternAtom(dpy_, "TARGETS", False);
  incr_ = XInternAtom(dpy_, "INCR", False);
  property_ = XInternAtom(dpy_, "VANTORELLE_CLIPBOARD", False);
  atom_ = XA_ATOM;
  int error = 0;
  if (XFixesQueryExtension(dpy_, &fixes_event_, &error)) {
    XFixesSelectSelectionInput(dpy_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
  } else {
    // Without XFixes no change of owner is noticed, so local text is not picked up, but apply()
    // and answer() still work.
    fixes_event_ = -1;
  }
}

std::optional<std::string> SelectionClipboard::handle(XEvent& e, bool& handled) {
  handled = true;
  if (fixes_event_ >= 0 && e.type == fixes_event_ + XFixesSelectionNotify) {
    auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
    // Our own apply() raises this event too, and reading from ourselves would wait for an answer
    // this thread has to give.
    if (n.selection != clipboard_ || n.owner == None || n.owner == window_) return std::nullopt;
    auto text = read();
    // Measured again after cleaning: one bad byte becomes three, so text within the limit when raw
    // can grow past it.
    if (!text || text->size() > kClipboardLimit) return std::nullopt;
    if (last_ && !last_->empty() && *last_ == *text) return std::nullopt;
    last_ = *text;
    return text;
  }
  if (e.type == SelectionRequest) {
    answer(e);
    return std::nullopt;
  }
  if (e.type == SelectionClear && e.xselectionclear.selection == clipboard_) {
    owned_.reset();
    return std::nullopt;
  }
  handled = false;
  return std::nullopt;
}

void SelectionClipboard::apply(std::string text) {
  last_ = text;
  owned_ = std::move(text);
  XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
  // Asks the server who really owns the selection now; if it is not us, the text is dropped and
  // requests are refused.
  if (XGetSelectionOwner(dpy_, clipboard_) != window_) owned_.reset();
}

void SelectionClipboard::answer(XEvent& e) {
  const XSelectionRequestEvent& r = e.xselectionrequest;
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = dpy_;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  // None means refusal, and it stays so unless a branch below has written the data.
  reply.xselection.property = None;
  // Old clients may send no property; the convention is then to use the target's name.
  const Atom property = r.property != None ? r.property : r.target;
  if (r.selection == clipboard_ && owned_) {
    if (r.target == targets_) {
      // Format 32 data is passed to Xlib as an array of longs, which Atom matches even where a
      // long has 64 bits.
      const Atom list[] = {static_cast<Atom>(targets_), static_cast<Atom>(utf8_)};
      XChangeProperty(dpy_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
      reply.xselection.property = property;
    } else if (r.target == utf8_) {
      XChangeProperty(dpy_, r.requestor, property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owned_->data()), static_cast<int>(owned_->size()));
      reply.xselection.property = property;
    }
  }
  // Sent after the property is written, since the requestor reads it as soon as this arrives.
  XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
  XFlush(dpy_);
}

namespace {
struct Match {
  Window window;
  Atom property;
  int type;
};
Bool matches(Display*, XEvent* e, XPointer arg) {
  const auto* m = reinterpret_cast<const Match*>(arg);
  if (e->type != m->type) return False;
  if (m->type == SelectionNotify) return e->xselection.requestor == m->window ? True : False;
  // Our own deletions raise PropertyNotify as well, so only new values count.
  return e->xproperty.window == m->window && e->xproperty.atom == m->property && e->xproperty.state == PropertyNewValue
             ? True
             : False;
}
}  // namespace

// Takes out just the matching event; the others stay queued in order for the main loop.
// PropertyNotify arrives only if the window's creator selected PropertyChangeMask.
bool SelectionClipboard::wait_for(XEvent& out, int type, std::chrono::steady_clock::time_point deadline) {
  Match m{window_, static_cast<Atom>(property_), type};
  XFlush(dpy_);
  for (;;) {
    if (XCheckIfEvent(dpy_, &out, matches, reinterpret_cast<XPointer>(&m))) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    // Waits in slices of at most 101 ms; the extra one keeps a nearly spent deadline from
    // spinning.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100) + 1)) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLERR | POLLHUP)) return false;
  }
}

std::optional<std::string> SelectionClipboard::read() {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limits_.read;
  // Each step gets its own time but none passes the common end: with the defaults, an owner
  // sending a piece every 900 ms is cut off at 5000 ms.
  auto answer_deadline = [&] { return std::min(end, Clock::now() + limits_.answer); };
  XDeleteProperty(dpy_, window_, property_);
  XConvertSelection(dpy_, clipboard_, utf8_, property_, window_, CurrentTime);
  XEvent e;
  if (!wait_for(e, SelectionNotify, answer_deadline())) return std::nullopt;
  if (e.xselection.property == None) return std::nullopt;

  // Whole property in one read: a little more than the limit, so that a longer one shows.
  const long units = static_cast<long>(kClipboardLimit / 4 + 2);
  auto take = [&](std::string& into, Atom& type) -> std::optional<bool> {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // True deletes the property once it is read to its end. For an incremental transfer that
    // deletion is the signal for the owner to write the next piece.
    if (XGetWindowProperty(dpy_, window_, property_, 0, units, True, AnyPropertyType, &actual, &format, &items, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    type = actual;
    bool ok = after == 0;
    // An INCR property holds a size and not text, so it is only reported through type.
    if (ok && actual != None && actual != incr_) {
      if (format != 8) {
        ok = false;
      } else {
        into.append(reinterpret_cast<const char*>(data), items);
      }
    }
    if (data) XFree(data);
    if (!ok) return std::nullopt;
    return items != 0;
  };

  std::string raw;
  Atom type = None;
  auto first = take(raw, type);
  if (!first) return std::nullopt;
  if (type == incr_) {
    for (;;) {
      if (!wait_for(e, PropertyNotify, answer_deadline())) return std::nullopt;
      Atom piece_type = None;
      auto more = take(raw, piece_type);
      if (!more) return std::nullopt;
      if (piece_type == None) continue;  // the notice of a property we already took
      if (piece_type != utf8_) return std::nullopt;
      // Checked after each piece, so an endless transfer cannot grow raw beyond about twice the
      // limit.
      if (raw.size() > kClipboardLimit) {
        XDeleteProperty(dpy_, window_, property_);
        return std::nullopt;
      }
      // An empty piece of the right type marks the end.
      if (!*more) break;
    }
  } else if (type != utf8_) {
    return std::nullopt;
  }
  if (raw.size() > kClipboardLimit) return std::nullopt;
  return clean_clipboard_text(raw);
}

}  // namespace x11
}  // namespace orvel::agent
