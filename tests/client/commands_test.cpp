/*
 * Feeds command texts to the reader, turns what it accepts into host actions and compares these
 * with the expected ones, then checks the text form of events. A command takes two steps:
 * deserialize_command judges the form and the field types, and command_to_action judges the
 * values. So a text can fail at the first step, or pass it and still ask for nothing. The tables
 * keep these two outcomes apart, and a change that moves a check from one step to the other shows
 * up here.
 */
#include "orvel-client/viewer/commands.hpp"

#include <gtest/gtest.h>

#include "orvel-client/decoder/decoder.hpp"
#include "orvel-client/lib/callbacks.hpp"
#include "orvel-client/viewer/events.hpp"

namespace orvel::client::viewer {
namespace {

using M = common::SessionMessage;
using V2S = core::ipc::ViewerToService;

// Wraps a session message in both layers it travels in, the service message and the send action.
// The optional return type lets a row hold this result or std::nullopt in the same column.
std::optional<HostAction> send(M m) { return action::Send{V2S::Session{std::move(m)}}; }

// An accepted row whose action is std::nullopt stands for a well-formed command that leads to
// nothing. In a refused row the action is never looked at, so it is left as {}.
struct Case {
  std::string text;
  bool accepted;                  // the reader takes it
  std::optional<HostAction> action;  // what it asks for, when accepted
};

// The ASSERT ends the table at the first row with the wrong verdict, while a wrong action is only
// recorded and the later rows still run.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto command = deserialize_command(c.text);
    // The error is read only when there is no command, so a text refused against expectation also
    // prints the reader's reason.
    ASSERT_EQ(command.has_value(), c.accepted) << c.text << (command ? "" : ": " + command.error().text());
    if (!command) continue;
    EXPECT_TRUE(command_to_action(std::move(*command)) == c.action) << c.text;
  }
}

// The array form gives the fields by position after the name, so its length must fit: select_all
// has no fields and a second element is refused. The object form takes members in any order, with
// "id" before "cmd" if need be. Only white space may surround the one value, and command names are
// matched by exact case.
TEST(Commands, TheReaderTakesOneCommandObjectOrItsArrayForm) {
  check({
      {R"({"cmd":"select_all","x":1})", true, send(M::SelectAll{})},
      {R"(["select_all"])", true, send(M::SelectAll{})},
      {R"(["select_all",1])", false, {}},
      {R"({"cmd":"select_all"}{"cmd":"select_all"})", false, {}},
      {" \t\r\n{\"cmd\":\"ctrl_alt_del\"}\n ", true, send(M::CtrlAltDel{})},
      {"", false, {}},
      {R"("select_all")", false, {}},
      {R"({"id":3,"cmd":"select_monitor"})", true, send(M::SelectMonitor{3})},
      {R"({"cmd":"select_all","cmd":"select_all"})", false, {}},
      {R"({"cmd":"Select_all"})", false, {}},
      {R"({"cmd":6})", false, {}},
      {R"({"x":1})", false, {}},
      {R"({"cmd":"request_keyframe","deep":[[[[]]]]})", true, send(M::RequestKeyframe{})},
      {R"({"cmd":"key","scancode":30,"extended":false,"down":true,"down":false})", false, {}},
      {R"({"cmd":"close"})", true, action::Send{V2S::Close{}}},
  });
}

