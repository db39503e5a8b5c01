// The client library's example host in a whole session: the test agent plays an H.264 file made
// at test time, the host shows its pictures, and the host's input reaches the agent in order.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "e2e/fixture.hpp"

namespace orvel::e2e {
namespace {

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

TEST_F(TwoPoints, TheLibrarysHostShowsTheAgentsPicturesAndSteersIt) {
  const auto clip = target_dirs.root / "clip.264";
  const auto first = target_dirs.root / "pictures.rgb";
  auto make = "ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480:rate=30 -frames:v 60 -c:v libx264 "
              "-preset ultrafast -tune zerolatency -pix_fmt yuv420p -x264-params aud=1:keyint=30 -f h264 -y " +
              clip.string();
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The library converts with the BT.709 matrix (limited range), as the agent's encoder side does.
  auto reference = "ffmpeg -loglevel error -i " + clip.string() +
                   " -vf scale=in_color_matrix=bt709:in_range=tv -f rawvideo -pix_fmt rgb24 -y " + first.string();
  ASSERT_EQ(std::system(reference.c_str()), 0);
  set_agent_options("--h264 " + clip.string() + " --fps 30");
  start();

  const auto snapshot = controller_dirs.root / "snapshot.ppm";
  ViewerProcess host(controller_dirs.pipe,
                     {"--target", std::to_string(target_id), "--seconds", "90", "--snapshot", snapshot.string()},
                     ORVEL_HOST);
  auto shown = host.until("{\"event\":\"established\"");
  ASSERT_TRUE(shown) << "no session";

  // The first picture the host was given is one of the file's pictures.
  const std::string head = "P6\n640 480\n255\n";
  const auto pictures = read_bytes(first);
  const std::size_t picture_size = 640u * 480u * 3u;
  ASSERT_EQ(pictures.size(), 60 * picture_size);
  std::vector<std::uint8_t> expected(picture_size);
  std::vector<std::uint8_t> picture;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    picture = read_bytes(snapshot);
    if (picture.size() == head.size() + expected.size()) break;
  }
  ASSERT_EQ(picture.size(), head.size() + expected.size());
  EXPECT_EQ(std::string(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  picture.erase(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(head.size()));
  double best = 0;
  for (std::size_t k = 0; k < 60; ++k) {
    auto from = pictures.begin() + static_cast<std::ptrdiff_t>(k * picture_size);
    std::copy(from, from + static_cast<std::ptrdiff_t>(picture_size), expected.begin());
    best = std::max(best, psnr(picture, expected));
  }
  EXPECT_GE(best, 35.0);

  // Input from the host's commands, mixed kinds, arrives in the order given.
  std::vector<std::string> wanted;
  for (int i = 0; i < 10; ++i) {
    host.command("{\"cmd\":\"mouse_move\",\"x\":" + std::to_string(100 * i) + ",\"y\":5}");
    host.command("{\"cmd\":\"key\",\"scancode\":30,\"extended\":false,\"down\":" + std::string(i % 2 ? "false" : "true") +
                 "}");
    wanted.insert(wanted.end(), {"session 3", "session 6"});
  }
  std::vector<std::string> got;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    got.clear();
    for (const auto& l : agent_lines())
      if (l == "session 3" || l == "session 6") got.push_back(l);
    if (got.size() >= wanted.size()) break;
  }
  EXPECT_EQ(got, wanted);

  host.command("{\"cmd\":\"close\"}");
  EXPECT_TRUE(host.until("{\"event\":\"closed\"", 20s));
  EXPECT_EQ(host.wait_exit(20s), 0);
  EXPECT_TRUE(both_idle());
}

}  // namespace
}  // namespace orvel::e2e
