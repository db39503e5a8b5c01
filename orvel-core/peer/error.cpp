/*
 * Turns a PeerError into text, taken from the nested error where there is one.
 */
#include "orvel-core/peer/error.hpp"

namespace orvel::core::peer {

std::string PeerError::text() const {
  // No catch-all overload: a new alternative in Value fails to compile until worded here.
  struct Visitor {
    std::string operator()(const Net& n) const { return n.error.text(); }
    std::string operator()(const Handshake& h) const { return h.error.text(); }
    std::string operator()(const Timeout&) const { return "the other side took too long"; }
    std::string operator()(const Decrypt&) const { return "the session data could not be decrypted"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace orvel::core::peer
