// A capture worker: one display duplicated, converted, encoded and sent, its bitrate following
// how long sending waited for room.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "orvel-agent/capture.hpp"
#include "orvel-core/media/video.hpp"

namespace orvel::agent {

using common::SessionMessage;
using Clock = std::chrono::steady_clock;
namespace media = core::media;

namespace {

bool same_monitors(const std::vector<common::MonitorInfo>& a, const std::vector<common::MonitorInfo>& b) {
  return a == b;  // same length; id, name, size and primary flag of every entry
}

// Commands are read only at the start of a cycle, so a Stop takes effect after the current wait,
// send or sleep. A lost capture or encoder is just an empty pointer that the next cycle fills
// again. With `fixed` set the worker stays on that display and reports neither monitors nor a
// missing display; without it, it follows selections and owns the shared current rectangle.
class Worker {
 public:
  Worker(CaptureReceiver commands, Outbound outbound, std::shared_ptr<DisplayMap> displays,
         std::shared_ptr<WorkerGate> gate, std::optional<std::uint32_t> fixed, Clock::time_point start,
         std::shared_ptr<const CaptureConfig> config)
      : commands_(std::move(commands)),
        outbound_(std::move(outbound)),
        displays_(std::move(displays)),
        gate_(std::move(gate)),
        config_(std::move(config)),
        fixed_(fixed),
        selected_(fixed ? *fixed : kNoSelection),
        start_(start) {}

  void run() {
    window_start_ = Clock::now();
    while (cycle()) {
    }
    encoder_.reset();
    duplication_.reset();
  }

 private:
  // Starting selection of a following worker: as long as no display has this id, set_up falls
  // through to the primary one.
  static constexpr std::uint32_t kNoSelection = 0xFFFFFFFF;

  // False when the worker ends.
  bool take_commands() {
    for (;;) {
      auto command = commands_.try_receive();
      // An empty queue lets the cycle go on; a closed one ends the worker just as Stop does.
      if (!command) return command.error() != core::async::RecvError::Closed;
      if (auto* select = std::get_if<capture_command::SelectDisplay>(&*command)) {
        // Selecting the display already selected keeps the running capture, so it costs no new key
        // frame.
        if (!fixed_ && select->id != selected_) {
          duplication_.reset();
          selected_ = select->id;
        }
      } else if (std::holds_alternative<capture_command::KeyFrame>(*command)) {
        force_keyframe_ = true;
      } else if (auto* s = std::get_if<capture_command::Settings>(&*command)) {
        // Keeps codecs_ non-empty, because create_encoder reads its front element.
        auto codecs = s->codecs.empty() ? std::vector<common::VideoCodec>{common::VideoCodec::H264} : s->codecs;
        // Clamped to 5..60: 3 becomes 5, 24 stays, 144 becomes 60. It is never zero, which the
        // division in cycle depends on.
        const std::uint8_t fps = s->max_fps < 6 ? 5 : (s->max_fps >= 60 ? 60 : s->max_fps);
        // Repeated identical settings leave the encoder running; a real change drops it and
        // create_encoder builds another in the same cycle.
        if (codecs != codecs_ || s->quality != quality_ || fps != max_fps_) {
          codecs_ = std::move(codecs);
          quality_ = s->quality;
          max_fps_ = fps;
          encoder_.reset();
        }
      } else if (std::holds_alternative<capture_command::Stop>(*command)) {
        return false;
      }
    }
  }

  void sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

