// litmus's basic, copymove and props suites against the gateway, each on an empty shared
// folder. The failures listed are those the drive's design accepts (no dead properties are
// stored, folders are neither copied nor replaced, bodies are not read); any other result fails.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "orvel-service/drive_mount.hpp"
#include "webdav/fixture.hpp"

namespace orvel::test {
namespace {

struct Suite {
  const char* name;
  std::set<std::string> expected_failures;
};

void PrintTo(const Suite& suite, std::ostream* os) { *os << suite.name; }

class Litmus : public ::testing::TestWithParam<Suite> {};

TEST_P(Litmus, OnlyTheExpectedFailures) {
  if (!fs::exists("/usr/bin/litmus")) GTEST_SKIP() << "litmus is not installed";
  const auto& suite = GetParam();
  auto base = fs::temp_directory_path() / ("litmus-" + std::to_string(::getpid()) + "-" + suite.name);
  fs::remove_all(base);
  fs::create_directories(base / "share");
  fs::create_directories(base / "run");
  Runtime runtime;
  auto [tx, rx] = core::async::channel<core::webdav::DriveCall>(16);
  auto answerer = std::make_unique<FolderAnswerer>(base / "share", std::move(rx), true);
  auto listener = core::webdav::GatewayListener::bind(runtime.executor());
  ASSERT_TRUE(listener);
  auto url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/Orvel-00000000000000ab/s/";
  core::webdav::GatewayConfig config;
  config.peer_uids = {0, ::geteuid()};
  auto task = core::webdav::serve_webdav(std::move(*listener), "Orvel-00000000000000ab", std::move(tx), true, config);

  std::string output;
  auto code = service::run_tool(
      {"/bin/sh", "-c", "cd '" + (base / "run").string() + "' && TESTS=" + suite.name + " exec litmus " + url},
      std::chrono::milliseconds(120'000), &output);
  task.abort();
  answerer.reset();
  fs::remove_all(base);
  ASSERT_TRUE(code.has_value()) << output;

  // litmus rewrites a test's line as it goes and may put warnings between its name and result.
  std::set<std::string> failed, ran;
  std::regex name(R"((\d+)\.\s+(\w+)\.)");
  std::istringstream lines(output);
  std::string current;
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_search(l, m, name)) {
      current = m[2];
      ran.insert(current);
    }
    if (l.find(" FAIL") != std::string::npos) failed.insert(current);
  }
  EXPECT_GT(ran.size(), 5u) << output;
  EXPECT_EQ(failed, suite.expected_failures) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Suites, Litmus,
    ::testing::Values(Suite{"basic", {"mkcol_with_body"}},
                      Suite{"copymove", {"copy_overwrite", "copy_coll", "copy_shallow", "move", "move_coll"}},
                      Suite{"props", {"propfind_invalid", "propfind_invalid2", "propget"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::test
