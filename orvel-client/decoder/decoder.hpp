// Video decoding for one remote monitor: access units in, BGRA pictures to the host.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvel-client/lib/callbacks.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/ipc/envelope.hpp"

namespace orvel::client {

inline constexpr std::size_t kVideoQueue = 2;
// The largest picture of the codecs' levels (8192 x 4352); larger ones are refused.
inline constexpr std::int64_t kMaxPixels = 8192LL * 4352;

struct VideoPacket {
  common::Bytes data;  // one Annex B access unit
  std::uint32_t monitor = 0;
  std::uint32_t width = 0, height = 0;  // as the agent encoded it
  std::uint8_t codec = 0;              // 0 H.264, 1 HEVC
  bool keyframe = false;
};

using VideoSender = core::async::Sender<VideoPacket>;
using VideoReceiver = core::async::Receiver<VideoPacket>;
using WriterSender = core::async::Sender<core::ipc::ViewerToService>;

struct DecoderConfig {
  int threads = 0;  // slice threads; 0 lets the decoder choose
};

class VideoDecoder {
 public:
  struct Impl;
  // 0 H.264, 1 HEVC.
  static std::expected<std::unique_ptr<VideoDecoder>, std::string> create(std::uint8_t codec,
                                                                           const DecoderConfig& config = {});
  ~VideoDecoder();

  // Whether a new picture was converted into bgra(); an error text when decoding failed.
  std::expected<bool, std::string> decode(std::span<const std::uint8_t> data, std::uint32_t packet_width,
                                          std::uint32_t packet_height);

  const std::vector<std::uint8_t>& bgra() const;
  std::uint32_t out_width() const;
  std::uint32_t out_height() const;
  std::uint8_t codec() const;

 private:
  explicit VideoDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The body of a monitor's video thread; returns when its queue closes or no decoder can be made.
void run_video_decoder(VideoReceiver packets, Callbacks callbacks, WriterSender writer,
                       DecoderConfig config = {});

// Probed once per process, on a thread of its own.
bool hevc_decoder_available();
bool hevc_probe_done();
// The codec preference for the remote encoder: [1, 0] with an HEVC decoder, else [0].
std::vector<std::uint8_t> supported_codecs();

}  // namespace orvel::client
