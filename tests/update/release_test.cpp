// The pure pieces of the release check: the ReleaseInfo reader, the version that may name
// files, the signed request head and the answer-head rules.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/payloads.hpp"
#include "orvel-core/update/release.hpp"

namespace orvel::core::update {
namespace {

const std::string kSha = std::string(43, 'A') + "=";  // 32 zero bytes

// Reading and judging are separate steps: read_release_info decides whether the text has the right
// shape, release_info_usable whether the values are acceptable. A version with a path in it is
// therefore read without error and refused only in the second step.
TEST(ReleaseInfoReader, ShapesAndValues) {
  struct Case {
    std::string text;
    bool read;
    bool usable;
  };
  // One byte below and one above the 32 of a SHA-256, to show that the decoded length is checked
  // exactly.
  const std::string sha31 = common::json::base64_encode(common::Bytes(31, 1));
  const std::string sha33 = common::json::base64_encode(common::Bytes(33, 1));
  // The second row gives the fields as an array in the order version, size, hash, with spaces
  // around it. An unknown field such as extra is ignored, while a repeated one is an error. The
  // size may be 0 and may reach 1073741824 (1 GiB); one more is still read but not usable.
  const Case cases[] = {
      {R"({"version":"26.345.0","size":12,"sha256":")" + kSha + R"(","extra":[1]})", true, true},
      {R"( ["26.345.0",0,")" + kSha + R"("] )", true, true},
      {R"({"version":"1.2.3.4.5","size":1,"sha256":")" + kSha + R"("})", true, false},
      {R"({"version":"1.2/../../x","size":1,"sha256":")" + kSha + R"("})", true, false},
      {R"({"version":"1","size":1073741824,"sha256":")" + kSha + R"("})", true, true},
      {R"({"version":"1","size":1073741825,"sha256":")" + kSha + R"("})", true, false},
      {R"({"version":"1","size":1,"sha256":")" + sha31 + R"("})", false, false},
      {R"({"version":"1","size":1,"sha256":")" + sha33 + R"("})", false, false},
      {R"({"version":"1","size":-1,"sha256":")" + kSha + R"("})", false, false},
      {R"({"version":"1","size":1.5,"sha256":")" + kSha + R"("})", false, false},
      {R"({"version":"1","size":1})", false, false},
      {R"({"version":"1","version":"2","size":1,"sha256":")" + kSha + R"("})", false, false},
      {R"(["1",1])", false, false},
      {R"({"version":"1","size":1,"sha256":")" + kSha + R"("} x)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto info = read_release_info(c.text);
    ASSERT_EQ(info.has_value(), c.read) << (info ? "" : info.error().text());
    // For text that cannot be read there is nothing to judge, so the usable column of those rows
    // is not looked at.
    if (info) {
      EXPECT_EQ(release_info_usable(*info).has_value(), c.usable);
    }
  }
  auto missing = read_release_info(R"({"version":"1","size":1})");
  EXPECT_NE(missing.error().text().find("missing field `sha256`"), std::string::npos);
  // The version and the hash are missing here too, yet the error names the repeated field: a
  // duplicate is reported before missing fields are.
  auto twice = read_release_info(R"({"size":1,"size":2})");
  EXPECT_NE(twice.error().text().find("duplicate field `size`"), std::string::npos);
}

// Normalizing drops outer spaces, a plus sign and leading zeros, so 026.0345.0 becomes 26.345.0.
// Text with a slash or an empty part has no normal form and so can never become part of a path.
TEST(ReleaseInfoReader, OnlyTheNormalFormOfAVersionNamesFiles) {
  EXPECT_EQ(normalized_version(" +026.0345.0 "), "26.345.0");
  EXPECT_EQ(normalized_version("26.345.0"), "26.345.0");
  EXPECT_FALSE(normalized_version("1.2/../../x"));
  EXPECT_FALSE(normalized_version("1..2"));
  ReleaseInfo info{" +1.02 ", 5, {}};
  EXPECT_EQ(release_info_usable(info)->version, " +1.02 ");  // kept as published
  EXPECT_EQ(installer_path("/u", "1.2"), std::filesystem::path("/u/Vantorelle-1.2.msi"));
  EXPECT_EQ(partial_path("/u", "26.345.0"), std::filesystem::path("/u/Vantorelle-26.345.0.part"));
}

// The whole head is compared byte for byte, so a changed header order, spelling or line end fails
// here.
TEST(ReleaseRequestHead, LinesInOrderAndASignatureOverTheSentTime) {
  auto key = common::SigningKey::generate();
  std::uint64_t time = 1'700'000'000;
  auto head = release_request_head({"rv.example.org", 443, false}, "/orvel/v1/release/file", key, time);
  auto pk = key.public_key();
  // Builds the signed payload again from the key, the time and the path, so the signature in the
  // head must cover exactly the values that the head sends.
  auto payload = common::release_payload(pk, time, "/orvel/v1/release/file");
  // Ed25519 signatures are deterministic: the same key and payload give the same bytes.
  auto sig = key.sign(common::ByteView(payload.data(), payload.size()));
  std::string expected = "GET /orvel/v1/release/file HTTP/1.1\r\n"
                         "Host: rv.example.org:443\r\n"
                         "Connection: close\r\n"
                         "User-Agent: Vantorelle/26.344.4\r\n"
                         "x-orvel-key: " + common::json::base64_encode(common::ByteView(pk.data(), pk.size())) + "\r\n"
                         "x-orvel-time: 1700000000\r\n"
                         "x-orvel-signature: " + common::json::base64_encode(common::ByteView(sig.data(), sig.size())) +
                         "\r\n\r\n";
  EXPECT_EQ(head, expected);
  EXPECT_TRUE(common::verify_signature(pk, common::ByteView(payload.data(), payload.size()), sig));
  // An IPv6 address needs brackets, or its colons would run into the port. The line ends on both
  // sides of the searched text make it match the complete header line.
  auto v6 = release_request_head({"::1", 8443, false}, "/orvel/v1/release/info", key, time);
  EXPECT_NE(v6.find("\r\nHost: [::1]:8443\r\n"), std::string::npos);
}

TEST(AnswerHead, ContentLengthAndTransferCodingRules) {
  struct Case {
    std::string headers;
    bool ok;
    std::optional<std::uint64_t> length;
  };
  // One header more than the 64 that are still accepted.
  std::string many;
  for (int i = 0; i < 65; ++i) many += fmt::format("X-{}: y\r\n", i);
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += fmt::format("X-{}: y\r\n", i);
  // A length that cannot be read counts as no length and does not spoil the head: 12a, ++12 and
  // 2^64 all give none, while 2^64 - 1 still fits. Of several lengths the last one decides even
  // when it is unreadable, so 5 then 7 gives 7, and 5 then x gives none. A Transfer-Encoding
  // header refuses the head whatever its value, identity included.
  const Case cases[] = {
      {"Content-Length: 12\r\n", true, 12},
      {"content-LENGTH:  +12 \r\n", true, 12},
      {"Content-Length: 12a\r\n", true, std::nullopt},
      {"Content-Length: ++12\r\n", true, std::nullopt},
      {"Content-Length: 18446744073709551615\r\n", true, 18446744073709551615ull},
      {"Content-Length: 18446744073709551616\r\n", true, std::nullopt},
      {"Content-Length: 5\r\nContent-Length: 7\r\n", true, 7},
      {"Content-Length: 5\r\nContent-Length: x\r\n", true, std::nullopt},
      {"", true, std::nullopt},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", false, std::nullopt},
      {"transfer-encoding: identity\r\n", false, std::nullopt},
      {sixty_four, true, std::nullopt},
      {many, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.substr(0, 60));
    // The status line and the closing empty line are added here, so each header in a case must
    // bring its own line end.
    auto head = parse_answer_head("HTTP/1.1 200 OK\r\n" + c.headers + "\r\n");
    ASSERT_EQ(head.has_value(), c.ok);
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->content_length, c.length);
    } else {
      EXPECT_EQ(head.error().text(), "unexpected answer from the server");
    }
  }
  // HTTP/2 in the status line is refused, whereas HTTP/1.0 is accepted just as 1.1 is.
  EXPECT_FALSE(parse_answer_head("HTTP/2 200\r\n\r\n"));
  EXPECT_FALSE(parse_answer_head("hello\r\n\r\n"));
  EXPECT_EQ(parse_answer_head("HTTP/1.0 404 Not Found\r\n\r\n")->status, 404);
}

// These texts end up in the daemon's log after "update check failed: ", where the scheduler tests
// compare them word for word.
TEST(UpdateErrorText, EveryVariant) {
  EXPECT_EQ(UpdateError::net(net::ConnectionError::timeout()).text(), "timed out");
  EXPECT_EQ(UpdateError::io(ipc::IoError::of(ipc::IoErrorKind::Other, "disk full")).text(), "disk full");
  EXPECT_EQ(UpdateError::http_status(500).text(), "the server answered HTTP 500");
  EXPECT_EQ(UpdateError::unexpected_answer().text(), "unexpected answer from the server");
  EXPECT_EQ(UpdateError::mismatch().text(), "the downloaded installer does not match the published release");
}

}  // namespace
}  // namespace orvel::core::update
