// The controlling side's rules for file transfers that need no session: remote path names,
// which listed names may be received, the free local name of a download and its partial file,
// and the walk of a local folder to upload.
#pragma once

#include <cstdint>
#include <compare>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::core::files {

// A remote folder and a name: "/home/u" + "a" is "/home/u/a", "C:\Users" + "a" is "C:\Users\a",
// "C:\" + "a" is "C:\a", "" + "a" is "a".
std::string join_remote_path(std::string_view folder, std::string_view name);
// The last component of a remote path, trailing separators ignored.
std::string file_name_of(std::string_view path);

// A name from a remote listing that may become a local name: not empty, ".", "..", and free of
// "/", ":", "\" and NUL (a NUL would end the local name early, so "a\0x" would be "a").
bool is_receivable_name(std::string_view name);
// The name of a single remote file received alone: not empty, and free of ":" and NUL.
bool is_receivable_file_name(std::string_view name);

// Where a received file is written until it is complete.
std::filesystem::path partial_path_of(const std::filesystem::path& final_path);

// `wanted` when nothing is there, else the first "stem (n).ext" for n = 1 ... 9999 that is free,
// else `wanted` again. A name is taken by what lies under it, by a download of this process that
// holds it (NameClaim), or by something under its partial name other than a stale partial file
// of our own (a plain file, ours, with one link), which the next download empties.
std::filesystem::path unique_file_name(const std::filesystem::path& wanted);

// A final name that a download of this process holds from the creation of its partial file
// until it is named or given up; downloads beside it choose other names.
class NameClaim {
 public:
  NameClaim() = default;
  NameClaim(NameClaim&& other) noexcept;
  NameClaim& operator=(NameClaim&& other) noexcept;
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;
  ~NameClaim();
  void release();

  struct Key {
    std::uint64_t dev = 0, ino = 0;  // of the folder
    std::string name;
    auto operator<=>(const Key&) const = default;
  };

 private:
  friend struct ClaimMaker;
  std::optional<Key> key_;
};

struct ClaimedPartial {
  int fd = -1;  // the partial file, open for writing, empty
  std::filesystem::path final_path, partial;
  NameClaim claim;
};
// Chooses the free name for `wanted` (unique_file_name), claims it and opens its partial file for
// writing, emptying a stale one; a link or anything but a plain file is never opened through.
// The folder must exist. Fails with the errno value.
std::expected<ClaimedPartial, int> claim_partial_file(const std::filesystem::path& wanted);

struct UploadJob {
  std::filesystem::path local;
  std::string remote;
  std::uint64_t size = 0;
};
struct UploadPlan {
  std::string name;                  // what the host is shown while the jobs are collected
  std::vector<std::string> folders;  // remote folders to create, each after its parent
  std::vector<UploadJob> jobs;
};

// What an upload of `local` into `remote_dir` sends: a regular file alone, or a folder with
// everything below it (walk_upload). A FIFO, socket or device is refused; failures are the
// texts shown to the host.
std::expected<UploadPlan, std::string> plan_upload(const std::filesystem::path& local, std::string_view remote_dir);

// Everything below the local folder `local`, sent as `remote`. Folder links are followed; a
// folder reached again (same device and inode) is not walked twice, so a link back up ends; a
// FIFO, socket or device is skipped. A folder that cannot be read fails the walk with
// "{path}: {error}"; an entry whose metadata cannot be read is skipped.
std::expected<UploadPlan, std::string> walk_upload(const std::filesystem::path& local, const std::string& remote);

}  // namespace orvel::core::files
