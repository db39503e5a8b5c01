/*
 * Builds the default capture configuration from the X11 backend and the libavcodec encoder
 * factory.
 */
#include "orvel-agent/capture.hpp"
#include "orvel-agent/x11/capture.hpp"

namespace orvel::agent {

CaptureConfig default_capture_config() {
  CaptureConfig config;
  config.backend = x11::capture_backend();
  config.encoders = create_video_encoder;
  return config;
}

}  // namespace orvel::agent
