// A text conversation between one of the user's accounts and one peer: the
// messages in order, their delivery status, the unread count and the time of
// the last activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "domain/shared/shared.hpp"

namespace tovu::messaging {

using TimePoint = std::chrono::system_clock::time_point;

inline const base::Sentinel ErrInvalidState{"messaging: invalid state"};
inline const base::Sentinel ErrInvalidBody{"messaging: invalid body"};
inline const base::Sentinel ErrUnknownMessage{"messaging: unknown message"};

inline constexpr std::size_t kMaxBodyBytes = 8192;

enum class Direction : int { In = 0, Out = 1 };
// "out" for Out, "in" for every other value.
std::string String(Direction d);

enum class Status : int { Pending = 0, Sent = 1, Failed = 2, Received = 3 };
// "pending", "sent", "failed", "received"; "status(%d)" otherwise.
std::string String(Status s);

class Message {
 public:
  Message() = default;
  const std::string& ID() const { return id_; }
  messaging::Direction Direction() const { return direction_; }
  const std::string& Body() const { return body_; }
  messaging::Status Status() const { return status_; }
  int FailCode() const { return fail_code_; }
  TimePoint At() const { return at_; }

 private:
  friend class Conversation;
  friend Message RehydrateMessage(std::string id, messaging::Direction direction, std::string body,
                                  messaging::Status status, int fail_code, TimePoint at);
  std::string id_;
  messaging::Direction direction_ = messaging::Direction::In;
  std::string body_;
  messaging::Status status_ = messaging::Status::Pending;
  int fail_code_ = 0;
  TimePoint at_{};
};

// Rebuilds a stored message field by field, without checks.
Message RehydrateMessage(std::string id, Direction direction, std::string body, Status status,
                         int fail_code, TimePoint at);

struct EventMessageQueued final : shared::DomainEvent {
  std::string AccountID, Peer, MessageID;
  TimePoint At;
  EventMessageQueued(std::string a, std::string p, std::string m, TimePoint at)
      : AccountID(std::move(a)), Peer(std::move(p)), MessageID(std::move(m)), At(at) {}
  std::string_view EventName() const override { return "message:statusChanged"; }
  TimePoint OccurredAt() const override { return At; }
};

struct EventMessageSent final : shared::DomainEvent {
  std::string AccountID, Peer, MessageID;
  TimePoint At;
  EventMessageSent(std::string a, std::string p, std::string m, TimePoint at)
      : AccountID(std::move(a)), Peer(std::move(p)), MessageID(std::move(m)), At(at) {}
  std::string_view EventName() const override { return "message:statusChanged"; }
  TimePoint OccurredAt() const override { return At; }
};

struct EventMessageSendFailed final : shared::DomainEvent {
  std::string AccountID, Peer, MessageID;
  int Code;
  TimePoint At;
  EventMessageSendFailed(std::string a, std::string p, std::string m, int code, TimePoint at)
      : AccountID(std::move(a)), Peer(std::move(p)), MessageID(std::move(m)), Code(code), At(at) {}
  std::string_view EventName() const override { return "message:statusChanged"; }
  TimePoint OccurredAt() const override { return At; }
};

struct EventMessageReceived final : shared::DomainEvent {
  std::string AccountID, Peer, MessageID, Body;
  TimePoint At;
  EventMessageReceived(std::string a, std::string p, std::string m, std::string body, TimePoint at)
      : AccountID(std::move(a)), Peer(std::move(p)), MessageID(std::move(m)), Body(std::move(body)), At(at) {}
  std::string_view EventName() const override { return "message:received"; }
  TimePoint OccurredAt() const override { return At; }
};

struct EventConversationRead final : shared::DomainEvent {
  std::string AccountID, Peer;
  TimePoint At;
  EventConversationRead(std::string a, std::string p, TimePoint at)
      : AccountID(std::move(a)), Peer(std::move(p)), At(at) {}
  std::string_view EventName() const override { return "message:conversationRead"; }
  TimePoint OccurredAt() const override { return At; }
};

class Conversation {
 public:
  const std::string& AccountID() const { return account_id_; }
  const std::string& Peer() const { return peer_; }
  int Unread() const { return unread_; }
  std::optional<TimePoint> LastMessageAt() const { return last_at_; }
  // A copy: changing it leaves the conversation as it is.
  std::vector<Message> Messages() const { return messages_; }

  base::Result<Message> QueueOutbound(std::string_view id, std::string_view body, TimePoint now);
  base::Result<Message> ReceiveInbound(std::string_view id, std::string_view body, TimePoint now);
  base::Status MarkSent(std::string_view id, TimePoint now);
  base::Status MarkFailed(std::string_view id, int code, TimePoint now);
  void MarkRead(TimePoint now);

  // The events recorded so far, oldest first; the list is left empty.
  std::vector<shared::EventPtr> DrainEvents();

 private:
  friend base::Result<Conversation> NewConversation(std::string_view account_id, std::string_view peer);
  friend base::Result<Conversation> RehydrateConversation(std::string_view account_id, std::string_view peer,
                                                          std::vector<Message> messages);
  Conversation() = default;
  base::Result<Message*> FindPending(std::string_view id);

  std::string account_id_;
  std::string peer_;
  std::vector<Message> messages_;
  int unread_ = 0;
  std::optional<TimePoint> last_at_;
  std::vector<shared::EventPtr> pending_;
};

base::Result<Conversation> NewConversation(std::string_view account_id, std::string_view peer);
base::Result<Conversation> RehydrateConversation(std::string_view account_id, std::string_view peer,
                                                 std::vector<Message> messages);

}  // namespace tovu::messaging
