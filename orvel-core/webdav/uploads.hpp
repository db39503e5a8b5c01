// What the local client is saving through one drive. A stop cannot wait for ever: once the
// drive is let go, the files still on their way are refused, named to the controller's host,
// and the empty stand-ins the client made for them are removed, so nothing looks saved that
// was not.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvel::core::webdav {

inline constexpr std::string_view kLetGo = "The drive was stopped before the file was saved.";

class UploadWatch {
 public:
  // A PUT of `path` begins; false once the drive was let go (the PUT is then refused).
  bool begin(const std::string& path);
  // Just before a PUT commits: false once the drive was let go (it must not commit then). An
  // empty body makes (or keeps) the file a stand-in: clients create a file empty first.
  bool commit(const std::string& path, bool empty);
  // The PUT has ended: `committed` when `commit` allowed it.
  void end(const std::string& path, bool committed);
  // LOCK made an empty file that stands for one the client has still to upload.
  void placeholder(const std::string& path);
  // True once per path: the caller names it to the host as not saved.
  bool claim_report(const std::string& path);
  // True when this drive's empty stand-in for `path` is still there; it is forgotten.
  bool take_placeholder(const std::string& path);

  struct Unsaved {
    std::string path;
    bool placeholder = false;  // an empty stand-in of this drive's is there to remove
  };
  // Lets the drive go: every later PUT is refused and none in flight commits. Gives the files
  // not saved that nobody has reported yet: the uploads in flight, and with `stand_ins` the
  // empty stand-ins no upload has filled.
  std::vector<Unsaved> let_go(bool stand_ins);
  bool let_go() const;

 private:
  static constexpr std::size_t kMaxTracked = 4096;
  mutable std::mutex mutex_;
  bool let_go_ = false;
  struct Saving {
    int puts = 0;        // under way
    int committing = 0;  // of those, past the point of commit
  };
  std::map<std::string, Saving> in_flight_;
  std::set<std::string> placeholders_;
  std::set<std::string> reported_;
};

}  // namespace orvel::core::webdav
