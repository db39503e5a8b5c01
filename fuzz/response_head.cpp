/*
 * Parses arbitrary text as a response head and traps when an accepted head has an out-of-range
 * status or more than 32 headers.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/response_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto head = orvel::common::parse_response_head(text);
  if (head) {
    (void)head->header("content-length");
    if (head->status < 0 || head->status > 999 || head->headers.size() > 32) __builtin_trap();
  }
  return 0;
}
