/*
 * Plays sound on PulseAudio's default sink from a short shared queue. open_audio_output connects,
 * learns the sink's format, builds an AudioOutput for that rate and channel count, and starts the
 * stream on its queue. From then on push converts and appends on the caller's thread while
 * on_write drains the queue on the PulseAudio loop's thread, with the queue's mutex between them.
 * When sound arrives too fast the oldest samples are dropped, and when it arrives too slowly
 * silence is played.
 */
#include "orvel-client/audio/output.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace orvel::client::viewer {

namespace {

// The sink's buffer: libpulse's default of about 2 s would make the short queue pointless.
constexpr pa_usec_t kBufferUsec = 30'000;

}  // namespace

void append_samples(SampleQueue& queue, std::span<const float> samples, std::size_t channels,
                    std::size_t max_queued) {
  std::lock_guard lock(queue.mutex);
  queue.samples.insert(queue.samples.end(), samples.begin(), samples.end());
  if (queue.samples.size() <= max_queued || channels == 0) return;
  const std::size_t excess = queue.samples.size() - max_queued;
  // Only whole frames are dropped, or left and right would swap. With 2 channels, a limit of 10
  // and 13 samples queued, the excess is 3 and 2 are dropped, so the queue may stay up to channels
  // - 1 samples over the limit.
  const std::size_t drop = excess - excess % channels;
  queue.samples.erase(queue.samples.begin(), queue.samples.begin() + static_cast<std::ptrdiff_t>(drop));
}

namespace {

// Takes what the queue has and fills the rest with silence: with 300 samples queued and 480
// wanted, 300 are converted and 180 set to zero.
template <class T, class F>
void fill(SampleQueue& queue, std::span<T> out, F convert) {
  std::lock_guard lock(queue.mutex);
  const std::size_t n = std::min(out.size(), queue.samples.size());
  std::transform(queue.samples.begin(), queue.samples.begin() + static_cast<std::ptrdiff_t>(n), out.begin(), convert);
  queue.samples.erase(queue.samples.begin(), queue.samples.begin() + static_cast<std::ptrdiff_t>(n));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), T{0});
}

}  // namespace

void fill_output_f32(SampleQueue& queue, std::span<float> out) {
  fill(queue, out, [](float v) { return v; });
}

void fill_output_i16(SampleQueue& queue, std::span<std::int16_t> out) {
  fill(queue, out, to_i16);
}