  // False when the worker ends; `ready` tells whether capturing may go on this cycle.
  bool set_up(bool& ready) {
    ready = false;
    // The old encoder was built for the previous capture's size, which the new one need not share.
    encoder_.reset();
    auto fail = [&](const CaptureError& error) {
      duplication_.reset();
      // Equality, not >=, so a run of failures is reported once; success resets the count.
      // Returning true keeps the worker alive to retry after the pause.
      if (++failures_ == config_->failures_for_error) {
        offer(outbound_, AgentToService::Error{fmt::format("screen capture unavailable: {}", error.text)});
      }
      sleep(config_->setup_retry);
      return true;
    };
    auto found = config_->backend.enumerate();
    if (!found) return fail(found.error());
    // failures_ counts earlier set-ups only: with a threshold of 3, the notice goes out on the
    // fourth attempt in a row if it finds no display.
    if (!fixed_ && found->empty() && failures_ >= config_->failures_before_no_display && !no_display_sent_) {
      offer(outbound_, AgentToService::NoDisplay{});
      no_display_sent_ = true;
    }
    const DisplayOutput* chosen = nullptr;
    for (const auto& d : *found)
      if (d.id == selected_) chosen = &d;
    // A following worker falls back to the first primary display, then to the first listed.
    // selected_ is left alone, so the next set-up looks for the wanted display again. A fixed
    // worker fails and retries instead.
    if (!chosen && !fixed_) {
      for (const auto& d : *found)
        if (d.primary && !chosen) chosen = &d;
      if (!chosen && !found->empty()) chosen = &found->front();
    }
    if (!chosen) return fail(CaptureError{found->empty() ? "no display attached (code 0)" : "display gone (code 0)"});
    auto dup = config_->backend.duplicate(*chosen);
    if (!dup) return fail(dup.error());
    duplication_ = std::move(*dup);
    display_id_ = chosen->id;
    width_ = duplication_->width();
    height_ = duplication_->height();
    // The gate is held from the check to the end of publishing, so a worker that finds itself
    // stopped changes no rectangle and announces no monitors. It is taken before the displays
    // mutex; keep that order.
    std::lock_guard gate(gate_->mutex);
    if (gate_->stopped) return false;
    {
      std::lock_guard lock(displays_->mutex);
      const ScreenRect rect{chosen->x, chosen->y, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)};
      displays_->rects[chosen->id] = rect;
      if (!fixed_) displays_->current = rect;
    }
    if (!fixed_) {
      auto infos = to_monitor_infos(*found);
      // Capturing the same display again with an unchanged list sends nothing.
      if (!last_monitors_ || !same_monitors(*last_monitors_, infos) || last_current_ != display_id_) {
        if (!send_waiting(outbound_, SessionMessage(common::session::Monitors{infos, display_id_}))) return false;
      }
      last_monitors_ = std::move(infos);
      last_current_ = display_id_;
    }
    failures_ = 0;
    // Found again: a later loss is a new one to report.
    no_display_sent_ = false;
    // nv12_ still holds the previous capture's picture; a forced key frame must not send it under
    // the new display's id and size.
    picture_ready_ = false;
    awaiting_key_ = true;
    ready = true;
    return true;
  }

  // Uses the size set_up stored, so a capture must exist first.
  std::expected<std::unique_ptr<VideoEncoder>, std::string> make(std::uint32_t bitrate, bool hardware, bool hevc) {
    return config_->encoders(EncoderParams{width_, height_, max_fps_, bitrate, hardware, hevc});
  }

  // False when no encoder could be made this cycle.
  bool create_encoder() {
    // Only the first listed codec counts. Attempts run HEVC hardware, H.264 hardware, H.264
    // software; after one HEVC failure this worker stays with H.264.
    bool hevc = !hevc_failed_ && codecs_.front() != common::VideoCodec::H264;
    std::uint32_t max = media::max_bitrate(quality_, width_, height_, max_fps_, hevc);
    // A new encoder starts at the rate adaptation had reached: not every encoder can lower it
    // live, and one that cannot would otherwise be replaced (with a key frame) every window.
    auto target = [&] { return current_bitrate_ != 0 && current_bitrate_ < max ? current_bitrate_ : max; };
    auto made = make(target(), true, hevc);
    if (!made && hevc) {
      hevc = false;
      hevc_failed_ = true;
      // target reads max by reference, so the H.264 attempts below use this ceiling.
      max = media::max_bitrate(quality_, width_, height_, max_fps_, false);
      made = make(target(), true, false);
      if (!made) made = make(target(), false, false);
    } else if (!made) {
      made = make(target(), false, false);
    }
    if (!made) {
      offer(outbound_, AgentToService::Error{fmt::format("encoder: {}", made.error())});
      sleep(config_->encoder_retry);
      return false;
    }
    encoder_ = std::move(*made);
    max_bitrate_ = max;
    // Taken from the encoder rather than from the request, so adapt starts from the rate it
    // reports.
    current_bitrate_ = encoder_->params().bitrate;
    // Together with picture_ready_ this also sends the kept picture through the new encoder when
    // the screen is still.
    force_keyframe_ = true;
    return true;
  }

