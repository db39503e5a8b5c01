/*
 * Reads the viewer's channel until a method is chosen, the viewer closes or goes away, or the time
 * runs out, and reports which came first.
 */
#include "orvel-core/peer/viewer_choice.hpp"

namespace orvel::core::peer {

Task<ViewerChoice> wait_viewer_choice(async::Receiver<ipc::ViewerToService>& viewer,
                                      std::chrono::milliseconds limit) {
  // The deadline is fixed once, so discarded messages do not extend the wait: with a 150 s limit
  // and a message at 100 s, the next receive gets about 50 s.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return ViewerChoice{ViewerChoice::TimedOut{}};
    auto m = co_await viewer.receive_within(left);
    if (!m) {
      if (m.error() == async::RecvError::Closed) co_return ViewerChoice{ViewerChoice::ViewerGone{}};
      if (m.error() == async::RecvError::TimedOut) co_return ViewerChoice{ViewerChoice::TimedOut{}};
      continue;
    }
    if (auto* choose = m->get_if<ipc::ViewerToService::Choose>()) {
      ViewerChoice::Chosen chosen{choose->method, choose->password};
      co_return ViewerChoice{std::move(chosen)};
    }
    if (m->is<ipc::ViewerToService::Close>()) co_return ViewerChoice{ViewerChoice::ViewerGone{}};
    // a session message before the choice: discarded
  }
}

}  // namespace orvel::core::peer
