// The answers a viewer session waits for. The remote side may send any message at all; an answer
// reaches the host or the transfers task only when something asked for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace orvel::client::viewer {

// A listing longer than the remote side ever makes is refused unread.
inline constexpr std::uint64_t kMaxListingEntries = 20000;

class Requests {
 public:
  enum class Kind { Listing, Done };

  // Answers counted beyond this are refused; a host never waits for so many at once.
  static constexpr std::size_t kMaxOutstanding = 65536;

  void ask(Kind kind, std::uint32_t request) {
    std::lock_guard lock(mutex_);
    if (outstanding_ >= kMaxOutstanding) return;
    ++waiting_[{kind, request}];
    ++outstanding_;
  }
  // True when the answer was waited for; it is not waited for any more.
  bool answer(Kind kind, std::uint32_t request) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find({kind, request});
    if (it == waiting_.end()) return false;
    if (--it->second == 0) waiting_.erase(it);
    --outstanding_;
    return true;
  }
  bool waits_for(Kind kind, std::uint32_t request) const {
    std::lock_guard lock(mutex_);
    return waiting_.contains({kind, request});
  }

  // The shared drive: a share is answered by a status naming a drive or an error, a stop by one
  // naming neither. Between a share and the drive's end the remote side also names saves that
  // failed and a drive that stopped working: statuses with an error pass while a share stands.
  void ask_drive(bool stop) {
    std::lock_guard lock(mutex_);
    if (stop) {
      ++stops_;
    } else {
      ++shares_;
      sharing_ = true;
    }
  }
  bool answer_drive(bool gone, bool error) {
    std::lock_guard lock(mutex_);
    if (gone) {
      if (stops_ > 0) {
        --stops_;
      } else if (!sharing_) {
        return false;
      }
      if (shares_ == 0) sharing_ = false;
      return true;
    }
    if (shares_ > 0) {
      --shares_;
      return true;
    }
    return error && sharing_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<Kind, std::uint32_t>, std::uint32_t> waiting_;
  std::size_t outstanding_ = 0;
  std::uint64_t shares_ = 0, stops_ = 0;
  bool sharing_ = false;
};

}  // namespace orvel::client::viewer
