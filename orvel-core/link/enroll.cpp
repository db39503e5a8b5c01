/*
 * Enrolls a new identity over a connection used for nothing else. The code is hashed before any
 * network work, then connect_and_answer runs the exchange and calls back with the server's
 * challenge to get the signed register message. The Welcome is what the caller gets.
 */
#include "orvel-core/link/enroll.hpp"

#include "common/helpers.hpp"
#include "common/payloads.hpp"
#include "common/text.hpp"

namespace orvel::core::link {

using common::ClientMessage;
using common::ServerMessage;

Task<LinkResult<Welcome>> register_point(NetConfig config, ServerEndpoint endpoint,
                                         std::shared_ptr<const common::SigningKey> identity,
                                         Registration registration, LinkLimits limits) {
  auto code_hash = common::hash_enrollment_code(registration.code);
  if (!code_hash) co_return std::unexpected(LinkError::invalid_code());

  // Holds its own copies, as connect_and_answer calls it later, once the challenge has come.
  ChallengeAnswer answer = [identity, hash = *code_hash,
                            registration](const ServerMessage::Challenge& c) -> LinkResult<ClientMessage> {
    std::optional<std::string> organization;
    // An initialized server gets no organization name, even when the registration has one.
    if (!c.initialized) {
      // Text that is not UTF-8 cannot be sent, so it is no usable name either.
      std::string_view given;
      if (registration.organization && common::is_valid_utf8(*registration.organization))
        given = common::trim_white_space(*registration.organization);
      if (given.empty()) return std::unexpected(LinkError::organization_required());
      organization = std::string(given);
    }
    ClientMessage::Register reg;
    reg.public_key = identity->public_key();
    reg.name = registration.name;
    reg.code = registration.code;
    reg.organization = std::move(organization);
    // The signature covers the hash of the code, while reg.code carries the code as given; the
    // nonce ties it to this challenge.
    reg.signature = identity->sign(common::register_payload(c.nonce, reg.public_key, hash, reg.name));
    return ClientMessage{std::move(reg)};
  };
  auto login = co_await connect_and_answer(std::move(config), std::move(endpoint), limits,
                                           std::string(kClientVersion), std::move(answer));
  if (!login) co_return std::unexpected(login.error());
  Welcome welcome = std::move(login->welcome);
  login->socket.reset();  // no close message: the exchange is over
  co_return welcome;
}

}  // namespace orvel::core::link
