/*
 * Checks the byte layout of the three signed payloads (login, register, release) by building each
 * from easily recognised filler and cutting it at fixed offsets. Each layout starts with a text
 * label, followed by fixed-size fields, with the variable-length part last. The size is asserted
 * before slicing, because the slicing helper does no range check.
 */
#include "common/payloads.hpp"

#include <gtest/gtest.h>

#include "common/helpers.hpp"
#include "test_util.hpp"

namespace orvel::common {
namespace {

using testing::filled;

Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(Payloads, LabelsAreDistinctAndSized) {
  EXPECT_EQ(kLoginLabel.size(), 14u);
  EXPECT_EQ(kRegisterLabel.size(), 17u);
  EXPECT_EQ(kReleaseLabel.size(), 16u);
  // The two longer labels must also differ from the login label in their first 14 bytes, so
  // neither can begin like a login payload.
  EXPECT_NE(kRegisterLabel.substr(0, 14), kLoginLabel);
  EXPECT_NE(kReleaseLabel.substr(0, 14), kLoginLabel);
}

TEST(Payloads, LoginLayout) {
  Bytes p = login_payload(filled<32>(0xAA), filled<32>(0xBB));
  // 14 label bytes plus two 32-byte fields make 78.
  ASSERT_EQ(p.size(), 78u);
  EXPECT_EQ(slice(p, 0, 14), testing::bytes_of(kLoginLabel));
  EXPECT_EQ(slice(p, 14, 32), Bytes(32, 0xAA));
  EXPECT_EQ(slice(p, 46, 32), Bytes(32, 0xBB));
}

TEST(Payloads, RegisterLayout) {
  auto code = *hash_enrollment_code("ABCD EFGH JKLM");
  Bytes one = register_payload(filled<32>(1), filled<32>(2), code, "P");
  // 17 label bytes plus three 32-byte fields end at 113, and the one-byte name makes 114.
  ASSERT_EQ(one.size(), 114u);
  EXPECT_EQ(slice(one, 0, 17), testing::bytes_of(kRegisterLabel));
  EXPECT_EQ(slice(one, 17, 32), Bytes(32, 1));
  EXPECT_EQ(slice(one, 49, 32), Bytes(32, 2));
  EXPECT_EQ(slice(one, 81, 32), Bytes(code.begin(), code.end()));
  EXPECT_EQ(one.back(), 'P');
  EXPECT_EQ(register_payload(filled<32>(1), filled<32>(2), code, "").size(), 113u);
  // A non-ASCII name contributes its UTF-8 bytes.
  EXPECT_EQ(register_payload(filled<32>(1), filled<32>(2), code, "B\xC3\xBCro").size(), 113u + 5);
  // The same code spelled differently signs the same bytes.
  auto spelled = *hash_enrollment_code("abcd-efgh-jklm");
  EXPECT_EQ(register_payload(filled<32>(1), filled<32>(2), spelled, "P"), one);
}

TEST(Payloads, ReleaseLayout) {
  const std::string path = "/orvel/v1/release/inf";  // 21 bytes
  Bytes p = release_payload(filled<32>(3), 1'700'000'000, path);
  ASSERT_EQ(p.size(), 77u);
  EXPECT_EQ(slice(p, 0, 16), testing::bytes_of(kReleaseLabel));
  EXPECT_EQ(slice(p, 16, 32), Bytes(32, 3));
  // The time is 8 bytes, most significant first: 1,700,000,000 is 0x6553F100, padded with four
  // leading zero bytes.
  EXPECT_EQ(testing::to_hex(slice(p, 48, 8)), "000000006553f100");
  EXPECT_EQ(slice(p, 56, 21), testing::bytes_of(path));
}

}  // namespace
}  // namespace orvel::common
