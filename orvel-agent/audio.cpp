/*
 * Records what the default PulseAudio sink plays and turns it into Opus packets for the outbound
 * queue. Two threads share the work: PulseAudio's loop thread runs the callbacks, which copy sound
 * into a bounded channel as float chunks, and the audio thread takes them out, encodes them and
 * offers the packets. A failed or ended stream drops the sending end of that channel; the audio
 * thread sees it closed and opens a new recording. One encoder serves all recordings, so it is
 * restarted with the rate and channel count of each new one.
 */
#include "orvel-agent/audio.hpp"

#include <opus/opus.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvel-core/async/channel.hpp"
#include "orvel-core/media/audio.hpp"

namespace orvel::agent {

namespace {

using Clock = std::chrono::steady_clock;
using Chunk = std::vector<float>;
// At the default 10 ms fragment this holds roughly 640 ms of sound before chunks are dropped.
constexpr std::size_t kChunkQueue = 64;
constexpr std::size_t kFrameSamples = 1920;  // 20 ms of stereo at 48 kHz

}  // namespace

SoundEncoder::SoundEncoder() {
  int error = 0;
  encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  // Any failure leaves encoder_ null, which is what ok() tests; next_packet must not run in that
  // state.
  if (error != OPUS_OK && encoder_) {
    opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
  }
  // 96 kbit/s is about 240 bytes for a 20 ms frame, far below the 4000 bytes of packet_.
  if (encoder_) opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(96000));
}

SoundEncoder::~SoundEncoder() {
  if (encoder_) opus_encoder_destroy(encoder_);
}

void SoundEncoder::start(std::uint32_t rate, std::uint32_t channels) {
  channels_ = channels;
  // The ratio is input rate over output rate: 44100 Hz gives 0.91875, 48000 Hz gives 1.
  resampler_ = std::make_unique<core::media::Resampler>(static_cast<double>(rate) / 48000.0);
  stereo_.clear();
  pending_.clear();
  start_ = 0;
}

// Only stereo_ is scratch space. pending_ is not cleared, because it still holds the tail of the
// previous chunk that was too short for a frame.
void SoundEncoder::prepare(std::span<const float> chunk) {
  if (!resampler_) start(48000, 2);
  stereo_.clear();
  core::media::to_stereo(chunk, channels_, stereo_);
  resampler_->process(stereo_, pending_);
}

