// Arbitrary bytes as a UDP datagram at either end of the address probe: the Point's reply reader
// and the server's request reader never crash, and what they accept writes back to a datagram
// that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/probe.hpp"

using namespace orvel::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView datagram(data, size);
  if (auto reply = ProbeReply::decode(datagram)) {
    auto again = ProbeReply::decode(reply->encode());
    if (!again || !(*again == *reply)) std::abort();
  }
  if (auto request = ProbeRequest::decode(datagram)) {
    Bytes bytes = request->encode();
    // Every request is one fixed size, whatever its varints take.
    if (bytes.size() != kProbeRequestSize) std::abort();
    auto again = ProbeRequest::decode(bytes);
    if (!again || !(*again == *request)) std::abort();
  }
  return 0;
}
