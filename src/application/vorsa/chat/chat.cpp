/*
 * Keeps text conversations in memory, one thread per account and canonical peer, and runs sending,
 * receiving and marking read as changes to such a thread. Each use case hands Store::With a
 * callback that edits the conversation and publishes its events under mu_. With then copies the
 * messages, and Save writes the copy once mu_ is released. A send makes two such passes, one to
 * queue the message and one to record the outcome, with no store lock held while the transport
 * works.
 */
#include "application/vorsa/chat/chat.hpp"

#include <utility>

#include "base/text.hpp"

namespace tovu::chat {

namespace {

// Drains even without a bus, so old events do not pile up in the conversation. Callers run it
// inside a With change, so mu_ is held during Publish and a handler run directly from there must
// not call the Store.
void PublishEvents(messaging::Conversation& c, shared::port::EventBus* bus) {
  for (auto& e : c.DrainEvents()) {
    if (bus != nullptr) bus->Publish(std::move(e));
  }
}

}  // namespace

std::string CanonicalPeer(std::string_view peer) {
  std::string s{base::TrimSpace(base::ToLowerAscii(peer))};
  // A bracketed address is the same peer as a bare one, so the bracket goes
  // before the scheme is looked at.
  if (!s.empty() && s.front() == '<') s.erase(0, 1);
  // Removes 4 characters for "sip:" and 5 for "sips:"; the text is already lower case, so "SIP:"
  // matches too.
  if (s.starts_with("sip:") || s.starts_with("sips:")) s.erase(0, s.find(':') + 1);
  if (auto cut = s.find_first_of("@;>"); cut != std::string::npos) s.resize(cut);
  return s;
}

Store::Store(std::shared_ptr<vorsa::port::MessageRepo> repo, base::Logger log)
    : repo_(std::move(repo)), log_(std::move(log)) {}

void Store::Load() {
  if (!repo_) return;
  auto all = repo_->LoadAll();
  if (!all) {
    log_.Warn("chat: loading the conversations failed", {{"err", all.error()}});
    return;
  }
  std::lock_guard lock(mu_);
  for (auto& t : *all) {
    auto c = messaging::RehydrateConversation(t.AccountID, t.Peer, std::move(t.Messages));
    if (!c) continue;
    ThreadKey key{t.AccountID, t.Peer};
    // order_ lists a key once; a thread already in memory keeps its place when its contents are
    // replaced.
    if (!conv_.contains(key)) order_.push_back(key);
    conv_.insert_or_assign(std::move(key), std::move(*c));
  }
}

void Store::Clear() {
  std::lock_guard lock(mu_);
  conv_.clear();
  order_.clear();
}

ThreadView Store::Thread(std::string_view accountID, std::string_view peer) const {
  ThreadKey key{std::string(accountID), CanonicalPeer(peer)};
  std::lock_guard lock(mu_);
  auto it = conv_.find(key);
  if (it == conv_.end()) return {};
  return ThreadView{it->second.Messages(), it->second.Unread(), true};
}

std::vector<ThreadKey> Store::Threads() const {
  std::lock_guard lock(mu_);
  return order_;
}

base::Status Store::With(std::string_view accountID, std::string_view peer, const Change& change) {
  ThreadKey key{std::string(accountID), CanonicalPeer(peer)};
  std::vector<messaging::Message> snapshot;
  std::uint64_t seq = 0;
  base::Status st;
  {
    std::lock_guard lock(mu_);
    auto it = conv_.find(key);
    if (it == conv_.end()) {
      auto created = messaging::NewConversation(key.AccountID, key.Peer);
      // A refused key leaves both conv_ and order_ untouched.
      if (!created) return base::Fail(created.error());
      it = conv_.emplace(key, std::move(*created)).first;
      order_.push_back(key);
    }
    st = change(it->second);
    // A failed change is not saved, but a thread created for it stays in memory.
    if (!st || !repo_) return st;
    snapshot = it->second.Messages();
    // Numbered under mu_ together with the copy, so a higher number means a later state of the
    // thread.
    seq = ++seq_;
  }
  Save(key, seq, snapshot);
  return st;
}

void Store::Save(const ThreadKey& key, std::uint64_t seq, const std::vector<messaging::Message>& messages) {
  std::lock_guard lock(save_mu_);
  // A new key starts at 0 and seq at 1, so the first snapshot passes. If snapshot 2 (sent) is
  // written before snapshot 1 (pending), 2 > 1 drops the late one.
  auto& last = saved_[key];
  if (last > seq) return;  // a newer snapshot of this thread is already written
  if (auto st = repo_->SaveMessages(key.AccountID, key.Peer, messages); !st) {
    log_.Warn("chat: saving the conversation failed",
              {{"account", key.AccountID}, {"peer", key.Peer}, {"err", st.error()}});
    return;
  }
  // Raised only after a successful write, so a failed save does not shut out an older snapshot
  // still waiting.
  last = seq;
}

base::Result<std::string> SendMessage::Execute(const base::Context& ctx, std::string_view accountID,
                                               std::string_view peer, std::string_view body) const {
  // Only trimmed, because the transport needs the whole address; With derives the thread key
  // itself.
  const std::string target{base::TrimSpace(peer)};
  if (target.empty()) return base::Fail(base::Errorf("{}: empty peer", ErrInvalidInput));
  const std::string id = deps_.IDs->NewID();
  std::string account{base::TrimSpace(accountID)};
  if (account.empty() && deps_.DefaultAccount) account = deps_.DefaultAccount();

  auto queued = deps_.Chats->With(account, target, [&](messaging::Conversation& c) -> base::Status {
    if (auto m = c.QueueOutbound(id, body, deps_.Clock->Now()); !m) return base::Fail(m.error());
    PublishEvents(c, deps_.Bus.get());
    return {};
  });
  // A refused body ends here, before anything reaches the transport.
  if (!queued) return base::Fail(queued.error());

  auto sent = deps_.Transport->Send(ctx, account, target, body);
  const auto now = deps_.Clock->Now();
  (void)deps_.Chats->With(account, target, [&](messaging::Conversation& c) -> base::Status {
    base::Status st;
    // No answer at all is recorded as code 0, while a refusal such as 486 keeps its own code.
    if (!sent) {
      deps_.Log.Warn("chat: send failed", {{"peer", target}, {"err", sent.error()}});
      st = c.MarkFailed(id, 0, now);
    } else if (*sent >= 200 && *sent <= 299) {
      st = c.MarkSent(id, now);
    } else {
      deps_.Log.Info("chat: message refused", {{"peer", target}, {"code", *sent}});
      st = c.MarkFailed(id, *sent, now);
    }
    PublishEvents(c, deps_.Bus.get());
    return st;
  });
  return id;
}

void Inbound::Handle(const base::Context&, std::string_view accountID, std::string_view from, std::string_view body,
                     shared::port::Time at) const {
  const std::string sender{base::TrimSpace(from)};
  if (sender.empty()) return;
  if (at == shared::port::Time{}) at = deps_.Clock->Now();
  auto st = deps_.Chats->With(accountID, sender, [&](messaging::Conversation& c) -> base::Status {
    if (auto m = c.ReceiveInbound(deps_.IDs->NewID(), body, at); !m) return base::Fail(m.error());
    PublishEvents(c, deps_.Bus.get());
    return {};
  });
  if (!st) deps_.Log.Warn("chat: inbound rejected", {{"from", std::string(from)}, {"err", st.error()}});
}

base::Status MarkRead::Execute(const base::Context&, std::string_view accountID, std::string_view peer) const {
  const std::string target{base::TrimSpace(peer)};
  if (target.empty()) return base::Fail(base::Errorf("{}: empty peer", ErrInvalidInput));
  return deps_.Chats->With(accountID, target, [&](messaging::Conversation& c) -> base::Status {
    // With nothing unread the conversation stays unchanged, yet With still creates a missing
    // thread and saves a snapshot.
    if (c.Unread() > 0) c.MarkRead(deps_.Clock->Now());
    PublishEvents(c, deps_.Bus.get());
    return {};
  });
}

}  // namespace tovu::chat
