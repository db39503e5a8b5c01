// Arbitrary text into the server-message reader: it never crashes, and anything it accepts
// writes back to text that reads as the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvel::common::ServerMessage;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = ServerMessage::from_json(text);
  if (!message) {
    (void)message.error().text();
    return 0;
  }
  auto written = message->try_to_json();
  if (!written) std::abort();
  auto again = ServerMessage::from_json(*written);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
