// The release check against the test server over TLS: the signed request as the server sees
// it, and each way the answer can go wrong.
#include <gtest/gtest.h>

#include "async/run.hpp"
#include "orvel-core/update/check.hpp"
#include "update/fixture.hpp"

namespace orvel::update_test {
namespace {

using core::update::UpdateError;
using core::update::UpdateResult;
using core::update::ReleaseInfo;

// Each test gets its own server and a freshly generated key, so published releases, fault switches
// and recorded requests do not carry over between tests.
class ReleaseCheck : public ::testing::Test {
 protected:
  // The order matters: srv_ is a member and so already built here, and its TLS options have called
  // pki(), which points SSL_CERT_FILE at the test CA before the net config is made.
  void SetUp() override {
    auto config = core::net::make_net_config();
    ASSERT_TRUE(config);
    config_ = *config;
    key_ = std::make_unique<common::SigningKey>(common::SigningKey::generate());
    srv_.server.enroll("Checker", key_->public_key());
  }

  // Runs one check to its end on io_, which no other thread drives. Without a limit the check gets
  // no deadline. The key is read anew on each call, so a test can swap key_ between two calls.
  UpdateResult<std::optional<ReleaseInfo>> fetch(std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                                 bool plaintext = false) {
    std::optional<core::update::Clock::time_point> deadline;
    if (limit) deadline = core::update::Clock::now() + *limit;
    auto result = test::run_for(io_, core::update::fetch_release_info(config_, srv_.endpoint(plaintext), *key_, deadline));
    if (!result) ADD_FAILURE() << "the check did not end";
    // A check that did not end has no result to pass on; the test is already marked as failed, and
    // this error only gives the caller something to return.
    if (!result) return std::unexpected(UpdateError::unexpected_answer());
    return std::move(*result);
  }

  boost::asio::io_context io_;
  ReleaseServer srv_;
  core::net::NetConfig config_;
  std::unique_ptr<common::SigningKey> key_;
};

TEST_F(ReleaseCheck, PublishedReleaseAndTheSignedRequestTheServerSaw) {
  srv_.releases.publish(" 26.0345.0", "installer bytes");
  // Read before the request goes out, so that it is a lower bound for the time the client signs;
  // the upper bound further down allows 5 more.
  auto before = static_cast<std::uint64_t>(testserver::Organization::now());
  auto info = fetch();
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->version, " 26.0345.0");  // as published
  EXPECT_EQ((*info)->size, 15u);
  EXPECT_EQ((*info)->sha256, common::sha256(common::ByteView(reinterpret_cast<const std::uint8_t*>("installer bytes"), 15)));

  auto seen = srv_.releases.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signature_ok);
  EXPECT_EQ(seen[0].path, "/orvel/v1/release/info");
  EXPECT_EQ(seen[0].host, fmt::format("localhost:{}", srv_.server.port()));
  EXPECT_GE(seen[0].time, before);
  EXPECT_LE(seen[0].time, before + 5);

  // A key the organization does not know is refused by the server.
  key_ = std::make_unique<common::SigningKey>(common::SigningKey::generate());
  auto stranger = fetch();
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().text(), "the server answered HTTP 403");
}

// The result has two levels: the outer one holds a value because the check succeeded, the inner
// optional is empty because there is no release. Both a server with nothing published and one told
// to report none must end this way.
TEST_F(ReleaseCheck, NoReleaseIsNotAnError) {
  auto none = fetch();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  srv_.releases.publish("26.345.0", "x");
  srv_.releases.faults().no_release = true;
  none = fetch();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ReleaseCheck, BrokenAnswers) {
  srv_.releases.publish("26.345.0", "installer");
  auto& faults = srv_.releases.faults().info;
  struct Case {
    const char* name;
    std::atomic<bool>* flag;
    std::string text;
  };
  // A null flag selects the server-wide refusal in place of a fault of the info endpoint.
  const Case cases[] = {
      {"chunked", &faults.chunked, "unexpected answer from the server"},
      {"head over 32 KiB", &faults.oversized_head, "unexpected answer from the server"},
      {"early close", &faults.early_close, "the connection ended early"},
      {"stalled head", &faults.stall_head, "timed out"},
      {"stalled body", &faults.stall_body, "timed out"},
      {"refused", nullptr, "the server answered HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flag) *c.flag = true;
    else srv_.server.http_faults().refuse = true;
    auto started = Clock::now();
    auto result = fetch(1500ms);
    // The fault is switched off before the assertions, so each case, and the healthy check after
    // the loop, starts from a working server.
    if (c.flag) *c.flag = false;
    else srv_.server.http_faults().refuse = false;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_LT(Clock::now() - started, 10s);
  }
  auto healthy = fetch(5s);
  ASSERT_TRUE(healthy && *healthy);
}

TEST_F(ReleaseCheck, InfoBodyLimitAndItsValues) {
  // Spaces after the object are valid JSON, so 4096 and 4097 bytes differ only in length and show
  // the exact limit. The total must not be smaller than the object itself, or the unsigned
  // subtraction wraps around.
  auto padded = [](std::size_t total) {
    std::string json = R"({"version":"26.345.0","size":1,"sha256":")" + std::string(43, 'A') + R"(="})";
    return json + std::string(total - json.size(), ' ');
  };
  struct Case {
    std::string info;
    bool ok;
  };
  // 43 letters and one padding sign are 44 base64 characters, which decode to 32 bytes, so the
  // hash is well formed where it appears. The rows after the padded ones fail for a version of
  // five parts, a size one above 1 GiB (1073741824), and a missing hash.
  const Case cases[] = {
      {padded(4096), true},
      {padded(4097), false},
      {R"({"version":"1.2.3.4.5","size":1,"sha256":")" + std::string(43, 'A') + R"(="})", false},
      {R"({"version":"2","size":1073741825,"sha256":")" + std::string(43, 'A') + R"(="})", false},
      {R"({"version":"2","size":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.substr(0, 60));
    srv_.releases.publish_raw(c.info, "x");
    auto result = fetch(5s);
    ASSERT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().text(), "unexpected answer from the server");
    }
  }
}

}  // namespace
}  // namespace orvel::update_test
