// Screen capture: the controller's and workers' commands, the displays as enumerated, the
// rectangles shared with input, and the seams to the platform's capture and encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/session.hpp"
#include "orvel-agent/encoder.hpp"
#include "orvel-agent/outbound.hpp"
#include "orvel-agent/pointer_shape.hpp"
#include "orvel-core/async/channel.hpp"

namespace orvel::agent {

namespace capture_command {
struct SelectDisplay { std::uint32_t id = 0; bool operator==(const SelectDisplay&) const = default; };
struct AllDisplays { bool operator==(const AllDisplays&) const = default; };
struct KeyFrame { bool operator==(const KeyFrame&) const = default; };
using Settings = common::session::Settings;
struct Stop { bool operator==(const Stop&) const = default; };
}  // namespace capture_command

using CaptureCommand = std::variant<capture_command::SelectDisplay, capture_command::AllDisplays,
                                    capture_command::KeyFrame, capture_command::Settings,
                                    capture_command::Stop>;

// Command channels never make the sender wait.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 4;
using CaptureSender = core::async::Sender<CaptureCommand>;
using CaptureReceiver = core::async::Receiver<CaptureCommand>;
inline std::pair<CaptureSender, CaptureReceiver> capture_channel() {
  return core::async::channel<CaptureCommand>(kUnbounded);
}

struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Written by the capture threads, read by input: the captured displays' desktop rectangles.
struct DisplayMap {
  std::mutex mutex;
  std::map<std::uint32_t, ScreenRect> rects;
  ScreenRect current;
};

// One attached display as enumerated.
struct DisplayOutput {
  std::string name;  // "Display {id + 1} ({device name})"
  std::uint32_t id = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  std::string device;  // the platform's name of the display, what a duplication binds to
};

// A failure with the failing call's description; code 0 where the system gave none.
struct CaptureError {
  std::string text;
  bool operator==(const CaptureError&) const = default;
};

std::vector<common::MonitorInfo> to_monitor_infos(const std::vector<DisplayOutput>& displays);

// What one wait for a picture brought.
struct CapturedFrame {
  bool picture = false;            // the NV12 buffer holds a new picture
  std::optional<bool> visible;     // the pointer's visibility, when this frame carries one
  std::optional<common::CursorShape> shape;
};

// One display duplicated; an error from acquire means the duplication is lost.
class Duplication {
 public:
  virtual ~Duplication() = default;
  // The captured size: the display's, each rounded down to an even number.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Waits up to `wait` for a change and converts a new picture into `nv12`.
  virtual std::expected<CapturedFrame, CaptureError> acquire(std::chrono::milliseconds wait,
                                                             std::vector<std::uint8_t>& nv12) = 0;
};

struct CaptureBackend {
  std::function<std::expected<std::vector<DisplayOutput>, CaptureError>()> enumerate;
  std::function<std::expected<std::unique_ptr<Duplication>, CaptureError>(const DisplayOutput&)> duplicate;
};

// Limits and delays; tests shorten them.
struct CaptureConfig {
  std::chrono::milliseconds check_interval{5000};   // the controller's look for changed displays
  std::chrono::milliseconds frame_wait{100};
  std::chrono::milliseconds setup_retry{250};
  std::chrono::milliseconds encoder_retry{500};
  std::chrono::milliseconds encode_failure_pause{250};
  std::chrono::milliseconds adapt_window{2000};
  int failures_for_error = 40;
  int failures_before_no_display = 3;
  CaptureBackend backend;
  EncoderFactory encoders;
};

// The platform's capture and encoder with the default limits.
CaptureConfig default_capture_config();

// Shared by the controller and one worker: once the controller has stopped the worker, it no
// longer reports a display list or moves the input's display, so nothing it was still doing can
// come after what its successor says.
struct WorkerGate {
  std::mutex mutex;
  bool stopped = false;
};

// Thread entries.
void run_capture_controller(CaptureReceiver commands, Outbound outbound,
                            std::shared_ptr<DisplayMap> displays, std::shared_ptr<const CaptureConfig> config);
void run_capture_worker(CaptureReceiver commands, Outbound outbound, std::shared_ptr<DisplayMap> displays,
                        std::shared_ptr<WorkerGate> gate, std::optional<std::uint32_t> fixed,
                        std::chrono::steady_clock::time_point start, std::shared_ptr<const CaptureConfig> config);

// Ends the process at once: a thread that cannot be created.
[[noreturn]] void fatal(const char* message);

}  // namespace orvel::agent