  // False when the worker ends.
  bool send_cursor(const CapturedFrame& frame) {
    std::optional<common::session::Cursor> cursor;
    if (fixed_) {
      if (frame.shape) cursor = common::session::Cursor{true, frame.shape};
    } else if (frame.visible) {
      const bool v = *frame.visible;
      if (frame.shape || !last_visible_ || *last_visible_ != v) cursor = common::session::Cursor{v, frame.shape};
      last_visible_ = v;
    } else if (frame.shape) {
      cursor = common::session::Cursor{last_visible_.value_or(true), frame.shape};
    }
    if (!cursor) return true;
    return send_waiting(outbound_, SessionMessage(std::move(*cursor)));
  }

  // False when the worker ends; `again` is set when the cycle should start over.
  bool encode_and_send() {
    const auto elapsed = Clock::now() - start_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    auto packets = encoder_->encode(nv12_, elapsed, force_keyframe_);
    // A failing H.264 hardware encoder is replaced within the cycle by a software one with the
    // same parameters, and the same picture is encoded again as a key frame, since the new stream
    // has nothing to refer to.
    if (!packets && encoder_->params().hardware && !encoder_->params().hevc) {
      auto p = encoder_->params();
      p.hardware = false;
      if (auto soft = config_->encoders(p)) {
        encoder_ = std::move(*soft);
        packets = encoder_->encode(nv12_, elapsed, true);
      }
    }
    if (!packets) {
      offer(outbound_, AgentToService::Error{fmt::format("encoder: {}", packets.error())});
      const bool was_hevc = encoder_->params().hevc;
      encoder_.reset();
      sleep(config_->encode_failure_pause);
      // The next create_encoder then goes straight to H.264.
      if (was_hevc) hevc_failed_ = true;
      // nv12_ still holds the picture that failed, so the next encoder can send it without waiting
      // for the screen to change.
      picture_ready_ = true;
      return true;
    }
    const bool hevc = encoder_->params().hevc;
    for (auto& packet : *packets) {
      // A new capture starts with a key frame: nothing before one could be decoded.
      if (awaiting_key_ && !packet.keyframe) {
        force_keyframe_ = true;
        continue;
      }
      awaiting_key_ = false;
      // The request is cleared by a key frame coming out, not by asking for one, so it survives an
      // encoder that answers late.
      if (packet.keyframe) force_keyframe_ = false;
      common::session::VideoFrame frame{display_id_,
                                        width_,
                                        height_,
                                        hevc ? common::VideoCodec::Hevc : common::VideoCodec::H264,
                                        packet.keyframe,
                                        static_cast<std::uint64_t>(ms.count()),
                                        std::move(packet.data)};
      const auto before = Clock::now();
      if (!send_waiting(outbound_, SessionMessage(std::move(frame)))) return false;
      // Only the wait for video frames counts towards adaptation, not cursor or monitor messages.
      blocked_ += Clock::now() - before;
    }
    return true;
  }

