#include "orvel-client/lib/runtime.hpp"

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "orvel-core/log.hpp"

namespace orvel::client {

namespace asio = boost::asio;

namespace {

// The library reports through its host's callbacks alone; whatever the shared modules would
// log goes nowhere.
class Silence final : public core::log::Sink {
 public:
  void write(core::log::Level, std::string_view, std::string_view) override {}
};

struct Runtime {
  asio::io_context io{static_cast<int>(kRuntimeThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  Runtime() {
    core::log::set_sink(std::make_shared<Silence>());
    for (std::size_t i = 0; i < kRuntimeThreads; ++i) {
      // A thread that cannot start is fatal: std::thread throws out of this initialisation.
      std::thread([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // A task that threw has ended; the runtime goes on.
          }
        }
      }).detach();
    }
  }
};

Runtime& runtime() {
  // Never destroyed: its threads run until the process ends.
  static Runtime* instance = new Runtime();
  return *instance;
}

}  // namespace

asio::any_io_executor client_runtime() { return runtime().io.get_executor(); }

asio::any_io_executor session_executor() { return asio::make_strand(runtime().io); }

}  // namespace orvel::client
