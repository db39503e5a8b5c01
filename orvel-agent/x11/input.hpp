// Input injection: the controller's pointer, wheel and keys replayed on the console display
// through XTest, with everything the thread pressed released at each of its ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/session.hpp"
#include "orvel-agent/capture.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/oneshot.hpp"

namespace orvel::agent {

namespace input_command {
// One of MouseMove, MouseButton, MouseWheel, Key, MouseMoveOn, MouseButtonOn.
struct Event { common::SessionMessage message; };
struct ReleaseAll {};
struct Shutdown { core::async::OneshotSender<std::monostate> ack; };
}  // namespace input_command

using InputCommand = std::variant<input_command::Event, input_command::ReleaseAll, input_command::Shutdown>;
using InputSender = core::async::Sender<InputCommand>;
using InputReceiver = core::async::Receiver<InputCommand>;
inline std::pair<InputSender, InputReceiver> input_channel() { return core::async::channel<InputCommand>(kUnbounded); }

// The thread body: returns after Shutdown or once every sender has gone.
void run_input(InputReceiver commands, std::shared_ptr<DisplayMap> displays);

// There is one input desktop on X: nothing to switch to.
bool attach_input_desktop();

namespace x11 {

struct Pixel {
  std::int32_t x = 0, y = 0;
  bool operator==(const Pixel&) const = default;
};
// A 0..65535 position across the display `rect`, as a pixel of the root window (clamped to it).
Pixel pointer_pixel(const ScreenRect& rect, std::uint16_t x, std::uint16_t y, std::int32_t root_width,
                    std::int32_t root_height);

// X's number for a controller's button: left 1, right 3, middle 2, the side buttons 8 and 9.
unsigned x_button(common::Button button);

// Wheel deltas in notches of 120, as X button clicks: vertical first (4 away from the user,
// 5 towards), then horizontal (6 left, 7 right); what is left below a notch waits for the next.
class WheelNotches {
 public:
  std::vector<unsigned> clicks(std::int16_t delta_x, std::int16_t delta_y);

 private:
  std::int32_t x_ = 0, y_ = 0;
};

// A key of a PC keyboard: its set-1 scan code (with the E0 prefix as `extended`) and the XKB
// name of the key at its place.
struct PcKey {
  std::uint16_t scancode;
  bool extended;
  std::string_view name;
};
std::span<const PcKey> pc_keys();

// The XKB key name of a PC scan code, none where the table has no entry.
std::optional<std::string_view> xkb_key_name(std::uint16_t scancode, bool extended);

}  // namespace x11
}  // namespace orvel::agent
