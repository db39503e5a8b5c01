// The enrollment exchange: a one-shot control connection on which a new identity proves an
// enrollment code and is welcomed into the organization. Nothing of the online loop follows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvel-core/link/link.hpp"

namespace orvel::core::link {

struct Registration {
  std::string name;                         // the Point's display name, signed as UTF-8
  std::string code;                         // as the user or installer gave it
  std::optional<std::string> organization;  // sent only to a server without an organization
};

// hello, challenge, "register" signed by `identity`, welcome. A code that does not normalize is
// InvalidCode before any connection; an uninitialized server without a usable organization
// name is OrganizationRequired after the challenge. The connection is dropped on return.
Task<LinkResult<Welcome>> register_point(NetConfig config, ServerEndpoint endpoint,
                                         std::shared_ptr<const common::SigningKey> identity,
                                         Registration registration, LinkLimits limits = {});

}  // namespace orvel::core::link
