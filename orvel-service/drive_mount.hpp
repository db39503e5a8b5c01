// The shared drive shown to the console user: the gateway's URL mounted with davfs2 under
// /run/vantorelle/drives/<uid>/<letter>, with a link named after the drive's label beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvel-core/daemon/platform.hpp"

namespace orvel::service {

inline constexpr std::string_view kNobodyForDrive =
    "Nobody is signed in on the remote computer, so a drive cannot be shown there.";
inline constexpr std::string_view kNoDavClient =
    "The remote computer could not connect the drive. Its davfs2 WebDAV client may be missing or disabled.";

struct DriveMountConfig {
  std::filesystem::path drives_root = "/run/vantorelle/drives";
  std::filesystem::path x11_socket_dir = "/tmp/.X11-unix";
  std::filesystem::path fuse_device = "/dev/fuse";
  // Searched in this order; the first that exists is used.
  std::vector<std::filesystem::path> mount_programs{"/usr/sbin/mount.davfs", "/sbin/mount.davfs"};
  std::vector<std::filesystem::path> umount_programs{"/usr/bin/umount", "/bin/umount"};
  std::filesystem::path mounts_table = "/proc/mounts";
  // Each mount's davfs2 cache: a folder of its own under this root-owned one, removed after the
  // unmount, so that none of the controller's files stays on this computer.
  std::filesystem::path cache_root = "/var/cache/vantorelle/drives";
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

// At the service's start: what an earlier run left under the drives folder (mounts, their
// folders and label links) and every davfs2 cache it made.
void clean_earlier_drives(const DriveMountConfig& config);

class DavfsMounter final : public core::daemon::DriveMounter {
 public:
  explicit DavfsMounter(DriveMountConfig config = {});
  std::expected<std::string, std::string> mount(std::string url, std::string label) override;
  void unmount(std::string drive) override;

 private:
  struct Mapped {
    std::filesystem::path label_link;  // empty: none was made
    std::filesystem::path cache;       // empty: none was made
  };
  std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& candidates) const;
  bool mounted_at(const std::filesystem::path& dir) const;
  // The mount's own cache folder and the davfs2 configuration naming it; none on failure.
  std::optional<std::filesystem::path> prepare_cache(const std::filesystem::path& cache) const;
  void remove_cache(const std::filesystem::path& cache) const;
  void remove_mount_point(const std::filesystem::path& dir) const;

  DriveMountConfig config_;
  std::mutex mutex_;
  std::map<std::string, Mapped> drives_;  // by mount path
};

}  // namespace orvel::service
