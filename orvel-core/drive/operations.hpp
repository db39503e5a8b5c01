// The controlling side of the shared drive: the folders this computer shares with the remote
// one and every drive operation answered on the local file system. Nothing is reached outside
// a shared folder: paths and links are resolved beneath it, and names are never followed when a
// file is created or replaced. Synchronous: the owner runs it on a thread of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/session.hpp"

namespace orvel::core::drive {

struct SharedFolder {
  std::string name;  // unique among the shares when ASCII letters are compared without case
  std::string path;  // absolute local folder
  bool operator==(const SharedFolder&) const = default;
};

struct DriveLimits {
  std::size_t max_writes = 32;         // files being written at once
  std::size_t max_read = 262'144;      // bytes of one Read
  std::size_t max_entries = 20'000;    // entries of one listing, before the name filter
};

inline constexpr std::string_view kNothingShared = "Nothing is shared.";
inline constexpr std::string_view kNoSuchFolder = "There is no such shared folder.";
inline constexpr std::string_view kNameNotValid = "The name is not valid.";
inline constexpr std::string_view kReadOnly = "The shared folders are read-only.";
inline constexpr std::string_view kShareItself = "A shared folder itself cannot be changed.";
inline constexpr std::string_view kIsFolder = "That is a folder.";
inline constexpr std::string_view kFoldersNotCopied = "Folders cannot be copied.";
inline constexpr std::string_view kDestinationExists = "The destination exists.";
inline constexpr std::string_view kDestinationFolder = "The destination is a folder.";
inline constexpr std::string_view kTooManyWrites = "Too many files are being written.";
inline constexpr std::string_view kNotBeingWritten = "The file is not being written.";
inline constexpr std::string_view kAlreadyBeingWritten = "The file is already being written.";
inline constexpr std::string_view kCopyOntoItself = "A file cannot be copied onto itself.";
inline constexpr std::string_view kNotRegularFile = "That is not a regular file.";

// Where a share path leads: the root (every shared folder), a shared folder itself, or a name
// inside one.
struct DrivePath {
  enum class Kind { Root, Folder, Inside };
  Kind kind = Kind::Root;
  std::size_t folder = 0;           // index into the shares, unless Root
  std::vector<std::string> pieces;  // below the shared folder, each a valid name
  std::string name;                 // the path's last piece as the request spelled it
};

// Not empty, ".", ".." or a partial file's name, and free of "/", ":", "\" and NUL.
bool is_valid_name(std::string_view name);
std::expected<DrivePath, common::DriveResult::Error> resolve_drive_path(std::span<const SharedFolder> folders,
                                                                        std::string_view path);
// The error of a failed file-system call, its kind from the errno value.
common::DriveResult::Error drive_error(int code);

class DriveWorkerState {
 public:
  explicit DriveWorkerState(DriveLimits limits = {});
  ~DriveWorkerState();
  DriveWorkerState(const DriveWorkerState&) = delete;
  DriveWorkerState& operator=(const DriveWorkerState&) = delete;

  // Replaces what was shared; files still being written are dropped with their partial files
  // and handles start again at 1.
  void share(std::vector<SharedFolder> folders, bool writable);
  void stop();
  bool sharing() const { return shares_ != nullptr; }

  common::DriveResult run(const common::DriveOp& op);

 private:
  struct Shares;
  DriveLimits limits_;
  std::unique_ptr<Shares> shares_;
};

}  // namespace orvel::core::drive
