#include "domain/vorsa/presence/presence.hpp"

#include <gtest/gtest.h>

namespace tovu::domain::presence {
namespace {

TEST(PresenceTest, ViewState) {
  struct Case {
    View v;
    const char* want;
  } cases[] = {
      {{Basic::Closed, Call::Confirmed, Activity::None}, "unavailable"},
      {{Basic::Open, Call::Idle, Activity::Away}, "unavailable"},
      {{Basic::Unknown, Call::Idle, Activity::Busy}, "idle"},
      {{Basic::Unknown, Call::Unknown, Activity::None}, ""},
      {{Basic::Unknown, Call::Unknown, Activity::Busy}, "busy"},
      {{Basic::Unknown, Call::Unknown, Activity::OnThePhone}, "busy"},
      {{Basic::Open, Call::Early, Activity::Away}, "ringing"},
      {{Basic::Open, Call::Confirmed, Activity::None}, "busy"},
      {{Basic::Unknown, Call::Unknown, Activity::Ringing}, "ringing"},
      {{Basic::Open, Call::Unknown, Activity::None}, "idle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.State(), c.want) << static_cast<int>(c.v.Basic) << static_cast<int>(c.v.Call)
                                   << static_cast<int>(c.v.Activity);
  }
}

TEST(PresenceTest, StateOfPublication) {
  EXPECT_EQ(StateOf({false, Activity::None, ""}), "unavailable");
  EXPECT_EQ(StateOf({true, Activity::None, ""}), "idle");
  EXPECT_EQ(StateOf({true, Activity::Away, ""}), "unavailable");
  EXPECT_EQ(StateOf({true, Activity::Ringing, ""}), "ringing");
  EXPECT_EQ(StateOf({true, Activity::Busy, ""}), "busy");
}

TEST(PresenceTest, OwnPublication) {
  struct Case {
    bool in_call, dnd;
    const char* availability;
    Publication want;
  } cases[] = {
      {true, true, "away", {true, Activity::OnThePhone, "On the phone"}},
      {false, true, "", {true, Activity::Busy, "Busy"}},
      {false, false, "busy", {true, Activity::Busy, "Busy"}},
      {false, false, "Busy", {true, Activity::None, "Available"}},
      {false, false, "away", {true, Activity::Away, "Away"}},
      {false, false, "", {true, Activity::None, "Available"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Own(c.in_call, c.dnd, c.availability), c.want) << c.availability;
  }
}

}  // namespace
}  // namespace tovu::domain::presence
