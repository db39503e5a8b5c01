// Arbitrary bytes as the body of a ServiceToViewer frame, which the client library reads from the service.
#include <cstddef>
#include <cstdint>

#include "fuzz/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return orvel::fuzz::envelope_round_trip<orvel::core::ipc::ServiceToViewer>(data, size);
}
