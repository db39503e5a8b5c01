// The release endpoints "/orvel/v1/release/info" and "/orvel/v1/release/file" of the test
// server: the published installer, the request signature checked against the organization's
// Points, and switches that make the answers misbehave.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testserver/server.hpp"

namespace orvel::testserver {

inline constexpr std::string_view kReleaseInfoPath = "/orvel/v1/release/info";
inline constexpr std::string_view kReleaseFilePath = "/orvel/v1/release/file";

// How one endpoint's answer goes wrong. All take effect with the next request.
struct AnswerFaults {
  std::atomic<bool> chunked{false};         // Transfer-Encoding: chunked (with a Content-Length too)
  std::atomic<bool> oversized_head{false};  // a head that goes on past 32 KiB
  std::atomic<bool> stall_head{false};      // read the request, then say nothing
  std::atomic<bool> stall_body{false};      // the head and half the body, then nothing
  std::atomic<bool> early_close{false};     // the head and half the body, then close
};

struct ReleaseFaults {
  std::atomic<bool> no_release{false};    // 404 on info, whatever is published
  std::atomic<bool> wrong_length{false};  // the file's Content-Length one byte short
  std::atomic<bool> changed_byte{false};  // the file's last byte altered on the way
  AnswerFaults info;
  AnswerFaults file;
};

// One request as the endpoint saw it.
struct ReleaseRequest {
  std::string path;
  std::string host;        // the Host header
  std::string key;         // x-orvel-key as sent
  std::uint64_t time = 0;  // x-orvel-time
  bool signature_ok = false;
};

class ReleaseEndpoints {
 public:
  // Adds both routes to `server` (before it starts).
  explicit ReleaseEndpoints(TestServer& server);

  // Publishes `installer` as `version`; info then names its size and SHA-256.
  void publish(std::string version, std::string installer);
  // Publishes this info text as it is, with `installer` as the file.
  void publish_raw(std::string info_json, std::string installer);
  void withdraw();

  ReleaseFaults& faults() { return faults_; }
  std::vector<ReleaseRequest> requests() const;
  std::size_t count(std::string_view path) const;
  void clear_requests();

 private:
  Task<void> serve(HttpExchange& exchange, bool file);

  Organization& organization_;
  ReleaseFaults faults_;
  mutable std::mutex mutex_;
  std::optional<std::string> info_;
  std::string installer_;
  std::vector<ReleaseRequest> requests_;
};

}  // namespace orvel::testserver
