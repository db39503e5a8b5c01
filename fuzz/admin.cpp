// Arbitrary text into the administration readers (request, result, error code): they never
// crash, and anything accepted writes back to text that reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/admin.hpp"

namespace {

template <class T, class Read>
void round_trip(const orvel::common::json::Value& v, Read read) {
  auto value = read(v);
  if (!value) return;
  orvel::common::json::Writer w;
  write(w, *value);
  auto text = w.finish();
  if (!text) std::abort();
  auto parsed = orvel::common::json::parse(*text);
  if (!parsed) std::abort();
  auto again = read(*parsed);
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::common;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  round_trip<AdminOp>(*v, AdminOp::deserialize);
  round_trip<AdminResult>(*v, AdminResult::deserialize);
  round_trip<SessionOutcome>(*v, SessionOutcome::deserialize);
  round_trip<ErrorCode>(*v, read_error_code);
  return 0;
}
