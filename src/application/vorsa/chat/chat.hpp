// The text conversations (page-mode MESSAGE) of every account: one thread per
// account and peer, held in memory and mirrored into the conversation
// repository, and the use cases that send, take in and mark read.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "domain/vorsa/messaging/messaging.hpp"

namespace tovu::chat {

inline const base::Sentinel ErrInvalidInput{"chat: invalid input"};

// The thread key of a peer: lower case, trimmed, without surrounding angle
// brackets, without a leading sip:/sips: scheme, cut at "@", ";" or ">".
// "<sip:6001@pbx>" and "SIP:6001@PBX;transport=tcp" both give "6001".
std::string CanonicalPeer(std::string_view peer);

struct ThreadKey {
  std::string AccountID;
  std::string Peer;  // canonical
  friend auto operator<=>(const ThreadKey&, const ThreadKey&) = default;
  friend bool operator==(const ThreadKey&, const ThreadKey&) = default;
};

struct ThreadView {
  std::vector<messaging::Message> Messages;
  int Unread = 0;
  bool Found = false;
};

class Store {
 public:
  // repo may be null: the threads then live only in memory.
  explicit Store(std::shared_ptr<vorsa::port::MessageRepo> repo, base::Logger log = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the threads in memory by the stored ones of the same key; a
  // failed read leaves the store as it was.
  void Load();
  // Forgets every thread in memory; the repository is left alone.
  void Clear();
  ThreadView Thread(std::string_view accountID, std::string_view peer) const;
  // In the order the threads first appeared.
  std::vector<ThreadKey> Threads() const;

  using Change = std::function<base::Status(messaging::Conversation&)>;
  // Runs change on the thread of (account, canonical peer) under the lock,
  // creating the thread first when missing, then saves the thread. Saves of
  // one store are serialised and a snapshot older than one already written
  // is dropped, so a late save never brings back an older status.
  base::Status With(std::string_view accountID, std::string_view peer, const Change& change);

 private:
  void Save(const ThreadKey& key, std::uint64_t seq, const std::vector<messaging::Message>& messages);

  std::shared_ptr<vorsa::port::MessageRepo> repo_;
  base::Logger log_;
  mutable std::mutex mu_;
  std::map<ThreadKey, messaging::Conversation> conv_;
  std::vector<ThreadKey> order_;
  std::uint64_t seq_ = 0;  // numbers every snapshot taken for saving

  std::mutex save_mu_;  // taken after mu_ is released, never with it
  std::map<ThreadKey, std::uint64_t> saved_;  // the newest snapshot written per thread
};

struct Deps {
  std::shared_ptr<shared::port::IDGenerator> IDs;
  std::shared_ptr<shared::port::Clock> Clock;
  std::shared_ptr<shared::port::EventBus> Bus;
  std::shared_ptr<vorsa::port::MessageTransport> Transport;
  std::shared_ptr<Store> Chats;
  base::Logger Log;
  // The default account's identifier; may be empty.
  std::function<std::string()> DefaultAccount;
};

class SendMessage {
 public:
  explicit SendMessage(Deps deps) : deps_(std::move(deps)) {}
  // The new message's identifier. Transport failures and refusals do not
  // fail the call: the message ends "failed" and its status event says so.
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view accountID, std::string_view peer,
                                    std::string_view body) const;

 private:
  Deps deps_;
};

class Inbound {
 public:
  explicit Inbound(Deps deps) : deps_(std::move(deps)) {}
  // A zero time means now. A refused message is logged, never stored.
  void Handle(const base::Context& ctx, std::string_view accountID, std::string_view from, std::string_view body,
              shared::port::Time at) const;

 private:
  Deps deps_;
};

class MarkRead {
 public:
  explicit MarkRead(Deps deps) : deps_(std::move(deps)) {}
  base::Status Execute(const base::Context& ctx, std::string_view accountID, std::string_view peer) const;

 private:
  Deps deps_;
};

}  // namespace tovu::chat
