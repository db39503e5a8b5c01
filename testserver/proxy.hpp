// An HTTP CONNECT proxy for tests, with switches for every way a proxy can fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvel::testserver {

struct ProxyFaults {
  std::atomic<int> status{200};          // status of the answer; non-2xx closes after it
  std::atomic<bool> http10{false};       // answer with HTTP/1.0
  std::atomic<bool> close_early{false};  // close before the blank line
  std::atomic<bool> oversize{false};     // 16,385 bytes without a blank line
  std::atomic<bool> garbage{false};      // a head without a status line
};

class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  // Listens on 127.0.0.1 (port 0: any free port) on a thread of its own.
  std::expected<std::uint16_t, std::string> start(std::uint16_t port = 0);
  void stop();
  ProxyFaults& faults() { return faults_; }
  // Request heads received so far, in order.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  ProxyFaults faults_;
};

}  // namespace orvel::testserver