// The returned span points into packet_, which the next call overwrites, so the caller must use or
// copy it first. With 5000 samples pending, two frames (3840 samples) are taken and 1160 wait for
// the next chunk.
std::optional<std::span<const std::uint8_t>> SoundEncoder::next_packet() {
  while (pending_.size() - start_ >= kFrameSamples) {
    const float* frame = pending_.data() + start_;
    // Advancing before the checks below consumes the frame even when it is skipped; otherwise
    // `continue` would meet the same frame forever.
    start_ += kFrameSamples;
    if (core::media::is_silent(std::span<const float>(frame, kFrameSamples))) continue;
    // Opus counts samples per channel, so the 1920 interleaved values are passed as 960.
    const int n = opus_encode_float(encoder_, frame, 960, packet_.data(), static_cast<opus_int32>(packet_.size()));
    if (n < 0) continue;  // loses this frame only
    return std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Runs once per chunk, after the last packet, so the remaining tail is moved to the front once and
// not for each frame.
void SoundEncoder::compact() {
  if (start_ == 0) return;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
}

std::optional<SoundServer> console_sound_server() {
  // A variable that is set but empty counts as unset, here and below. For user id 1000 the last
  // resort is unix:/run/user/1000/pulse/native.
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return SoundServer{server};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return SoundServer{fmt::format("unix:{}/pulse/native", runtime)};
  return SoundServer{fmt::format("unix:/run/user/{}/pulse/native", ::getuid())};
}

namespace {

// One recording of the default sink's monitor, on PulseAudio's threaded main loop.
class Capture {
 public:
  ~Capture() { close(); }

  // The chunks arrive on the returned receiver until the stream ends.
  std::optional<core::async::Receiver<Chunk>> open(const SoundServer& server, const AudioConfig& config,
                                                   std::uint32_t& rate, std::uint32_t& channels) {
    // An early return below leaves what was already created in the members; close() or the
    // destructor releases it.
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::nullopt;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vantorelle");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Vantorelle", props);
    pa_proplist_free(props);
    if (!context_) return std::nullopt;
    pa_context_set_state_callback(context_, &Capture::on_context_state, this);
    if (pa_threaded_mainloop_start(loop_) < 0) return std::nullopt;
    started_ = true;

    // Each of the three waits gets a fresh deadline, so with the default 3 s open() can take about
    // 9 s.
    const auto deadline = [&] { return Clock::now() + config.server_wait; };
    pa_threaded_mainloop_lock(loop_);
    const int connected = pa_context_connect(context_, server.address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_unlock(loop_);
    if (connected < 0) return std::nullopt;
    // The wait also ends on failure, hence the second look at ready_.
    if (!wait([this] { return ready_ || failed_; }, deadline()) || !ready_) return std::nullopt;

    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_context_get_server_info(context_, &Capture::on_server_info, this);
    pa_threaded_mainloop_unlock(loop_);
    if (!finish(op, deadline()) || sink_.empty()) return std::nullopt;
    pa_threaded_mainloop_lock(loop_);
    op = pa_context_get_sink_info_by_name(context_, sink_.c_str(), &Capture::on_sink_info, this);
    pa_threaded_mainloop_unlock(loop_);
    if (!finish(op, deadline()) || !have_sink_) return std::nullopt;
    // on_read converts just these two sample formats.
    if (sink_format_.format != PA_SAMPLE_FLOAT32LE && sink_format_.format != PA_SAMPLE_S16LE) return std::nullopt;

    auto [tx, rx] = core::async::channel<Chunk>(kChunkQueue);
    pa_threaded_mainloop_lock(loop_);
    // The sender is in place before the stream connects, and set under the lock, because the
    // callbacks use it on the loop thread.
    chunks_ = std::move(tx);
    stream_ = pa_stream_new(context_, "Vantorelle sound", &sink_format_, &map_);
    bool ok = stream_ != nullptr;
    if (ok) {
      pa_stream_set_state_callback(stream_, &Capture::on_stream_state, this);
      pa_stream_set_read_callback(stream_, &Capture::on_read, this);
      pa_buffer_attr attr;
      std::memset(&attr, 0xFF, sizeof(attr));  // every field "as the server likes"
      // Milliseconds become microseconds, then bytes: 10 ms of stereo float at 48 kHz is 3840
      // bytes.
      attr.fragsize = static_cast<std::uint32_t>(
          pa_usec_to_bytes(static_cast<pa_usec_t>(config.fragment.count()) * 1000, &sink_format_));
      ok = pa_stream_connect_record(stream_, monitor_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) == 0;
    }
    if (!ok) chunks_.reset();
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return std::nullopt;
    rate = sink_format_.rate;
    channels = sink_format_.channels;
    return std::move(rx);
  }

  // May be called again: a null loop_ makes it return. Callbacks are removed under the lock before
  // disconnecting, so none runs with this object afterwards.
  void close() {
    if (!loop_) return;
    if (started_) {
      pa_threaded_mainloop_lock(loop_);
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      chunks_.reset();
      if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      pa_threaded_mainloop_unlock(loop_);
      // Stopping waits for the loop thread to end, so the lock must be released first or that
      // thread could never finish.
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    context_ = nullptr;
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  // Polls every 2 ms. The condition is read under the lock because callbacks change it; the caller
  // must not hold the lock, or the loop thread could make no progress during the sleep.
  template <class P>
  bool wait(P done, Clock::time_point deadline) {
    for (;;) {
      pa_threaded_mainloop_lock(loop_);
      const bool d = done();
      pa_threaded_mainloop_unlock(loop_);
      if (d) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Takes over the reference to `op` and releases it on both outcomes. After a timeout the
  // operation is cancelled, so its callback does not arrive later.
  bool finish(pa_operation* op, Clock::time_point deadline) {
    if (!op) return false;
    const bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || failed_; }, deadline);
    pa_threaded_mainloop_lock(loop_);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return done && !failed_;
  }

  static void on_context_state(pa_context* c, void* self) {
    auto* me = static_cast<Capture*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: me->ready_ = true; break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        me->failed_ = true;
        me->chunks_.reset();
        break;
      default: break;
    }
  }
  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    if (info && info->default_sink_name) static_cast<Capture*>(self)->sink_ = info->default_sink_name;
  }
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* me = static_cast<Capture*>(self);
    // A list query ends with an extra call that has eol set and no info; it must not touch what
    // the earlier call stored.
    if (eol != 0 || !info) return;
    me->sink_format_ = info->sample_spec;
    me->map_ = info->channel_map;
    me->monitor_ = info->monitor_source_name ? info->monitor_source_name : "";
    me->have_sink_ = !me->monitor_.empty();
  }
  // A failed or ended stream closes the chunk queue: the audio thread opens a new one.
  static void on_stream_state(pa_stream* s, void* self) {
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) static_cast<Capture*>(self)->chunks_.reset();
  }
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<Capture*>(self);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means nothing is left to read, and then there is nothing to drop either.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // Null data with a nonzero size is a hole in the recording: it yields no chunk but must
      // still be dropped to move on.
      if (data) {
        Chunk chunk;
        if (me->sink_format_.format == PA_SAMPLE_FLOAT32LE) {
          chunk.resize(bytes / sizeof(float));
          std::memcpy(chunk.data(), data, chunk.size() * sizeof(float));
        } else {
          const auto* in = static_cast<const std::int16_t*>(data);
          chunk.resize(bytes / sizeof(std::int16_t));
          // Scales 16-bit samples to -1.0 up to just under 1.0: -32768 gives -1.0 and 16384 gives
          // 0.5.
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(in[i]) / 32768.0f;
        }
        (void)me->chunks_.try_send(std::move(chunk));  // a full queue drops the buffer
      }
      // The data pointer is valid only until this call, so the samples are copied out before it.
      pa_stream_drop(s);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  // Never reset, so a Capture object serves for one open() only.
  bool ready_ = false, failed_ = false, have_sink_ = false;
  std::string sink_, monitor_;
  pa_sample_spec sink_format_{};
  pa_channel_map map_{};
  core::async::Sender<Chunk> chunks_;
};

}  // namespace