// A member that is no field of the command is skipped unread; only the command's own fields
// (and cmd) may not repeat.
TEST(Commands, MembersThatAreNoFieldsAreSkippedWhateverTheyHold) {
  // The rule holds at each depth. Inside a share entry "tag" may repeat, but "name" may not. A
  // quality written as an object must hold exactly one key, so "speed" given twice is refused.
  check({
      {R"({"cmd":"select_all","x":{"a":1,"a":2}})", true, send(M::SelectAll{})},
      {R"({"note":1,"cmd":"close","note":2})", true, action::Send{V2S::Close{}}},
      {R"({"cmd":"key","scancode":30,"extended":false,"down":true,"meta":[{"k":1,"k":[]}]})", true,
       send(M::Key{30, false, true})},
      {R"({"cmd":"select_monitor","id":4,"id":4})", false, {}},
      {R"({"cmd":"drive_share","shares":[{"name":"a","path":"/x","tag":1,"tag":2}],"writable":false})", true,
       action::Drive{drive::Share{{SharedFolder{"a", "/x"}}, false}}},
      {R"({"cmd":"drive_share","shares":[{"name":"a","name":"b","path":"/x"}],"writable":false})", false, {}},
      {R"({"cmd":"settings","quality":{"speed":null,"speed":null},"max_fps":30})", false, {}},
  });
}

TEST(Commands, NestingDeeperThan127LevelsIsRefused) {
  // The command's own braces count as the first level, so the loops add levels - 1 brackets: 126
  // for nested(127), 127 for nested(128). The limit applies although "skip" is no field and its
  // value is not used.
  auto nested = [](int levels) {
    std::string inner;
    for (int i = 1; i < levels; ++i) inner += "[";
    for (int i = 1; i < levels; ++i) inner += "]";
    // With one level there are no brackets, and 0 keeps the member a valid value.
    return R"({"cmd":"select_all","skip":)" + (inner.empty() ? std::string("0") : inner) + "}";
  };
  EXPECT_TRUE(deserialize_command(nested(127)));
  EXPECT_FALSE(deserialize_command(nested(128)));
}

// Coordinates are JSON integers from 0 to 65535. 1.0 and 1e3 are refused although their values are
// whole, because they are written as floating-point numbers. A missing or null monitor gives the
// plain message, and a number gives the "On" message with the monitor in front of the coordinates.
// The array form can't leave the monitor out and has to say null.
TEST(Commands, PointerFieldsAreCheckedAsTheirTypes) {
  // The button name is just a string to the reader, so "Left" and "back" are accepted and then
  // lead to no action. A wrong type, such as 1 for "down", is refused at once. Wheel steps cover
  // the signed 16-bit range, -32768 to 32767.
  check({
      {R"({"cmd":"mouse_move","x":1,"y":2})", true, send(M::MouseMove{1, 2})},
      {R"({"cmd":"mouse_move","x":1,"y":2,"monitor":null})", true, send(M::MouseMove{1, 2})},
      {R"({"cmd":"mouse_move","x":1,"y":2,"monitor":2})", true, send(M::MouseMoveOn{2, 1, 2})},
      {R"({"cmd":"mouse_move","x":65535,"y":0})", true, send(M::MouseMove{65535, 0})},
      {R"({"cmd":"mouse_move","x":65536,"y":0})", false, {}},
      {R"({"cmd":"mouse_move","x":-1,"y":0})", false, {}},
      {R"({"cmd":"mouse_move","x":1.0,"y":0})", false, {}},
      {R"({"cmd":"mouse_move","x":1e3,"y":0})", false, {}},
      {R"({"cmd":"mouse_move","x":"1","y":0})", false, {}},
      {R"(["mouse_move",1,2,null])", true, send(M::MouseMove{1, 2})},
      {R"(["mouse_move",1,2])", false, {}},
      {R"({"cmd":"mouse_button","button":"x2","down":true,"x":0,"y":0})", true,
       send(M::MouseButton{common::Button::X2, true, 0, 0})},
      {R"({"cmd":"mouse_button","button":"right","down":false,"x":5,"y":6,"monitor":1})", true,
       send(M::MouseButtonOn{1, common::Button::Right, false, 5, 6})},
      {R"({"cmd":"mouse_button","button":"Left","down":true,"x":0,"y":0})", true, std::nullopt},
      {R"({"cmd":"mouse_button","button":"back","down":true,"x":0,"y":0})", true, std::nullopt},
      {R"({"cmd":"mouse_button","button":"left","x":0,"y":0})", false, {}},
      {R"({"cmd":"mouse_button","button":"left","down":1,"x":0,"y":0})", false, {}},
      {R"({"cmd":"mouse_wheel","delta_x":-32768,"delta_y":32767})", true, send(M::MouseWheel{-32768, 32767})},
      {R"({"cmd":"mouse_wheel","delta_x":-32769,"delta_y":0})", false, {}},
      {R"({"cmd":"key","scancode":29,"extended":true,"down":true})", true, send(M::Key{29, true, true})},
  });
}

