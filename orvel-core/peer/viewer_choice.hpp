// The controller's wait for the viewer's choice of method and password.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "common/handshake.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/ipc/envelope.hpp"
#include "orvel-core/peer/error.hpp"

namespace orvel::core::peer {

// Declared apart so that the choice is default-constructible.
namespace viewer_choice {
struct Chosen {
  common::AuthMode method = common::AuthMode::Open;
  std::optional<std::string> password;
};
struct ViewerGone {};
struct TimedOut {};
}  // namespace viewer_choice

struct ViewerChoice {
  using Chosen = viewer_choice::Chosen;
  using ViewerGone = viewer_choice::ViewerGone;
  using TimedOut = viewer_choice::TimedOut;
  std::variant<Chosen, ViewerGone, TimedOut> value;
};

inline constexpr std::chrono::seconds kViewerChoiceLimit{150};

// The viewer's method and password; its session messages meanwhile are discarded.
Task<ViewerChoice> wait_viewer_choice(async::Receiver<ipc::ViewerToService>& viewer,
                                      std::chrono::milliseconds limit = kViewerChoiceLimit);

}  // namespace orvel::core::peer
