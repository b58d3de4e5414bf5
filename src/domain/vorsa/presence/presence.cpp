#include "domain/vorsa/presence/presence.hpp"

namespace tovu::domain::presence {

State View::State() const {
  if (Basic == BasicClosed) return presence::State(StateUnavailable);
  if (Call == CallEarly) return presence::State(StateRinging);
  if (Call == CallConfirmed) return presence::State(StateBusy);
  if (Activity == ActivityAway) return presence::State(StateUnavailable);
  if (Call == CallIdle) return presence::State(StateIdle);
  if (Activity == ActivityRinging) return presence::State(StateRinging);
  if (Activity == ActivityOnThePhone || Activity == ActivityBusy) return presence::State(StateBusy);
  if (Basic == BasicOpen) return presence::State(StateIdle);
  return {};
}

State StateOf(const Publication& p) {
  if (!p.Open) return State(StateUnavailable);
  switch (p.Activity) {
    case Activity::Away: return State(StateUnavailable);
    case Activity::Ringing: return State(StateRinging);
    case Activity::OnThePhone:
    case Activity::Busy: return State(StateBusy);
    case Activity::None: break;
  }
  return State(StateIdle);
}

Publication Own(bool in_call, bool dnd, std::string_view availability) {
  if (in_call) return {true, Activity::OnThePhone, "On the phone"};
  if (dnd || availability == "busy") return {true, Activity::Busy, "Busy"};
  if (availability == "away") return {true, Activity::Away, "Away"};
  return {true, Activity::None, "Available"};
}

}  // namespace tovu::domain::presence
