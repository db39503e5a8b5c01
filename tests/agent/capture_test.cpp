// The X capture on its own: after each change the NV12 picture is the whole conversion of the
// screen, though only the damaged rows are converted again.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.hpp"
#include "orvel-agent/x11/capture.hpp"

namespace orvel::agent::test {
namespace {

TEST(Capture, EveryPictureIsTheWholeScreenAfterPartialChanges) {
  constexpr std::uint32_t kW = 640, kH = 360;
  Xvfb xvfb(kW, kH);
  ASSERT_TRUE(xvfb.running());
  XClient x(xvfb.display());
  ASSERT_TRUE(x.ok());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  Bytes screen = pattern(kW, kH, 1);
  x.draw({0, 0, kW, kH}, screen);
  x.sync();

  auto backend = x11::capture_backend();
  auto displays = backend.enumerate();
  ASSERT_TRUE(displays && !displays->empty());
  auto dup = backend.duplicate(displays->front());
  ASSERT_TRUE(dup) << dup.error().text;

  Bytes nv12;
  auto picture = [&] {
    for (int i = 0; i < 20; ++i) {
      auto frame = (*dup)->acquire(std::chrono::milliseconds(200), nv12);
      if (!frame) {
        ADD_FAILURE() << frame.error().text;
        return false;
      }
      if (frame->picture) return true;
    }
    return false;
  };
  ASSERT_TRUE(picture());
  ASSERT_EQ(nv12, to_nv12(screen, kW, kW, kH));

  // Changes that start and end on odd rows, reach the last row, or lie far apart.
  const std::vector<std::vector<Rect>> changes{
      {{100, 51, 40, 7}}, {{0, 353, kW, 7}}, {{10, 0, 20, 1}, {300, 200, 64, 33}}, {{0, 0, kW, kH}}};
  int seed = 10;
  for (const auto& rects : changes) {
    for (const auto& r : rects) {
      const Bytes block = noise(r.width, r.height, static_cast<std::uint32_t>(++seed));
      x.draw(r, block);
      for (std::uint32_t row = 0; row < r.height; ++row)
        std::copy_n(block.begin() + std::size_t{row} * r.width * 4, std::size_t{r.width} * 4,
                    screen.begin() + (std::size_t(r.y + row) * kW + std::size_t(r.x)) * 4);
    }
    x.sync();
    // Every change drawn reaches a picture; earlier pictures may show a part of it.
    bool whole = false;
    for (int i = 0; i < 5 && !whole; ++i) {
      ASSERT_TRUE(picture());
      whole = nv12 == to_nv12(screen, kW, kW, kH);
    }
    EXPECT_TRUE(whole) << "change at row " << rects.front().y;
  }
}

}  // namespace
}  // namespace orvel::agent::test
