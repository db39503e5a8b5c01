// Shared by the envelope targets: arbitrary bytes as one frame body of envelope type M.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orvel-core/ipc/frame.hpp"

namespace orvel::fuzz {

// Whatever decodes must frame with its true length, read back as the same message using every
// byte of the body, and frame again to the same bytes (the encoding is canonical).
template <class M>
int envelope_round_trip(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::core::ipc;
  common::Reader reader(common::ByteView(data, size));
  auto message = read_envelope<M>(reader);
  if (!message) {
    (void)decode_failure(message.error()).text();
    return 0;
  }
  auto frame = encode_frame(*message);
  if (!frame || frame->size() < 4) std::abort();
  const std::size_t length = static_cast<std::size_t>((*frame)[0]) | static_cast<std::size_t>((*frame)[1]) << 8 |
                             static_cast<std::size_t>((*frame)[2]) << 16 | static_cast<std::size_t>((*frame)[3]) << 24;
  if (length != frame->size() - 4) std::abort();
  common::Reader again_reader(common::ByteView(*frame).subspan(4));
  auto again = read_envelope<M>(again_reader);
  if (!again || !(*again == *message) || again_reader.remaining() != 0) std::abort();
  auto reframed = encode_frame(*again);
  if (!reframed || *reframed != *frame) std::abort();
  return 0;
}

}  // namespace orvel::fuzz
