// The WebDAV gateway of one shared drive: a listener on 127.0.0.1 whose connections turn the
// local WebDAV client's requests into drive calls. Small types only; the Asio code is in the .cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "orvel-core/webdav/calls.hpp"
#include "orvel-core/webdav/uploads.hpp"

namespace orvel::core::webdav {

// The most entries an honest controller lists in one folder; a larger answer is refused.
inline constexpr std::size_t kMaxListingEntries = 20'000;

struct GatewayConfig {
  std::chrono::milliseconds answer_limit{60'000};
  std::chrono::milliseconds accept_retry{100};
  // The mount's URL and token are readable by every local user here, so only these users'
  // sockets are served. Empty: root and davfs2's daemon user.
  std::vector<uid_t> peer_uids;
  // Told, from any thread, of every upload that did not reach the controller: the share path
  // and the reason. The local client saved the file long before, so nobody else would know.
  std::function<void(const std::string& path, const std::string& reason)> upload_failed;
  // What is being saved, shared with whoever may let the drive go; none: never let go.
  std::shared_ptr<UploadWatch> uploads;
};

// Root, and the user that davfs2's mount daemon runs as when there is one.
std::vector<uid_t> default_peer_uids();

// The uid of the local socket at the other end of a loopback TCP connection.
std::expected<uid_t, std::string> loopback_peer_uid(const std::string& peer_address, std::uint16_t peer_port,
                                                    const std::string& local_address, std::uint16_t local_port);

class GatewayTask;
class GatewayListener;
struct GatewayConfig;
GatewayTask serve_webdav(GatewayListener listener, std::string token, DriveCalls calls, bool writable,
                         GatewayConfig config);

class GatewayListener {
 public:
  // 127.0.0.1 on a port the system chooses; the error is the system's text.
  static std::expected<GatewayListener, std::string> bind(const boost::asio::any_io_executor& executor);
  GatewayListener(GatewayListener&&) noexcept;
  GatewayListener& operator=(GatewayListener&&) noexcept;
  ~GatewayListener();

  std::uint16_t port() const;  // 0 when it cannot be read

  struct Impl;

 private:
  explicit GatewayListener(std::unique_ptr<Impl> impl);
  friend class GatewayTask;
  friend GatewayTask serve_webdav(GatewayListener, std::string, DriveCalls, bool, GatewayConfig);
  std::unique_ptr<Impl> impl_;
};

// The accept task's handle; aborting stops accepting and closes the listener, while the
// connections already accepted go on to their own end.
class GatewayTask {
 public:
  GatewayTask() = default;
  void abort() const;
  bool valid() const { return state_ != nullptr; }

  struct State;

 private:
  friend GatewayTask serve_webdav(GatewayListener, std::string, DriveCalls, bool, GatewayConfig);
  std::shared_ptr<State> state_;
};

}  // namespace orvel::core::webdav
