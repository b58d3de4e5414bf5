// The caller-ID index: names the contact behind a call or message peer.
#include <algorithm>

#include "domain/shared/sipuri/sipuri.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"

namespace tovu::contact {
namespace {

// Numbers this long or longer (after leading zeros) are also matched by
// their last digits, so national and international forms of one number meet.
constexpr std::size_t kTailDigits = 8;

// A number made only of zeros gives an empty view. The result points into n, whose buffer must
// stay alive.
std::string_view withoutLeadingZeros(std::string_view n) {
  const auto first = n.find_first_not_of('0');
  return first == std::string_view::npos ? n.substr(n.size()) : n.substr(first);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Sorts by folded name, then contact ID, before filling the maps. Each bucket therefore lists its
// matches in that order, and Resolve can settle a shared number by taking the first one.
Index NewIndex(std::span<const Entry> entries) {
  struct Keyed {
    std::string fold;
    const Entry* entry;
  };
  std::vector<Keyed> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back({Fold(e.Name), &e});
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.fold != b.fold) return a.fold < b.fold;
    return a.entry->Contact.String() < b.entry->Contact.String();
  });

  Index idx;
  for (const Keyed& k : order) {
    const Entry& e = *k.entry;
    Match match{e.Contact, e.Name};
    std::string_view number;
    if (e.Kind == KindSip) {
      if (auto uri = sipuri::Parse(e.Value)) {
        // A value that parses as a URI is indexed only here; the continue also keeps the
        // moved-from match out of the number maps.
        idx.byURI_[detail::uriKey(uri->User(), uri->Host())].push_back(std::move(match));
        continue;
      }
      number = detail::withoutPlus(e.Value);  // a SIP method stored as a bare number
    } else if (e.Kind == KindTel) {
      number = detail::withoutPlus(e.Value);
    } else {
      continue;
    }
    idx.byNumber_[std::string(number)].push_back(match);
    const std::string_view digits = withoutLeadingZeros(number);
    // For "5511987654321" the tail key is "87654321". The full digits are stored beside the match
    // because different numbers can share a tail.
    if (digits.size() >= kTailDigits && detail::isDigits(digits)) {
      idx.byTail_[std::string(digits.substr(digits.size() - kTailDigits))].push_back(
          {std::string(digits), std::move(match)});
    }
  }
  return idx;
}

// Tries the exact URI, then the exact number, then the tail. A URI miss still falls through, so
// sip:1002@other finds a phone method 1002.
std::optional<Match> Index::Resolve(std::string_view peer) const {
  const detail::PeerParts parts = detail::peerParts(peer);
  if (parts.user.empty()) return std::nullopt;
  if (!parts.host.empty()) {
    if (auto it = byURI_.find(detail::uriKey(parts.user, parts.host));
        it != byURI_.end() && !it->second.empty()) {
      return it->second.front();
    }
  }
  const std::string number = detail::peerNumber(parts.user);
  if (number.empty()) return std::nullopt;
  if (auto it = byNumber_.find(number); it != byNumber_.end() && !it->second.empty()) {
    return it->second.front();
  }
  const std::string_view digits = withoutLeadingZeros(number);
  if (digits.size() < kTailDigits || !detail::isDigits(digits)) return std::nullopt;
  auto it = byTail_.find(std::string(digits.substr(digits.size() - kTailDigits)));
  if (it == byTail_.end()) return std::nullopt;
  for (const TailEntry& t : it->second) {
    // Either side may carry the longer prefix: stored 5511987654321 ends with the caller's
    // 11987654321, while 4412345678 and 3312345678 share a tail but don't match.
    if (endsWith(t.digits, digits) || endsWith(digits, t.digits)) return t.match;
  }
  return std::nullopt;
}

}  // namespace tovu::contact
