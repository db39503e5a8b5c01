/*
 * Checks how a State becomes JSON text and is read back, how that text is loaded from and saved to
 * state.json in a directory, and how StateStore changes it. The JSON tests work on strings alone;
 * the Store tests each get a fresh temporary directory, and several read the file again to compare
 * disk with memory. Saving goes through state.json.tmp, so a directory placed at that name is how
 * the tests make a save fail. The last test covers the choice of data directory from the
 * environment.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "orvel-core/store/state.hpp"

namespace orvel::core::store {
namespace {

namespace fs = std::filesystem;

// mkdtemp creates the directory and writes its unique name over the six X's in place, so the
// pattern must be a writable string, which the returned path copies before it goes away.
fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "orvel-store-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A file that cannot be opened gives an empty string here, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content; the stream closes on return, so the next load sees the complete
// text.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

// Fills every field the JSON has with something other than its default, except revoked, so a field
// lost in a round trip shows up as a difference. The quotes in the name exercise escaping, and the
// counting seed (0 to 31) and salt (200 to 215) make a wrong byte order visible.
State full_state() {
  State s;
  s.server = ServerEndpoint{"orvel.example", 443, false};
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  s.identity.emplace(seed);
  s.point_id = 123456789;
  s.organization = "Acme";
  s.name = "Desk \"1\"";
  StoredPassword p;
  for (std::size_t i = 0; i < 16; ++i) p.params.salt[i] = static_cast<std::uint8_t>(200 + i);
  p.params.m_cost = 19456;
  p.params.t_cost = 2;
  p.params.p_cost = 1;
  p.verifier.fill(0xff);
  s.password = p;
  s.update_attempt = UpdateAttempt{"26.344.4", 1700000000};
  s.relaunch_ui = true;
  s.enroll_error = "timed out";
  return s;
}

// gtest builds a new fixture for each test and calls TearDown even after a failed ASSERT, so no
// test sees another's files.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(StateJson, WritesTenKeysInOrderPrettyPrinted) {
  EXPECT_EQ(state_to_json(State{}),
            "{\n  \"server\": null,\n  \"identity\": null,\n  \"point_id\": null,\n  \"organization\": null,\n"
            "  \"name\": null,\n  \"password\": null,\n  \"revoked\": false,\n  \"update_attempt\": null,\n"
            "  \"relaunch_ui\": false,\n  \"enroll_error\": null\n}");
  auto text = state_to_json(full_state());
  EXPECT_NE(text.find("  \"server\": {\n    \"host\": \"orvel.example\",\n    \"port\": 443,\n    \"plaintext\": false\n  },"),
            std::string::npos)
      << text;
  // The 32 seed bytes 0 to 31 as padded base64: ten groups of three bytes give 40 characters, the
  // last two bytes give three more and one "=", 44 in all. The salt below is written as an array
  // of numbers instead.
  EXPECT_NE(text.find("\"identity\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\""), std::string::npos);
  EXPECT_NE(text.find("      \"salt\": [\n        200,\n        201,"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"update_attempt\": [\n    \"26.344.4\",\n    1700000000\n  ],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"Desk \\\"1\\\"\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = state_from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full_state());
}

// Each text is either accepted or must fail with a message containing the given fragment. The
// 31-byte and 33-byte identities are also 44 characters long, so only the decoded length tells
// them from a good one. Port 65536 is one more than 16 bits hold.
TEST(StateJson, ReadingRules) {
  const std::string id44 = "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"";
  struct Case {
    std::string text;
    std::optional<std::string> error;  // empty: accepted
  } cases[] = {
      {"{}", {}},
      {"  {\"revoked\": true, \"unknown\": [1, {\"x\": 2}]}  ", {}},
      {R"({"server": {"host": "h", "port": 1}})", {}},
      {R"({"server": {"host": "h"}})", "missing field `port` at `server`"},
      {R"({"server": {"host": "h", "port": 65536}})", "invalid value"},
      {R"({"identity": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="})", "invalid base64 or length"},  // 31 bytes
      {R"({"identity": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"})", "invalid base64 or length"},  // 33 bytes
      {R"({"identity": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})", "invalid base64 or length"},   // no padding
      {R"({"identity": 5})", "expected 32 bytes"},
      {"{\"identity\": " + id44 + ", \"point_id\": 7}", {}},
      {R"({"password": {"params": {"salt": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0], "m_cost": 1, "t_cost": 1, "p_cost": 1}}})",
       "missing field `verifier` at `password`"},
      {R"({"password": {"params": {"salt": [0], "m_cost": 1, "t_cost": 1, "p_cost": 1}, "verifier": )" + id44 + "}}",
       "expected an array of length 16"},
      {R"({"revoked": true, "revoked": false})", "duplicate field `revoked`"},
      {R"({"update_attempt": ["1.2", 5, 6]})", "expected a tuple of size 2"},
      {R"({"point_id": 1.0})", "invalid type"},
      {R"("text")", "expected struct State"},
      {R"({} x)", "trailing"},
  };
  for (const auto& c : cases) {
    auto r = state_from_json(c.text);
    if (!c.error) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().text().find(*c.error), std::string::npos) << c.text << ": " << r.error().text();
    }
  }
  // A missing plaintext reads as false, and an explicit null is the same as an absent key.
  auto partial = state_from_json(R"({"server": {"host": "h", "port": 1}, "name": null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->server, (ServerEndpoint{"h", 1, false}));
  EXPECT_FALSE(partial->name);
}

TEST_F(Store, LoadMissingDamagedAndUnknownKeys) {
  auto fresh = load_state(dir_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, State{});
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));  // nothing written until the first change

  // The repeated key stands on the third line of this text, which is the line the error must name.
  // Afterwards the damaged file must still hold exactly these bytes.
  write_file(dir_ / "state.json", "{\n  \"revoked\": true,\n  \"revoked\": true\n}");
  auto damaged = load_state(dir_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, IoError::Kind::InvalidData);
  EXPECT_NE(damaged.error().text().find("duplicate field `revoked`"), std::string::npos) << damaged.error().text();
  EXPECT_NE(damaged.error().text().find("line 3"), std::string::npos) << damaged.error().text();
  EXPECT_EQ(read_file(dir_ / "state.json"), "{\n  \"revoked\": true,\n  \"revoked\": true\n}");

  // An unknown key is accepted on load but not kept, so the next save drops it.
  write_file(dir_ / "state.json", R"({"name": "n", "legacy": 1})");
  auto loaded = load_state(dir_);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_state(dir_, *loaded));
  EXPECT_EQ(read_file(dir_ / "state.json").find("legacy"), std::string::npos);
}

// The directory does not exist yet, so the save has to create it, with rights for the owner alone.
TEST_F(Store, SaveIsPrivateAndAtomic) {
  auto sub = dir_ / "data";
  ASSERT_TRUE(save_state(sub, full_state()));
  // st_mode also carries the file type, hence the 0777 mask before comparing.
  struct stat st{};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((sub / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(sub / "state.json.tmp"));
  auto back = load_state(sub);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full_state());

  // A stale temporary file with wide rights is replaced by a private one.
  write_file(sub / "state.json.tmp", "junk");
  ::chmod((sub / "state.json.tmp").c_str(), 0666);
  ASSERT_TRUE(save_state(sub, State{}));
  ASSERT_EQ(::stat((sub / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Store, FailedSaveChangesNothing) {
  int notified = 0;
  StateStore store(dir_, State{}, [&] { ++notified; });
  ASSERT_TRUE(store.set_point_name("First"));
  EXPECT_EQ(notified, 1);

  // state.json.tmp cannot be created: the change must not take effect anywhere.
  fs::create_directory(dir_ / "state.json.tmp");
  // A directory cannot be opened for writing even by root, so this failure does not depend on who
  // runs the tests, as one made with file rights would.
  auto failed = store.set_stored_password(StoredPassword{});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(store.snapshot().password);  // a Point without a password would admit everyone
  EXPECT_FALSE(store.set_point_name("Second"));
  EXPECT_EQ(store.snapshot().name, "First");
  // The callback ran for the first name only; neither failed change may announce itself.
  EXPECT_EQ(notified, 1);
  auto on_disk = load_state(dir_);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->name, "First");

  // The directory is empty, so a plain remove is enough, and the same store must then save again
  // without being rebuilt.
  fs::remove(dir_ / "state.json.tmp");
  ASSERT_TRUE(store.set_point_name("Second"));
  EXPECT_EQ(store.snapshot().name, "Second");
  EXPECT_EQ(notified, 2);
}

// Revocation only takes rights away, so unlike the other changes it holds even when it cannot
// be saved; the next successful save writes it.
TEST_F(Store, RevocationHoldsWhenItsSaveFails) {
  int notified = 0;
  StateStore store(dir_, State{}, [&] { ++notified; });
  fs::create_directory(dir_ / "state.json.tmp");
  EXPECT_FALSE(store.mark_revoked());
  EXPECT_TRUE(store.snapshot().revoked);
  // The change took effect in memory, so listeners are told although the call reported failure.
  EXPECT_EQ(notified, 1);

  fs::remove(dir_ / "state.json.tmp");
  // Setting an unrelated field writes the whole state, and that carries the pending revocation to
  // disk.
  ASSERT_TRUE(store.set_point_name("Later"));
  auto on_disk = load_state(dir_);
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->revoked);
}

// One store goes through the whole sequence, and each step relies on the state left by the one
// before: not enrolled, enrolled, revoked, enrolled again.
TEST_F(Store, UpdateOperations) {
  StateStore store(dir_, State{});
  ServerEndpoint setup{"setup.example", 443, false};
  ServerEndpoint enrolled_at{"orvel.example", 8443, true};

  ASSERT_TRUE(store.record_enroll_error("timed out", setup));  // not enrolled: the server is taken
  EXPECT_EQ(store.snapshot().server, setup);

  // Set before enrolling to show that enrollment keeps the name, while it replaces the server and
  // clears the earlier error text.
  ASSERT_TRUE(store.set_point_name("Desk"));
  auto key = common::SigningKey::generate();
  ASSERT_TRUE(store.save_enrollment(enrolled_at, key, 42, "Acme"));
  auto s = store.snapshot();
  EXPECT_TRUE(s.enrolled());
  EXPECT_EQ(s.server, enrolled_at);
  EXPECT_EQ(s.identity->array(), key.seed().array());
  EXPECT_EQ(s.point_id, 42u);
  EXPECT_EQ(s.organization, "Acme");
  EXPECT_EQ(s.name, "Desk");
  EXPECT_FALSE(s.enroll_error);

  ASSERT_TRUE(store.record_enroll_error("again", setup));  // enrolled: only the text changes
  EXPECT_EQ(store.snapshot().server, enrolled_at);
  EXPECT_EQ(store.snapshot().enroll_error, "again");

  ASSERT_TRUE(store.mark_revoked());
  EXPECT_FALSE(store.snapshot().enrolled());
  ASSERT_TRUE(store.record_enroll_error("revoked", setup));  // revoked counts as not enrolled
  EXPECT_EQ(store.snapshot().server, setup);
  // Enrolling again lifts the revocation.
  ASSERT_TRUE(store.save_enrollment(enrolled_at, key, 43, "Acme"));
  EXPECT_FALSE(store.snapshot().revoked);

  // Taken before the call, so the recorded time can be equal or later but not earlier.
  auto before = unix_now();
  ASSERT_TRUE(store.record_update_attempt("26.400.1"));
  s = store.snapshot();
  EXPECT_TRUE(s.relaunch_ui);
  EXPECT_EQ(s.update_attempt->version, "26.400.1");
  EXPECT_GE(s.update_attempt->at, before);
  ASSERT_TRUE(store.clear_relaunch_ui());
  EXPECT_FALSE(store.snapshot().relaunch_ui);

  // After all these changes the file must match memory field by field, so no operation may skip
  // its save.
  auto on_disk = load_state(dir_);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, store.snapshot());
}

TEST(DataDir, FromTheEnvironmentUnlessUnsetOrEmpty) {
  const char* saved = std::getenv("ORVEL_DATA_DIR");
  // Copied into a string because setenv and unsetenv may invalidate the pointer getenv returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::vector<std::pair<std::optional<std::string>, fs::path>> cases{
      {std::nullopt, "/var/lib/vantorelle"}, {"", "/var/lib/vantorelle"}, {"/srv/points", "/srv/points"}};
  // The variable changes between calls within one process, so data_dir() must read it anew each
  // time. An empty value counts as unset: both give the default path.
  for (const auto& [value, expected] : cases) {
    if (value) ::setenv("ORVEL_DATA_DIR", value->c_str(), 1);
    else ::unsetenv("ORVEL_DATA_DIR");
    EXPECT_EQ(data_dir(), expected) << value.value_or("(unset)");
  }
  // Puts the variable back, including the case where it was not set at all, so tests that run
  // later in this process see the original environment.
  if (previous) ::setenv("ORVEL_DATA_DIR", previous->c_str(), 1);
  else ::unsetenv("ORVEL_DATA_DIR");
}

}  // namespace
}  // namespace orvel::core::store
