// Arbitrary bytes as a session message: whatever decodes must survive encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/session.hpp"

using namespace orvel::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_session_message(ByteView(data, size));
  if (!decoded) return 0;
  Bytes again = encode(*decoded);
  if (again.size() != encoded_size(*decoded)) std::abort();
  auto redecoded = decode_session_message(again);
  if (!redecoded || !(*redecoded == *decoded)) std::abort();
  // The re-encoding is canonical: encoding the second value gives the same bytes.
  if (encode(*redecoded) != again) std::abort();
  return 0;
}
