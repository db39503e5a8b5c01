// Control lines: what a member that is no field may hold, and how deep a line may nest.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel-core/local/control.hpp"

namespace orvel::core::local {
namespace {

std::string nested_line(std::size_t levels) {
  // The request object is the first level.
  return R"({"id":1,"cmd":"get_status","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(RequestLineMembers, SkippedWhateverTheyHoldButFieldsMayNotRepeat) {
  struct Case {
    std::string line;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"get_status","extra":{"a":1,"a":2}})", true},
      {R"({"id":1,"extra":1,"cmd":"get_status","extra":2})", true},
      {R"({"id":1,"cmd":"set_name","name":"Desk","x":[{"k":[],"k":{}}]})", true},
      {R"({"id":1,"cmd":"admin","op":{"op":"revoke_point","id":7,"why":{"a":0,"a":1}}})", true},
      {R"({"id":1,"cmd":"set_name","name":"a","name":"b"})", false},
      {R"({"id":1,"cmd":"get_status","cmd":"get_status"})", false},
      {R"({"id":1,"cmd":"admin","op":{"op":"revoke_point","id":7,"id":8}})", false},
      {nested_line(128), true},
      {nested_line(129), false},
  };
  for (const auto& c : cases) {
    auto out = parse_line(c.line);
    EXPECT_EQ(std::holds_alternative<Request>(out), c.accepted)
        << c.line.substr(0, 80) << " -> "
        << (std::holds_alternative<Response>(out) ? std::get<Response>(out).message.value_or("") : "");
  }
}

}  // namespace
}  // namespace orvel::core::local
