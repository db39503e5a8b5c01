// The video encoder a capture worker owns: NV12 pictures in, Annex B access units out, every
// key frame carrying its parameter sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvel::agent {

struct EncodedPacket {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

struct EncoderParams {
  std::uint32_t width = 0, height = 0, fps = 30, bitrate = 0;
  bool hardware = false, hevc = false;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual std::expected<std::vector<EncodedPacket>, std::string> encode(
      std::span<const std::uint8_t> nv12, std::chrono::nanoseconds timestamp, bool force_keyframe) = 0;
  // True when the new rate took effect on the running stream.
  virtual bool set_bitrate(std::uint32_t bitrate) = 0;
  virtual const EncoderParams& params() const = 0;
};

using EncoderFactory =
    std::function<std::expected<std::unique_ptr<VideoEncoder>, std::string>(const EncoderParams&)>;

// How hard the software encoders work on each picture. The agent runs default_tuning; the
// quality benchmark weighs the others against it.
struct EncoderTuning {
  // H.264: how threads share the work. Slices: each picture is cut among them; Frames: pictures
  // are pipelined, one held back per thread; Default: libavcodec's choice, left alone.
  enum class Threading { Default, Slices, Frames };
  std::string preset;
  int threads = 0;  // 0: the library's choice from the cores
  Threading threading = Threading::Slices;
};
EncoderTuning default_tuning(bool hevc);  // the same for both codecs today

// libx264 for H.264, libx265 for HEVC; `hardware` picks the same ones here.
std::expected<std::unique_ptr<VideoEncoder>, std::string> create_video_encoder(const EncoderParams& params);
std::expected<std::unique_ptr<VideoEncoder>, std::string> create_tuned_video_encoder(const EncoderParams& params,
                                                                                     const EncoderTuning& tuning);

}  // namespace orvel::agent