// Out-of-range input is held at the ends instead of wrapping: 1.5 gives 32767 and -1.5 gives
// -32767. The cast truncates, so 0.5 gives 16383.
std::int16_t to_i16(float v) {
  if (std::isnan(v)) return 0;  // converting NaN to an integer is undefined
  const float scaled = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// One playback stream on PulseAudio's threaded main loop. Every wait on the loop ends at the
// open's deadline, so a server that never answers cannot hold the audio thread.
class PulseOutput {
 public:
  ~PulseOutput() { close(); }

  // Connects and learns the default sink; false when it cannot be played to.
  bool connect(pa_usec_t limit) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Vantorelle");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Vantorelle", props);
    pa_proplist_free(props);
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseOutput::on_context_state, this);
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    // Tells close() that the loop's thread is running and has to be locked out and stopped.
    started_ = true;

    Lock lock(loop_);
    // This one timer covers every wait in connect() and start(), so limit bounds the whole opening
    // and not each step.
    timer_ = pa_context_rttime_new(context_, pa_rtclock_now() + limit, &PulseOutput::on_timer, this);
    if (!timer_) return false;
    // No server of our own is spawned: the host's session has one or plays nothing.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // A failed state ends the wait too, so a refused connection returns at once and not at the
    // deadline.
    if (!wait([this] { return context_state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(context_state()); }) ||
        context_state() != PA_CONTEXT_READY)
      return false;
    if (!finish(pa_context_get_server_info(context_, &PulseOutput::on_server_info, this)) || sink_.empty())
      return false;
    if (!finish(pa_context_get_sink_info_by_name(context_, sink_.c_str(), &PulseOutput::on_sink_info, this)) ||
        !have_sink_)
      return false;
    // on_write can produce only these two sample formats; a sink with another one is refused here.
    return (format_.format == PA_SAMPLE_FLOAT32LE || format_.format == PA_SAMPLE_S16LE) &&
           pa_sample_spec_valid(&format_) && pa_channel_map_compatible(&map_, &format_);
  }

  const pa_sample_spec& format() const { return format_; }

  // Starts the stream; it takes its samples from `queue` from now on.
  bool start(std::shared_ptr<SampleQueue> queue) {
    Lock lock(loop_);
    // Set before the stream is connected, because on_write can be called from then on and reads
    // it.
    queue_ = std::move(queue);
    stream_ = pa_stream_new(context_, "Remote sound", &format_, &map_);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseOutput::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::on_write, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof(attr));  // every other field as the server likes
    // For 48 kHz stereo float, at 8 bytes a frame, 30 ms is 11520 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &format_));
    if (pa_stream_connect_playback(stream_, sink_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
      return false;
    if (!wait([this] { return stream_state() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(stream_state()); }))
      return false;
    const bool ready = stream_state() == PA_STREAM_READY;
    // The deadline is for opening only. On the failure paths above, close() removes the timer.
    end_timer();
    return ready;
  }

 private:
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Also cleans up after a connect() or start() that stopped halfway, so each handle is tested
  // first.
  void close() {
    if (!loop_) return;
    if (started_) {
      {
        Lock lock(loop_);
        end_timer();
        if (stream_) {
          // The callbacks hold a plain pointer to this object, and disconnecting changes the
          // state, so they are removed first.
          pa_stream_set_write_callback(stream_, nullptr, nullptr);
          pa_stream_set_state_callback(stream_, nullptr, nullptr);
          pa_stream_disconnect(stream_);
          pa_stream_unref(stream_);
          stream_ = nullptr;
        }
        if (context_) {
          pa_context_set_state_callback(context_, nullptr, nullptr);
          pa_context_disconnect(context_);
        }
      }
      // Waits for the loop's thread to end, so the lock must be free by now or that thread could
      // not finish. Afterwards nothing else uses the context and it is released without a lock.
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    context_ = nullptr;
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  // With the loop locked: until `done` or the deadline.
  template <class P>
  bool wait(P done) {
    // pa_threaded_mainloop_wait gives up the lock while it sleeps, which lets the callbacks run. A
    // signal may be about something else, so the condition is tested again, and before the
    // deadline, so an answer that came just in time still counts.
    while (!done()) {
      if (timed_out_) return false;
      pa_threaded_mainloop_wait(loop_);
    }
    return true;
  }
  // Takes over the operation's reference. True means only that it ended, not that it succeeded,
  // which is why connect() also checks sink_ and have_sink_. One that ran out of time is cancelled
  // so that its callback does not come later.
  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }
  void end_timer() {
    if (!timer_) return;
    pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    timer_ = nullptr;
  }
  pa_context_state_t context_state() const { return pa_context_get_state(context_); }
  pa_stream_state_t stream_state() const { return pa_stream_get_state(stream_); }

  static void on_timer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* me = static_cast<PulseOutput*>(self);
    // Never reset: once the deadline has passed, a later wait whose condition is not yet met fails
    // at once.
    me->timed_out_ = true;
    pa_threaded_mainloop_signal(me->loop_, 0);
  }
  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
  }
  static void on_stream_state(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
  }
  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    auto* me = static_cast<PulseOutput*>(self);
    if (info && info->default_sink_name) me->sink_ = info->default_sink_name;
    pa_threaded_mainloop_signal(me->loop_, 0);
  }
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* me = static_cast<PulseOutput*>(self);
    // The callback comes once with the sink and once more to mark the end, or with an error and no
    // info; only the first kind sets have_sink_.
    if (eol == 0 && info) {
      me->format_ = info->sample_spec;
      me->map_ = info->channel_map;
      me->have_sink_ = true;
    }
    pa_threaded_mainloop_signal(me->loop_, 0);
  }
  // On the loop's thread, for every stretch of buffer the sink asks for; never allocates.
  static void on_write(pa_stream* s, std::size_t nbytes, void* self) {
    auto* me = static_cast<PulseOutput*>(self);
    const std::size_t frame = pa_frame_size(&me->format_);
    while (nbytes >= frame) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
      // The library may offer more or less room than asked for. The size is cut to the request and
      // to whole frames, and the loop goes round for what remains.
      n = std::min(n, nbytes);
      n -= n % frame;
      if (n == 0) {
        // A write that was begun has to be either submitted or cancelled.
        pa_stream_cancel_write(s);
        return;
      }
      if (me->format_.format == PA_SAMPLE_FLOAT32LE) {
        fill_output_f32(*me->queue_, std::span(static_cast<float*>(data), n / sizeof(float)));
      } else {
        fill_output_i16(*me->queue_, std::span(static_cast<std::int16_t*>(data), n / sizeof(std::int16_t)));
      }
      // No free callback is given, as the memory came from pa_stream_begin_write and belongs to
      // the library.
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= n;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool started_ = false, timed_out_ = false, have_sink_ = false;
  std::string sink_;
  pa_sample_spec format_{};
  pa_channel_map map_{};
  // Shared with the AudioOutput, so the loop's thread has a queue for as long as the stream lives.
  std::shared_ptr<SampleQueue> queue_;
};

// The queue holds at most about 300 ms: 48000 * 2 * 3 / 10 = 28800 samples for 48 kHz stereo. The
// resampler gets input rate over output rate, so push expects 48 kHz sound; a 44100 Hz sink gives
// about 1.088. The rate is never 0 here, because connect() refuses an invalid format.
AudioOutput::AudioOutput(std::uint32_t rate, std::uint16_t channels)
    : rate_(rate),
      channels_(channels),
      max_queued_(static_cast<std::size_t>(rate) * channels * 3 / 10),
      resampler_(48000.0 / static_cast<double>(rate)) {}

AudioOutput::~AudioOutput() = default;

// The two work buffers are members so that their memory is reused from call to call. Only the
// queue is locked, so calls must not overlap.
void AudioOutput::push(std::span<const float> stereo) {
  resampled_.clear();
  resampler_.process(stereo, resampled_);
  converted_.clear();
  core::media::convert_channels(resampled_, channels_, converted_);
  append_samples(*queue_, converted_, channels_, max_queued_);
}

// The order is forced: the output needs the format that connect() learns, and start() needs the
// output's queue. On failure the result is null and PulseOutput's destructor closes whatever was
// opened.
std::unique_ptr<AudioOutput> open_audio_output(std::chrono::milliseconds server_wait) {
  auto stream = std::make_unique<PulseOutput>();
  if (!stream->connect(static_cast<pa_usec_t>(server_wait.count()) * PA_USEC_PER_MSEC)) return nullptr;
  const pa_sample_spec& format = stream->format();
  auto output = std::make_unique<AudioOutput>(format.rate, static_cast<std::uint16_t>(format.channels));
  if (!stream->start(output->queue_)) return nullptr;
  output->stream_ = std::move(stream);
  return output;
}

}  // namespace orvel::client::viewer