TEST(Commands, ChooseSettingsClipboardAndTheRest) {
  // The longest clipboard text that is still sent, 1048576 bytes. With one byte more the reader
  // still accepts the command, but no action follows.
  const std::string limit(1048576, 'a');
  const auto codecs = supported_codecs();
  // A settings message carries the client's own codec list, which the command text doesn't
  // contain. The expected list therefore comes from the same call, in the same order.
  std::vector<common::VideoCodec> offered;
  for (auto c : codecs) offered.push_back(static_cast<common::VideoCodec>(c));
  // max_fps is read as 0 to 255 and then brought into 5 to 60: 0 becomes 5, 255 becomes 60, 30
  // stays, and 256 is already refused by the reader. A method other than "password" falls back to
  // Authorized and keeps any password given. Request numbers use all 32 unsigned bits, so
  // 2147483648 passes and 4294967296 does not.
  check({
      {R"({"cmd":"choose","method":"password","password":"pw"})", true,
       action::Send{V2S::Choose{common::AuthMode::Password, "pw"}}},
      {R"({"cmd":"choose","method":"open"})", true, action::Send{V2S::Choose{common::AuthMode::Authorized, std::nullopt}}},
      {R"({"cmd":"choose","method":""})", true, action::Send{V2S::Choose{common::AuthMode::Authorized, std::nullopt}}},
      {R"({"cmd":"choose","method":"Password","password":"pw"})", true,
       action::Send{V2S::Choose{common::AuthMode::Authorized, "pw"}}},
      {R"(["choose","password"])", false, {}},
      {R"(["choose","password",null])", true, action::Send{V2S::Choose{common::AuthMode::Password, std::nullopt}}},
      {R"({"cmd":"settings","quality":"speed","max_fps":0})", true, send(M::Settings{offered, common::Quality::Speed, 5})},
      {R"({"cmd":"settings","quality":"quality","max_fps":255})", true, send(M::Settings{offered, common::Quality::Quality, 60})},
      {R"({"cmd":"settings","quality":{"balanced":null},"max_fps":30})", true,
       send(M::Settings{offered, common::Quality::Balanced, 30})},
      {R"({"cmd":"settings","quality":{"speed":{}},"max_fps":30})", true, send(M::Settings{offered, common::Quality::Speed, 30})},
      {R"({"cmd":"settings","quality":"balanced","max_fps":256})", false, {}},
      {R"({"cmd":"settings","quality":"Balanced","max_fps":30})", false, {}},
      {R"({"cmd":"clipboard","text":")" + limit + R"("})", true, send(M::Clipboard{limit})},
      {R"({"cmd":"clipboard","text":")" + limit + R"(b"})", true, std::nullopt},
      {R"({"cmd":"audio","enabled":true})", true, action::Audio{true}},
      {R"({"cmd":"fs_list","request":2147483648,"path":"C:/"})", true, send(M::FsList{0x80000000u, "C:/"})},
      {R"({"cmd":"fs_mkdir","request":7,"path":"x"})", true, send(M::FsMkdir{7, "x"})},
      {R"({"cmd":"fs_list","request":4294967296,"path":""})", false, {}},
      {R"({"cmd":"upload","transfer":1,"local":"/tmp/a","remote_dir":"D:/"})", true,
       action::Transfer{transfer::Upload{1, "/tmp/a", "D:/"}}},
      {R"({"cmd":"download","transfer":2,"remote":"D:/x","is_dir":true,"local_dir":"/tmp"})", true,
       action::Transfer{transfer::Download{2, "D:/x", true, "/tmp"}}},
      {R"({"cmd":"cancel_transfer","transfer":2})", true, action::Transfer{transfer::Cancel{2}}},
      {R"({"cmd":"drive_stop"})", true, action::Drive{drive::Stop{}}},
  });
  // Order matters in this comparison: HEVC (1) stands before H.264 (0).
  EXPECT_EQ(codecs, (std::vector<std::uint8_t>{1, 0}));
}

