// Arbitrary bytes as the file state.json, read by the real loader. A refusal is an InvalidData
// error with a text; an accepted State writes back to the ten keys in their order and reads back
// as the same State, and writing that again gives the same text.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvel-core/store/state.hpp"

namespace {

using namespace orvel;
using namespace orvel::core::store;

// A data directory of its own for each input, in memory where there is a tmpfs, gone afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string name = (std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
                       "/orvel-fuzz-state.XXXXXX";
    if (!::mkdtemp(name.data())) std::abort();
    path_ = name;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

constexpr std::array<std::string_view, 10> kKeys = {"server",   "identity", "point_id",       "organization", "name",
                                                    "password", "revoked",  "update_attempt", "relaunch_ui",  "enroll_error"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ScratchDir dir;
  write_file(dir.path() / "state.json", data, size);
  auto state = load_state(dir.path());
  if (!state) {
    if (state.error().kind != IoError::Kind::InvalidData || state.error().text().empty()) std::abort();
    return 0;
  }
  const std::string text = state_to_json(*state);
  auto written = common::json::parse(text);
  const auto* object = written ? written->as_object() : nullptr;
  if (!object || object->size() != kKeys.size()) std::abort();
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if ((*object)[i].key != kKeys[i]) std::abort();
  auto again = state_from_json(text);
  if (!again || !(*again == *state)) std::abort();
  if (state_to_json(*again) != text) std::abort();
  return 0;
}
