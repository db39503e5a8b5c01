// Arbitrary bytes as a handshake message: whatever decodes must survive encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/handshake.hpp"

using namespace orvel::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = HandshakeMessage::decode(ByteView(data, size));
  if (!decoded) return 0;
  Bytes again = decoded->encode();
  auto redecoded = HandshakeMessage::decode(again);
  if (!redecoded || !(*redecoded == *decoded)) std::abort();
  if (redecoded->encode() != again) std::abort();
  return 0;
}
