// Arbitrary bytes as the body of a ServiceToAgent frame, which the agent reads from the service.
#include <cstddef>
#include <cstdint>

#include "fuzz/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return orvel::fuzz::envelope_round_trip<orvel::core::ipc::ServiceToAgent>(data, size);
}
