// The shared drive shown to the console user: the gateway's URL mounted with davfs2 under
// /run/vantorelle/drives/<uid>/<letter>, with a link named after the drive's label beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel-core/daemon/platform.hpp"

namespace orvel::service {

inline constexpr std::string_view kNobodyForDrive =
    "Nobody is signed in on the remote computer, so a drive cannot be shown there.";
inline constexpr std::string_view kNoDavClient =
    "The remote computer could not connect the drive. Its davfs2 WebDAV client may be missing or disabled.";
inline constexpr std::string_view kDriveDaemonEnded =
    "The drive on the remote computer stopped working, so it was disconnected. Share the folders again to show it.";

struct DriveMountConfig {
  std::filesystem::path drives_root = "/run/vantorelle/drives";
  std::filesystem::path x11_socket_dir = "/tmp/.X11-unix";
  std::filesystem::path fuse_device = "/dev/fuse";
  // Searched in this order; the first that exists is used.
  std::vector<std::filesystem::path> mount_programs{"/usr/sbin/mount.davfs", "/sbin/mount.davfs"};
  std::vector<std::filesystem::path> umount_programs{"/usr/bin/umount", "/bin/umount"};
  std::filesystem::path mounts_table = "/proc/mounts";
  std::filesystem::path mountinfo_table = "/proc/self/mountinfo";
  // davfs2's own PID files, one per mount point.
  std::filesystem::path davfs_pid_dir = "/var/run/mount.davfs";
  // Each mount's davfs2 cache: a folder of its own under this root-owned one, removed after the
  // unmount, so that none of the controller's files stays on this computer. Below it every
  // service has a folder of its own (`owner`) that also records what its mounts are.
  std::filesystem::path cache_root = "/var/cache/vantorelle/drives";
  // Empty: the one of the service's data folder (drive_owner_key).
  std::string owner;
  std::string cache_group = "davfs2";  // davfs2's daemon writes its cache as this group
  unsigned cache_size_mib = 16;
  std::chrono::milliseconds mount_limit{90'000};
  std::chrono::milliseconds unmount_limit{60'000};
};

// The label without the characters a drive label may not hold (and no "/", which would make it
// a path).
std::string sanitize_drive_label(std::string_view label);

// The exit code, or none when the program could not start or did not end within the limit.
std::optional<int> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            std::string* output = nullptr);

// Removes a folder tree without following any link in it (links are removed as links).
void remove_tree_nofollow(const std::filesystem::path& dir);

// The name of a service's own folder below the cache root, the same for every run on `data_dir`.
std::string drive_owner_key(const std::filesystem::path& data_dir);

// At the service's start, while it holds its data folder: what an earlier run of this service
// left (its mounts, their daemons, mount points, label links and caches). Drives of other
// services on this computer are not touched.
void clean_earlier_drives(const DriveMountConfig& config);

// davfs2's PID file for a mount point.
std::filesystem::path davfs_pid_file(const DriveMountConfig& config, const std::filesystem::path& mount_point);

class DavfsMounter final : public core::daemon::DriveMounter {
 public:
  explicit DavfsMounter(DriveMountConfig config = {});
  ~DavfsMounter() override;
  DavfsMounter(const DavfsMounter&) = delete;
  DavfsMounter& operator=(const DavfsMounter&) = delete;
  std::expected<std::string, std::string> mount(std::string url, std::string label) override;
  void unmount(std::string drive) override;
  void watch(const std::string& drive, std::function<void(std::string reason)> lost) override;

 private:
  struct Mapped {
    std::filesystem::path label_link;  // empty: none was made
    std::filesystem::path cache;       // empty: none was made
    std::uint64_t number = 0;          // tells a later mount at the same letter apart
    std::function<void(std::string)> lost;
  };
  struct Watched {
    std::string drive;
    std::uint64_t number = 0;
    int daemon = -1;
  };
  std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& candidates) const;
  bool mounted_at(const std::filesystem::path& dir) const;
  // The mount's own cache folder and the davfs2 configuration naming it; none on failure.
  std::optional<std::filesystem::path> prepare_cache(const std::filesystem::path& cache) const;
  void remove_cache(const std::filesystem::path& cache) const;
  void remove_mount_point(const std::filesystem::path& dir) const;
  // The mount's record beside its cache: its device, so that a later run knows it for its own.
  void write_record(const std::filesystem::path& cache, const std::filesystem::path& drive,
                    const std::filesystem::path& label_link) const;
  void watch_loop();
  void daemon_ended(const std::string& drive, std::uint64_t number);

  DriveMountConfig config_;
  std::mutex mutex_;
  std::map<std::string, Mapped> drives_;  // by mount path
  std::uint64_t next_number_ = 1;
  // One thread watches every drive's daemon; woken through `wake_` for new drives and the end.
  int wake_ = -1;
  bool stopping_ = false;
  std::vector<Watched> to_watch_;
  std::vector<std::string> ended_;  // drives whose daemon ended before anyone watched them
  std::thread watcher_;
};

}  // namespace orvel::service