// Unusable entries are dropped one by one and the rest are shared. If none is left, or the list
// was empty, there is no action at all. An entry of the wrong shape, such as one without a path,
// makes the reader refuse the whole command.
TEST(Commands, SharesAreKeptByTheirNamesAndAbsolutePaths) {
  auto share = [](std::vector<SharedFolder> kept, bool writable = false) {
    return std::optional<HostAction>(action::Drive{drive::Share{std::move(kept), writable}});
  };
  // Names are trimmed and compared without regard to ASCII case, and the first one wins: " Docs "
  // is kept as "Docs" and "DOCS" is dropped. The relative path in the second row removes its entry
  // before names are compared, so the later "Docs" stays. "É" and "é" count as two names.
  check({
      {R"({"cmd":"drive_share","shares":[{"name":" Docs ","path":"/home/a"},{"name":"DOCS","path":"/home/b"}],"writable":true})",
       true, share({{"Docs", "/home/a"}}, true)},
      {R"({"cmd":"drive_share","shares":[{"name":"docs","path":"home/a"},{"name":"Docs","path":"/home/b"}],"writable":false})",
       true, share({{"Docs", "/home/b"}})},
      {R"({"cmd":"drive_share","shares":[["É","/a"],["é","/b"]],"writable":false})", true, share({{"É", "/a"}, {"é", "/b"}})},
      {R"({"cmd":"drive_share","shares":[{"name":".","path":"/a"},{"name":"..","path":"/a"},{"name":"a/b","path":"/a"},)"
       R"({"name":"c:","path":"/a"},{"name":"d\\e","path":"/a"},{"name":"  ","path":"/a"},{"name":"","path":"/a"}],"writable":false})",
       true, std::nullopt},
      {R"({"cmd":"drive_share","shares":[],"writable":false})", true, std::nullopt},
      {R"({"cmd":"drive_share","shares":{"name":"a","path":"/a"},"writable":false})", false, {}},
      {R"({"cmd":"drive_share","shares":[{"name":"a"}],"writable":false})", false, {}},
      {R"({"cmd":"drive_share","shares":[{"name":"a","path":"/a","extra":[1]}],"writable":false})", true,
       share({{"a", "/a"}})},
  });
}

// Key order is part of the expected text, so "direct" comes before "event".
TEST(Events, TheTextFormSortsKeysAndEscapesControls) {
  using events::Value;
  // A missing reason is written as null, and the key stays.
  EXPECT_EQ(event_text(events::closed(std::nullopt)), R"({"event":"closed","reason":null})");
  EXPECT_EQ(event_text(events::closed(common::CloseReason::LocalUserClosed)), R"({"event":"closed","reason":"LocalUserClosed"})");
  EXPECT_EQ(event_text(events::established(common::AuthMode::Password)), R"({"event":"established","mode":"password"})");
  EXPECT_EQ(event_text(events::path(false)), R"({"direct":false,"event":"path"})");
  // A mode number without a name of its own, here 7, gives "authorized", the same fallback that an
  // unknown method gets above.
  EXPECT_EQ(event_text(events::auth_mode_name(7)), R"("authorized")");
  EXPECT_EQ(event_text(events::clipboard(M::Clipboard{"\x01\x1f/\xc3\xa9\t"})), "{\"event\":\"clipboard\",\"text\":\"\\u0001\\u001f/\xc3\xa9\\t\"}");
  EXPECT_EQ(event_text(events::video_error("x")), R"({"event":"video_error","message":"x"})");
}

}  // namespace
}  // namespace orvel::client::viewer
