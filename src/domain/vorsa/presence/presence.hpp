// The presence vocabulary: the user's own publication, the view of a watched
// peer, the state texts shown for both, and the two presence events.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "domain/shared/shared.hpp"

namespace tovu::domain::presence {

using TimePoint = std::chrono::system_clock::time_point;

// What is shown for a person: "idle", "ringing", "busy", "unavailable", or
// empty when nothing is known.
using State = std::string;
inline constexpr std::string_view StateIdle = "idle";
inline constexpr std::string_view StateRinging = "ringing";
inline constexpr std::string_view StateBusy = "busy";
inline constexpr std::string_view StateUnavailable = "unavailable";

// The PIDF basic status.
enum class Basic : int { Unknown = 0, Open = 1, Closed = 2 };
inline constexpr Basic BasicOpen = Basic::Open;
inline constexpr Basic BasicClosed = Basic::Closed;

// The dialog state of a watched peer.
enum class Call : int { Unknown = 0, Idle = 1, Early = 2, Confirmed = 3 };
inline constexpr Call CallIdle = Call::Idle;
inline constexpr Call CallEarly = Call::Early;
inline constexpr Call CallConfirmed = Call::Confirmed;

enum class Activity : int { None = 0, Ringing = 1, OnThePhone = 2, Busy = 3, Away = 4 };
inline constexpr Activity ActivityRinging = Activity::Ringing;
inline constexpr Activity ActivityOnThePhone = Activity::OnThePhone;
inline constexpr Activity ActivityBusy = Activity::Busy;
inline constexpr Activity ActivityAway = Activity::Away;

struct Publication {
  bool Open = false;
  presence::Activity Activity = presence::Activity::None;
  std::string Note;
  friend bool operator==(const Publication&, const Publication&) = default;
};

struct View {
  presence::Basic Basic = presence::Basic::Unknown;
  presence::Call Call = presence::Call::Unknown;
  presence::Activity Activity = presence::Activity::None;

  // Dialog state outranks the published activity, except that a closed basic
  // status outranks everything and "away" outranks an idle dialog.
  presence::State State() const;
  friend bool operator==(const View&, const View&) = default;
};

// Never empty.
State StateOf(const Publication& p);

// The publication wanted for the user.
Publication Own(bool in_call, bool dnd, std::string_view availability);

struct EventPresenceChanged final : shared::DomainEvent {
  std::string ContactID;
  presence::State State;
  TimePoint At;
  EventPresenceChanged(std::string contact_id, presence::State state, TimePoint at)
      : ContactID(std::move(contact_id)), State(std::move(state)), At(at) {}
  std::string_view EventName() const override { return "presence:changed"; }
  TimePoint OccurredAt() const override { return At; }
};

struct EventOwnPresenceChanged final : shared::DomainEvent {
  std::string Availability;
  presence::State State;
  std::string Published;  // "pending", "accepted", "refused" or empty
  int Code = 0;
  TimePoint At;
  EventOwnPresenceChanged(std::string availability, presence::State state, std::string published, int code,
                          TimePoint at)
      : Availability(std::move(availability)), State(std::move(state)), Published(std::move(published)),
        Code(code), At(at) {}
  std::string_view EventName() const override { return "presence:own"; }
  TimePoint OccurredAt() const override { return At; }
};

}  // namespace tovu::domain::presence