  // Runs only after a picture was encoded, so on a still screen the window stretches past
  // adapt_window; the ratio divides by its real length. 300 ms blocked in 1.5 s gives 0.2.
  void adapt() {
    const auto now = Clock::now();
    if (now - window_start_ < config_->adapt_window) return;
    const float ratio = std::chrono::duration<float>(blocked_).count() /
                        std::chrono::duration<float>(now - window_start_).count();
    if (encoder_ && current_bitrate_ != 0) {
      const std::uint32_t proposed = media::adapt_bitrate(current_bitrate_, max_bitrate_, ratio);
      const std::uint32_t diff = proposed > current_bitrate_ ? proposed - current_bitrate_ : current_bitrate_ - proposed;
      // Changes of 5% or less are skipped: at 4,000,000 the step must exceed 200,000, so 4,100,000
      // is ignored and 3,500,000 applied.
      if (diff > current_bitrate_ / 20) {
        current_bitrate_ = proposed;
        // An encoder that cannot change its rate is dropped; create_encoder starts the next one at
        // the rate just stored.
        if (!encoder_->set_bitrate(proposed)) encoder_.reset();
      }
    }
    window_start_ = now;
    blocked_ = Clock::duration::zero();
  }

  bool cycle() {
    if (!take_commands()) return false;
    if (!duplication_) {
      bool ready = false;
      if (!set_up(ready)) return false;
      if (!ready) return true;
    }
    if (!encoder_ && !create_encoder()) return true;

    const auto cycle_start = Clock::now();
    auto frame = duplication_->acquire(config_->frame_wait, nv12_);
    // A lost capture is not a failure by itself; the next cycle sets it up again and counts only
    // if that fails.
    if (!frame) {
      duplication_.reset();
      return true;
    }
    if (!send_cursor(*frame)) return false;
    // Without a new picture there is work only when a key frame is wanted and nv12_ holds a
    // picture of this capture.
    if (!frame->picture && !(force_keyframe_ && picture_ready_)) return true;
    if (!encode_and_send()) return false;
    if (!encoder_) return true;  // it failed: the next cycle makes a new one
    adapt();

    // At 30 fps the interval is 33,333 µs; a cycle that took 12,000 sleeps 21,333. The time spent
    // waiting in acquire counts as part of it.
    const auto interval = std::chrono::microseconds(1'000'000 / max_fps_);
    const auto spent = Clock::now() - cycle_start;
    if (spent < std::chrono::seconds(1) && interval > spent) std::this_thread::sleep_for(interval - spent);
    picture_ready_ = true;
    return true;
  }

  CaptureReceiver commands_;
  Outbound outbound_;
  std::shared_ptr<DisplayMap> displays_;
  std::shared_ptr<WorkerGate> gate_;
  std::shared_ptr<const CaptureConfig> config_;
  std::optional<std::uint32_t> fixed_;
  std::uint32_t selected_;
  Clock::time_point start_;

  std::vector<common::VideoCodec> codecs_{common::VideoCodec::H264};
  common::Quality quality_ = common::Quality::Balanced;
  std::uint8_t max_fps_ = 30;

  std::unique_ptr<Duplication> duplication_;
  std::uint32_t display_id_ = 0, width_ = 0, height_ = 0;
  std::unique_ptr<VideoEncoder> encoder_;
  // Kept between cycles so that a key frame can be made from the last picture.
  std::vector<std::uint8_t> nv12_;
  bool picture_ready_ = false;
  bool force_keyframe_ = false;
  bool awaiting_key_ = false;  // nothing sent yet from the current capture
  bool hevc_failed_ = false;
  // A current_bitrate_ of 0 means that no encoder has been made yet.
  std::uint32_t current_bitrate_ = 0, max_bitrate_ = 0;
  Clock::time_point window_start_;
  Clock::duration blocked_{};
  std::optional<bool> last_visible_;
  // Empty until the first announcement, which is therefore sent whatever the list holds.
  std::optional<std::vector<common::MonitorInfo>> last_monitors_;
  std::uint32_t last_current_ = 0;
  int failures_ = 0;
  bool no_display_sent_ = false;
};

}  // namespace

void run_capture_worker(CaptureReceiver commands, Outbound outbound, std::shared_ptr<DisplayMap> displays,
                        std::shared_ptr<WorkerGate> gate, std::optional<std::uint32_t> fixed,
                        Clock::time_point start, std::shared_ptr<const CaptureConfig> config) {
  Worker(std::move(commands), std::move(outbound), std::move(displays), std::move(gate), fixed, start,
         std::move(config))
      .run();
}

}  // namespace orvel::agent
