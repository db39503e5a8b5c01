#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>

#include "files/test_user.hpp"
#include "orvel-core/files/fs.hpp"
#include "orvel-core/files/names.hpp"

namespace orvel::core::files {
namespace {

// Reading ahead must not change what the controller gets: the same chunks, and a file that
// shrinks meanwhile fails at the first chunk it can no longer fill.
TEST(ChunkReader, GivesTheChunksOfOneReadEachAndFailsWhereTheFileFallsShort) {
  struct Case {
    std::size_t size, shrink_to, ahead;
    std::vector<std::size_t> chunks;  // then an error when the file was shrunk
  };
  const Case cases[] = {
      {150000, 150000, 4, {65536, 65536, 18928}},
      {150000, 150000, 1, {65536, 65536, 18928}},
      {65536, 65536, 4, {65536}},
      {150000, 100000, 4, {65536}},
      {150000, 131072, 2, {65536, 65536}},
      {150000, 0, 4, {}},
  };
  test::Scratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " shrunk to " << c.shrink_to << ", " << c.ahead << " ahead");
    auto path = scratch.root() / "file";
    std::string content(c.size, '\0');
    std::iota(content.begin(), content.end(), '\0');
    test::write_bytes(path, content);
    ChunkReader reader(Fd(::open(path.c_str(), O_RDONLY)), c.size, 65536, c.ahead);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.shrink_to)), 0);
    std::string got;
    std::vector<std::size_t> sizes;
    std::optional<std::string> error;
    while (reader.remaining() > 0) {
      auto chunk = reader.next();
      if (!chunk) {
        error = chunk.error();
        break;
      }
      sizes.push_back(chunk->size());
      got.append(chunk->begin(), chunk->end());
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(got, content.substr(0, got.size()));
    EXPECT_EQ(error, c.shrink_to < c.size ? std::optional<std::string>(kShrunk) : std::nullopt);
  }
}

}  // namespace
}  // namespace orvel::core::files
