/*
 * Builds a mailbox status from reported values, refusing negative counts before anything is filled
 * in.
 */
#include "domain/vorsa/voicemail/voicemail.hpp"

namespace tovu::voicemail {

base::Result<MailboxStatus> NewMailboxStatus(account::ID account_id, bool waiting, int new_count, int old_count,
                                             int urgent_new, int urgent_old, TimePoint now) {
  const std::pair<const char*, int> counts[] = {
      {"new", new_count}, {"old", old_count}, {"urgentNew", urgent_new}, {"urgentOld", urgent_old}};
  // The first negative count in table order is the one reported: with old -1 and urgentOld -2, the
  // message names old.
  for (const auto& [name, n] : counts) {
    if (n < 0) return base::Fail(base::Errorf("voicemail: negative {} count {}", name, n));
  }
  MailboxStatus s;
  s.account_id_ = std::move(account_id);
  s.waiting_ = waiting;
  s.new_count_ = new_count;
  s.old_count_ = old_count;
  s.urgent_new_ = urgent_new;
  s.urgent_old_ = urgent_old;
  s.updated_at_ = now;
  return s;
}

}  // namespace tovu::voicemail
