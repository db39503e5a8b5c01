#include "orvel-core/webdav/uploads.hpp"

namespace orvel::core::webdav {

bool UploadWatch::begin(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (let_go_) return false;
  ++in_flight_[path].puts;
  reported_.erase(path);  // a new save of the name is a new story
  return true;
}

bool UploadWatch::commit(const std::string& path, bool empty) {
  std::lock_guard lock(mutex_);
  if (let_go_) return false;
  // Committing: no longer one that a let-go reports, nor whose stand-in it removes.
  if (auto it = in_flight_.find(path); it != in_flight_.end()) ++it->second.committing;
  if (!empty) {
    placeholders_.erase(path);
  } else if (placeholders_.size() < kMaxTracked) {
    placeholders_.insert(path);
  }
  return true;
}

void UploadWatch::end(const std::string& path, bool committed) {
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(path);
  if (it == in_flight_.end()) return;
  if (committed) --it->second.committing;
  if (--it->second.puts <= 0) in_flight_.erase(it);
}

void UploadWatch::placeholder(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (placeholders_.size() < kMaxTracked) placeholders_.insert(path);
}

bool UploadWatch::claim_report(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (reported_.contains(path)) return false;
  // When the set is full the claim still succeeds, so a name may be reported twice rather than not
  // at all.
  if (reported_.size() < kMaxTracked) reported_.insert(path);
  return true;
}

bool UploadWatch::take_placeholder(const std::string& path) {
  std::lock_guard lock(mutex_);
  return placeholders_.erase(path) > 0;
}

std::vector<UploadWatch::Unsaved> UploadWatch::let_go(bool stand_ins) {
  std::lock_guard lock(mutex_);
  let_go_ = true;
  std::vector<Unsaved> out;
  auto report = [&](const std::string& path, bool placeholder) {
    if (reported_.contains(path)) return;
    if (reported_.size() < kMaxTracked) reported_.insert(path);
    out.push_back(Unsaved{path, placeholder});
  };
  for (const auto& [path, saving] : in_flight_) {
    // Two saves of one path with one committing give 2 > 1, so the path is still reported.
    if (saving.puts <= saving.committing) continue;  // being saved now
    // Erased here, so a later take_placeholder for the path returns false.
    const bool stand_in = placeholders_.erase(path) > 0;
    report(path, stand_in);
  }
  if (stand_ins) {
    for (const auto& path : placeholders_) report(path, true);
    placeholders_.clear();
  }
  return out;
}

bool UploadWatch::let_go() const {
  std::lock_guard lock(mutex_);
  return let_go_;
}

}  // namespace orvel::core::webdav
