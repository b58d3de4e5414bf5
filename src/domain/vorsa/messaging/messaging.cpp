#include "domain/vorsa/messaging/messaging.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace tovu::messaging {
namespace {

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Status CheckBody(std::string_view body) {
  if (IsBlank(body)) return base::Fail(base::Errorf("{}: empty", ErrInvalidBody));
  if (body.size() > kMaxBodyBytes) {
    return base::Fail(base::Errorf("{}: {} bytes > {}", ErrInvalidBody, body.size(), kMaxBodyBytes));
  }
  if (!base::ValidUtf8(body)) return base::Fail(base::Errorf("{}: not valid UTF-8", ErrInvalidBody));
  return {};
}

base::Status CheckID(std::string_view id) {
  if (IsBlank(id)) return base::Fail(base::Errorf("{}: empty message id", ErrInvalidState));
  return {};
}

}  // namespace

std::string String(Direction d) { return d == Direction::Out ? "out" : "in"; }

std::string String(Status s) {
  switch (s) {
    case Status::Pending: return "pending";
    case Status::Sent: return "sent";
    case Status::Failed: return "failed";
    case Status::Received: return "received";
  }
  return fmt::format("status({})", static_cast<int>(s));
}

Message RehydrateMessage(std::string id, Direction direction, std::string body, Status status,
                         int fail_code, TimePoint at) {
  Message m;
  m.id_ = std::move(id);
  m.direction_ = direction;
  m.body_ = std::move(body);
  m.status_ = status;
  m.fail_code_ = fail_code;
  m.at_ = at;
  return m;
}

base::Result<Conversation> NewConversation(std::string_view account_id, std::string_view peer) {
  if (IsBlank(peer)) return base::Fail(base::Errorf("{}: empty peer", ErrInvalidState));
  Conversation c;
  c.account_id_ = std::string(account_id);
  c.peer_ = std::string(peer);
  return c;
}

base::Result<Conversation> RehydrateConversation(std::string_view account_id, std::string_view peer,
                                                 std::vector<Message> messages) {
  auto c = NewConversation(account_id, peer);
  if (!c) return c;
  if (!messages.empty()) {
    // The last element's time, not the latest: the stored order is the truth.
    c->last_at_ = messages.back().At();
    c->messages_ = std::move(messages);
  }
  return c;
}

base::Result<Message> Conversation::QueueOutbound(std::string_view id, std::string_view body, TimePoint now) {
  if (auto s = CheckID(id); !s) return base::Fail(s.error());
  if (auto s = CheckBody(body); !s) return base::Fail(s.error());
  messages_.push_back(RehydrateMessage(std::string(id), Direction::Out, std::string(body), Status::Pending, 0, now));
  last_at_ = now;
  pending_.push_back(std::make_shared<EventMessageQueued>(account_id_, peer_, std::string(id), now));
  return messages_.back();
}

base::Result<Message> Conversation::ReceiveInbound(std::string_view id, std::string_view body, TimePoint now) {
  if (auto s = CheckID(id); !s) return base::Fail(s.error());
  if (auto s = CheckBody(body); !s) return base::Fail(s.error());
  messages_.push_back(RehydrateMessage(std::string(id), Direction::In, std::string(body), Status::Received, 0, now));
  ++unread_;
  last_at_ = now;
  pending_.push_back(
      std::make_shared<EventMessageReceived>(account_id_, peer_, std::string(id), std::string(body), now));
  return messages_.back();
}

base::Result<Message*> Conversation::FindPending(std::string_view id) {
  for (Message& m : messages_) {
    if (m.id_ != id) continue;
    if (m.status_ != Status::Pending) {
      return base::Fail(base::Errorf("{}: message {} is {}, not pending", ErrInvalidState, id, String(m.status_)));
    }
    return &m;
  }
  return base::Fail(base::Errorf("{}: {}", ErrUnknownMessage, id));
}

base::Status Conversation::MarkSent(std::string_view id, TimePoint now) {
  auto m = FindPending(id);
  if (!m) return base::Fail(m.error());
  (*m)->status_ = Status::Sent;
  pending_.push_back(std::make_shared<EventMessageSent>(account_id_, peer_, std::string(id), now));
  return {};
}

base::Status Conversation::MarkFailed(std::string_view id, int code, TimePoint now) {
  auto m = FindPending(id);
  if (!m) return base::Fail(m.error());
  (*m)->status_ = Status::Failed;
  (*m)->fail_code_ = code;
  pending_.push_back(std::make_shared<EventMessageSendFailed>(account_id_, peer_, std::string(id), code, now));
  return {};
}

void Conversation::MarkRead(TimePoint now) {
  if (unread_ <= 0) return;
  unread_ = 0;
  pending_.push_back(std::make_shared<EventConversationRead>(account_id_, peer_, now));
}

std::vector<shared::EventPtr> Conversation::DrainEvents() { return std::exchange(pending_, {}); }

}  // namespace tovu::messaging
