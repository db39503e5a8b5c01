// The update scheduler: every six hours, and at once when the status watcher asks, the release
// check; a newer installer is downloaded, verified, and started once no session runs.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/update/release.hpp"

namespace orvel::core::update {

boost::asio::awaitable<void> update_loop(daemon::DaemonPtr daemon);
boost::asio::awaitable<UpdateResult<void>> check_for_update(daemon::DaemonPtr daemon, std::filesystem::path folder);
// Deletes every file in `folder` (not its subfolders), ignoring every failure.
void clean_update_dir(const std::filesystem::path& folder);

}  // namespace orvel::core::update
