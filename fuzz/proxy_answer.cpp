// Arbitrary bytes as an HTTP proxy's answer to the CONNECT request: the head, up to the blank
// line as the tunnel reads it, is judged by the same check. It never crashes, and a refusal is a
// proxy error whose text is valid UTF-8, since it ends up in the status shown to the user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/compact.hpp"
#include "orvel-core/net/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::core::net;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > kMaxProxyAnswer) return 0;
  auto checked = check_proxy_answer(answer.substr(0, end + 4));
  if (checked) return 0;
  const ConnectionError& e = checked.error();
  if (e.kind() != ConnectionError::Kind::Proxy || e.detail().empty()) std::abort();
  const std::string text = e.text();
  if (!orvel::common::is_valid_utf8(text) || !text.starts_with("the proxy refused the connection: ")) std::abort();
  return 0;
}