void run_audio_capture(Outbound outbound, std::shared_ptr<std::atomic<bool>> enabled, AudioConfig config) {
  SoundEncoder sound;
  if (!sound.ok()) return;

  while (!outbound.is_closed()) {
    if (!enabled->load()) {
      std::this_thread::sleep_for(config.off_poll);
      continue;
    }
    auto server = console_sound_server();
    // Lives for one pass of the loop: when sound is switched off, its destructor ends the
    // recording.
    Capture capture;
    std::uint32_t rate = 0, channels = 0;
    auto chunks = server ? capture.open(*server, config, rate, channels) : std::nullopt;
    if (!chunks) {
      // Releases the connection before the pause instead of holding it through the sleep.
      capture.close();
      std::this_thread::sleep_for(config.back_off);
      continue;
    }
    sound.start(rate, channels);
    while (enabled->load()) {
      auto chunk = chunks->blocking_receive_within(config.chunk_wait);
      if (!chunk) {
        if (chunk.error() == core::async::RecvError::Closed) break;
        // A timeout only gives the loop a chance to read `enabled` again, by default every 250 ms
        // while no sound arrives.
        continue;
      }
      sound.feed(*chunk, [&](std::span<const std::uint8_t> packet) {
        // Copies the packet, since the span refers to the encoder's reused buffer.
        common::session::AudioPacket audio{common::Bytes(packet.begin(), packet.end())};
        offer(outbound, AgentToService(AgentToService::Session{common::SessionMessage(std::move(audio))}));
      });
    }
  }
}

}  // namespace orvel::agent
