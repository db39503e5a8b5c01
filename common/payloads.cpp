/*
 * Builds each payload by appending a label and then the raw fields, with no separators or lengths
 * between them. The fields before the last have fixed widths and text of variable length goes
 * last, so the boundaries stay unambiguous; both ends must keep the order exactly.
 */
#include "common/payloads.hpp"

namespace orvel::common {

namespace {
void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void put(Bytes& out, const Bytes32& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
}  // namespace

Bytes login_payload(const Bytes32& nonce, const Bytes32& public_key) {
  Bytes out;
  out.reserve(kLoginLabel.size() + 64);
  put(out, kLoginLabel);
  put(out, nonce);
  put(out, public_key);
  return out;
}

Bytes register_payload(const Bytes32& nonce, const Bytes32& public_key, const Bytes32& code_hash,
                       std::string_view name) {
  Bytes out;
  out.reserve(kRegisterLabel.size() + 96 + name.size());
  put(out, kRegisterLabel);
  put(out, nonce);
  put(out, public_key);
  put(out, code_hash);
  put(out, name);
  return out;
}

Bytes release_payload(const Bytes32& public_key, std::uint64_t unix_time, std::string_view path) {
  Bytes out;
  out.reserve(kReleaseLabel.size() + 40 + path.size());
  put(out, kReleaseLabel);
  put(out, public_key);
  // Most significant byte first: a time of 258 ends in 01 02 after six zero bytes.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(unix_time >> shift));
  put(out, path);
  return out;
}

}  // namespace orvel::common
