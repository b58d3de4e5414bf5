/*
 * Keeps SIP headers as slots of offsets into one text buffer, finds them by name, and prints
 * requests and responses as wire text. Known names become small ids through tables built at
 * compile time, so slots can be matched by number. Parsed input enters through Adopt, then
 * AddParsed; code edits through Append, Prepend, Set, Remove and CopyFrom. Each such edit drops
 * the cached List() and ends in Refresh, which may rewrite the buffer and renews the values behind
 * Core(). Views handed out by lookups point into the buffer, so they hold only until the next
 * change.
 */
#include "platform/sip/message.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/sip/scan.hpp"
#include "platform/sip/store.hpp"

namespace tovu::platform::sip {

using namespace detail;

namespace {

// Has to cover the longest name in kNames: Lookup turns away longer names before it looks at a
// bucket.
constexpr std::size_t kMaxKnownName = 32;

// Known names bucketed by first letter (folded) and length: a lookup
// compares a handful of candidates, with no copy and no hashing. A bucket
// holds ids (index + 1), 0 ending the list.
constexpr std::size_t kBucketDepth = 4;
using NameBuckets = std::array<std::array<std::uint8_t, kBucketDepth>, 27 * (kMaxKnownName + 1)>;

// One row of 33 lengths per letter, with a last row shared by names that start with anything else.
// "Via" lands at 21 * 33 + 3 = 696. A length above kMaxKnownName would run into the next letter's
// row, so callers check it first.
constexpr std::size_t Bucket(char first, std::size_t len) {
  char c = Lower(first);
  std::size_t letter = (c >= 'a' && c <= 'z') ? static_cast<std::size_t>(c - 'a') : 26;
  return letter * (kMaxKnownName + 1) + len;
}

constexpr NameBuckets kBuckets = [] {
  NameBuckets b{};
  auto add = [&](std::size_t bucket, std::size_t index) {
    std::size_t i = 0;
    while (b[bucket][i] != 0) ++i;  // a full bucket fails to compile: raise kBucketDepth
    // The id has to fit in a byte, so the table can hold at most 255 names.
    b[bucket][i] = static_cast<std::uint8_t>(index + 1);
  };
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    add(Bucket(kNames[i].canonical.front(), kNames[i].canonical.size()), i);
    // A compact form gets the id of its full name, so both spellings match the same slots.
    if (kNames[i].compact != 0) add(Bucket(kNames[i].compact, 1), i);
  }
  return b;
}();

// Each known name in lower case with a mask that folds the case of letters
// only (a byte that merely differs in bit 5 from a '-', a CR, does not
// match), cut in little-endian words: every whole eight bytes, the last eight
// (overlapping), and for shorter names the first and last four. A name then
// compares a word at a time.
constexpr std::size_t kKeyWords = kMaxKnownName / 8;
struct FoldWord {
  std::uint64_t lower = 0;
  std::uint64_t mask = 0;
};
// Parts that a name is too short for stay zero; SameName picks the parts by length and does not
// read those.
struct FoldKey {
  std::array<FoldWord, kKeyWords> words{};
  FoldWord last8, first4, last4;
};

// Byte j of the name goes to bits 8*j and up, as a little-endian load would place it. "l-ID", the
// end of "Call-ID", gives lower 0x64692d6c and mask 0x20200020: the hyphen's byte has no mask bit
// and must match exactly. At most eight bytes fit.
constexpr FoldWord MakeWord(std::string_view name, std::size_t from, std::size_t len) {
  FoldWord w;
  for (std::size_t j = 0; j < len; ++j) {
    char c = name[from + j];
    w.lower |= std::uint64_t{static_cast<unsigned char>(Lower(c))} << (8 * j);
    if (IsAlpha(c)) w.mask |= std::uint64_t{0x20} << (8 * j);
  }
  return w;
}

constexpr auto kKeys = [] {
  std::array<FoldKey, std::size(kNames)> keys{};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    std::string_view name = kNames[i].canonical;
    for (std::size_t w = 0; (w + 1) * 8 <= name.size(); ++w) keys[i].words[w] = MakeWord(name, w * 8, 8);
    if (name.size() >= 8) keys[i].last8 = MakeWord(name, name.size() - 8, 8);
    if (name.size() >= 4) {
      keys[i].first4 = MakeWord(name, 0, 4);
      keys[i].last4 = MakeWord(name, name.size() - 4, 4);
    }
  }
  return keys;
}();

// Sets the case bit where the key has a letter, then compares once. For a four-byte Word the casts
// drop the upper half of the key, which MakeWord left at zero. The memcpy allows a name at any
// alignment.
template <class Word>
bool SameWord(const char* p, const FoldWord& key) {
  Word x;
  std::memcpy(&x, p, sizeof x);
  return (x | static_cast<Word>(key.mask)) == static_cast<Word>(key.lower);
}

// `name` is as long as the known name `index`.
bool SameName(std::string_view name, std::size_t index) {
  // The keys hold bytes in little-endian order, so a word loaded on another machine would not line
  // up with them.
  if constexpr (std::endian::native != std::endian::little) {
    return EqualFold(name, kNames[index].canonical);
  } else {
    const FoldKey& key = kKeys[index];
    const std::size_t n = name.size();
    if (n >= 8) {
      for (std::size_t w = 0; (w + 1) * 8 <= n; ++w) {
        if (!SameWord<std::uint64_t>(name.data() + w * 8, key.words[w])) return false;
      }
      // Covers the bytes after the last whole word. With 14 bytes, the loop checked 0 to 7 and
      // this checks 6 to 13; the overlap avoids a byte loop and a read past the end.
      return SameWord<std::uint64_t>(name.data() + n - 8, key.last8);
    }
    // Two four-byte loads cover four to seven bytes: for seven, bytes 0 to 3 and 3 to 6.
    if (n >= 4) {
      return SameWord<std::uint32_t>(name.data(), key.first4) && SameWord<std::uint32_t>(name.data() + n - 4, key.last4);
    }
    return EqualFold(name, kNames[index].canonical);
  }
}

// Returns an entry of kNames, or null for an unknown, empty or overlong name. The empty check must
// come first, as front() needs a character.
const NameInfo* Lookup(std::string_view name) {
  if (name.empty() || name.size() > kMaxKnownName) return nullptr;
  for (std::uint8_t id : kBuckets[Bucket(name.front(), name.size())]) {
    if (id == 0) break;
    const NameInfo& n = kNames[id - 1];
    // Entries in a bucket share the length of the name, which is what SameName requires. A single
    // letter is compared with the compact form instead; only the argument is folded, so the table
    // must hold compact forms in lower case.
    if (name.size() == 1 ? Lower(name.front()) == n.compact : SameName(name, id - 1)) return &n;
  }
  return nullptr;
}

// The canonical spelling, viewing the table or the argument.
std::string_view CanonicalView(std::string_view name) {
  const NameInfo* info = Lookup(name);
  return info != nullptr ? info->canonical : name;
}

}  // namespace

// The position in kNames plus one, the same numbering as in the buckets, with 0 for an unknown
// name. Slots store this id.
std::uint8_t detail::LookupId(std::string_view name) {
  const NameInfo* info = Lookup(name);
  return info == nullptr ? 0 : static_cast<std::uint8_t>(info - kNames + 1);
}

std::string CanonicalName(std::string_view name) { return std::string(CanonicalView(name)); }

bool IsListHeader(std::string_view name) {
  const NameInfo* info = Lookup(name);
  return info != nullptr && info->list;
}

// The items are views into `value`, so its text must outlive them. Empty items are dropped: "a,
// ,b" gives "a" and "b", and an empty value gives no items.
std::vector<std::string_view> SplitList(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t comma = FindTopLevel(value, ',');
    std::string_view item = TrimWs(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// Stricter than AppendLine: even a NUL after a backslash makes a value unclean, and AppendLine
// then decides whether it stays. The empty check keeps a null data pointer away from memchr.
bool Clean(std::string_view v) {
  for (char c : {'\r', '\n', '\0'}) {
    if (!v.empty() && std::memchr(v.data(), c, v.size()) != nullptr) return false;
  }
  return true;
}

// Which stored slots a lookup by `name` finds: known names by id, others by
// their spelling without regard to case.
struct NameMatch {
  // The name is looked up once here, so testing a slot for a known name is one integer comparison.
  // Only references are held: the headers and the name's text must outlive the matcher.
  NameMatch(const Headers& h, std::string_view name) : h(h), id(LookupId(name)), name(name) {}
  bool operator()(const HeaderStore::Slot& s) const {
    return id != 0 ? s.id == id : s.id == 0 && EqualFold(HeaderStore::Name(h, s), name);
  }
  bool List() const { return id != 0 && kNames[id - 1].list; }
  const Headers& h;
  std::uint8_t id;
  std::string_view name;
};

}  // namespace

// Offsets stay valid because the buffer is copied whole, dead bytes included. The cached list is
// not copied; the copy builds its own on demand.
Headers::Headers(const Headers& other)
    : text_(other.text_), slots_(other.slots_), kept_(other.kept_), garbage_(other.garbage_) {}

// Takes over the cached list as well, leaving null behind so that two destructors do not delete
// it. The source's kept spans are reset because its buffer has gone.
Headers::Headers(Headers&& other) noexcept
    : text_(std::move(other.text_)),
      slots_(std::move(other.slots_)),
      kept_(other.kept_),
      garbage_(other.garbage_),
      list_(other.list_.exchange(nullptr)) {
  other.kept_ = {};
  other.garbage_ = 0;
}

Headers& Headers::operator=(const Headers& other) {
  // The copy is made before anything here changes, so if it throws, this object is still intact.
  if (this != &other) *this = Headers(other);
  return *this;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this == &other) return *this;
  // The old cached list must go before the pointer is overwritten below, or it would leak.
  Forget();
  text_ = std::move(other.text_);
  slots_ = std::move(other.slots_);
  kept_ = other.kept_;
  garbage_ = other.garbage_;
  list_.store(other.list_.exchange(nullptr));
  other.kept_ = {};
  other.garbage_ = 0;
  return *this;
}

Headers::~Headers() { Forget(); }

// Has to run whenever the slots change, or List() would go on returning the old headers.
// References from List() and pointers from First() dangle afterwards.
void Headers::Forget() { delete list_.exchange(nullptr); }

// Builds the full list on first use and caches it. Several threads may read at once: each may
// build a list, but one is published. Changing the headers at the same time is not covered.
const std::vector<Header>& Headers::List() const {
  if (const auto* list = list_.load(std::memory_order_acquire)) return *list;
  auto* fresh = new std::vector<Header>();
  fresh->reserve(slots_.size());
  for (const Slot& s : slots_) {
    fresh->push_back(Header{std::string(HeaderStore::Name(*this, s)), std::string(HeaderStore::Value(*this, s))});
  }
  const std::vector<Header>* expected = nullptr;
  // When another thread has published first, the exchange fails and puts that thread's pointer in
  // `expected`. Its acquire ordering makes the contents of that list visible here.
  if (!list_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another reader was first
    return *expected;
  }
  return *fresh;
}

// Order counts, and so does the spelling of unknown names: "X-Foo" and "x-foo" differ here
// although lookups treat them as one. Offsets are not compared, since equal headers may lie at
// different places in their buffers.
bool Headers::operator==(const Headers& other) const {
  if (slots_.size() != other.slots_.size()) return false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& a = slots_[i];
    const Slot& b = other.slots_[i];
    if (a.id != b.id || HeaderStore::Name(*this, a) != HeaderStore::Name(other, b) ||
        HeaderStore::Value(*this, a) != HeaderStore::Value(other, b)) {
      return false;
    }
  }
  return true;
}

namespace {

// A slot for a name and value given by code, both appended to the buffer.
HeaderStore::Slot NewSlot(std::string& text, std::string_view name, std::string_view value) {
  HeaderStore::Slot s;
  s.id = LookupId(name);
  // A known name takes no room in the buffer; its id stands for it.
  if (s.id == 0) {
    s.name_off = static_cast<std::uint32_t>(text.size());
    s.name_len = static_cast<std::uint32_t>(name.size());
    text.append(name);
  }
  s.value_off = static_cast<std::uint32_t>(text.size());
  s.value_len = static_cast<std::uint32_t>(value.size());
  // Worked out once here, so that printing need not scan the value again.
  s.clean = Clean(value);
  text.append(value);
  return s;
}

// What the buffer loses when this slot is dropped. An unknown "X-Foo" with value "bar" counts 8
// bytes, while a known name counts its value alone.
std::size_t SlotBytes(const HeaderStore::Slot& s) { return (s.id == 0 ? s.name_len : 0) + s.value_len; }

}  // namespace

void Headers::Append(std::string_view name, std::string value) {
  Forget();
  slots_.push_back(NewSlot(text_, name, value));
  // Must follow the insertion, because a refresh works from the slots as they stand.
  HeaderStore::Refresh(*this, slots_.back().id);
}

// Only the slot goes to the front. The text is still added at the end of the buffer, so the
// offsets in other slots stay right.
void Headers::Prepend(std::string_view name, std::string value) {
  Forget();
  slots_.insert(slots_.begin(), NewSlot(text_, name, value));
  HeaderStore::Refresh(*this, slots_.front().id);
}

const Header* Headers::First(std::string_view name) const {
  NameMatch match(*this, name);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // List() has one entry per slot in the same order, so the index carries over. This builds the
    // whole list; Get() reads a value without it.
    if (match(slots_[i])) return &List()[i];
  }
  return nullptr;
}

// Tells an absent header (nullopt) from one with an empty value (an empty view).
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  NameMatch match(*this, name);
  for (const Slot& s : slots_) {
    if (match(s)) return HeaderStore::Value(*this, s);
  }
  return std::nullopt;
}

std::size_t Headers::Count(std::string_view name) const {
  NameMatch match(*this, name);
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), match));
}

std::vector<std::string_view> Headers::All(std::string_view name) const {
  NameMatch match(*this, name);
  std::vector<std::string_view> out;
  for (const Slot& s : slots_) {
    if (match(s)) out.push_back(HeaderStore::Value(*this, s));
  }
  return out;
}

// For list headers, the lines "a, b" and "c" give three values. Other headers give one per line,
// commas and all. Since empty items are dropped, the result can be shorter than Count().
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  NameMatch match(*this, name);
  const bool list = match.List();
  std::vector<std::string_view> out;
  for (const Slot& s : slots_) {
    if (!match(s)) continue;
    if (list) {
      for (std::string_view v : SplitList(HeaderStore::Value(*this, s))) out.push_back(v);
    } else {
      out.push_back(HeaderStore::Value(*this, s));
    }
  }
  return out;
}

// Set, Remove and CopyFrom change the buffer `name` may view into: they keep
// their own copy of it.
void Headers::Set(std::string_view name, std::string value) {
  const std::string keep(name);
  NameMatch match(*this, keep);
  // The first match keeps its place in the order and takes the new value; later matches are
  // removed. With no match, Append does the whole job, including its own Forget and Refresh.
  auto it = std::find_if(slots_.begin(), slots_.end(), match);
  if (it == slots_.end()) {
    Append(keep, std::move(value));
    return;
  }
  Forget();
  // The old value's bytes stay in the buffer as garbage. The name is still in use and is not
  // counted.
  garbage_ += it->value_len;
  it->value_off = static_cast<std::uint32_t>(text_.size());
  it->value_len = static_cast<std::uint32_t>(value.size());
  it->clean = Clean(value);
  text_.append(value);
  // Kept as an index, since erasing invalidates the iterator. With matches at slots 1 and 3, first
  // is 1 and slot 3 is dropped. The counter is captured by reference, so it survives copies of the
  // predicate.
  auto first = it - slots_.begin();
  std::size_t i = 0;
  std::erase_if(slots_, [&](const Slot& s) {
    bool drop = static_cast<std::ptrdiff_t>(i++) > first && match(s);
    if (drop) garbage_ += SlotBytes(s);
    return drop;
  });
  // Called for unknown names (id 0) too, because the buffer is compacted in there.
  HeaderStore::Refresh(*this, match.id);
}

// Returns how many header lines went, 0 when the name was absent.
std::size_t Headers::Remove(std::string_view name) {
  const std::string keep(name);
  NameMatch match(*this, keep);
  Forget();
  std::size_t n = std::erase_if(slots_, [&](const Slot& s) {
    bool drop = match(s);
    if (drop) garbage_ += SlotBytes(s);
    return drop;
  });
  HeaderStore::Refresh(*this, match.id);
  return n;
}

void Headers::CopyFrom(const Headers& from, std::string_view name) {
  const std::string keep(name);
  // Bound to `from`, because the names of unknown headers are read from that object's buffer.
  // Headers of the same name already here stay, and the copies go after them.
  NameMatch match(from, keep);
  Forget();
  for (const Slot& s : from.slots_) {
    if (!match(s)) continue;
    Slot copy = NewSlot(text_, HeaderStore::Name(from, s), HeaderStore::Value(from, s));
    slots_.push_back(copy);
  }
  HeaderStore::Refresh(*this, match.id);
}

// Reads what the last refresh kept and parses nothing. A span of length kNone means absent, so an
// empty value can still be told from a missing one.
CoreValues Headers::Core() const {
  auto view = [&](Span s) -> std::optional<std::string_view> {
    if (s.len == kNone) return std::nullopt;
    return std::string_view(text_).substr(s.off, s.len);
  };
  CoreValues out;
  out.branch = view(kept_.branch);
  out.from_tag = view(kept_.from_tag);
  out.to_tag = view(kept_.to_tag);
  // Taken from the parse state, not from whether a tag was found.
  out.from_readable = kept_.from == State::kGood;
  out.to_readable = kept_.to == State::kGood;
  out.call_id = view(kept_.call_id_text);
  // Numbers are handed out only when their header was read as good; otherwise the fields keep
  // their defaults.
  if (kept_.cseq == State::kGood) {
    out.cseq = kept_.cseq_number;
    out.cseq_method = std::string_view(text_).substr(kept_.cseq_method.off, kept_.cseq_method.len);
  }
  out.contact = view(kept_.contact);
  if (kept_.length == State::kGood) out.content_length = kept_.length_number;
  if (kept_.max_forwards == State::kGood) out.max_forwards = kept_.max_forwards_number;
  return out;
}

// Starts a fresh set of headers over `text`. Call it before AddParsed, whose names must view the
// buffer as it lies here: moving a short string can change its address. `headers` only reserves
// room. The kept values are left empty until a refresh.
void HeaderStore::Adopt(Headers& h, std::string text, std::size_t headers) {
  h.Forget();
  h.text_ = std::move(text);
  h.slots_.clear();
  h.slots_.reserve(headers);
  h.kept_ = {};
  h.garbage_ = 0;
}

void HeaderStore::AddParsed(Headers& h, std::string_view name, std::size_t value_off, std::size_t value_len) {
  Slot s;
  s.id = LookupId(name);
  if (s.id == 0) {
    // Pointer arithmetic, valid only when `name` views h.text_ itself.
    s.name_off = static_cast<std::uint32_t>(name.data() - h.text_.data());
    s.name_len = static_cast<std::uint32_t>(name.size());
  }
  s.value_off = static_cast<std::uint32_t>(value_off);
  s.value_len = static_cast<std::uint32_t>(value_len);
  // Set without the scan NewSlot does. Printing then copies the bytes as they are, so the caller
  // must pass only values that may stand on a header line.
  s.clean = true;
  h.slots_.push_back(s);
}

HeaderStore::Span HeaderStore::Keep(Headers& h, std::string_view text) {
  // The offset has to be taken before the append, while the size still marks where the text will
  // start.
  Span s{static_cast<std::uint32_t>(h.text_.size()), static_cast<std::uint32_t>(text.size())};
  h.text_.append(text);
  h.garbage_ += text.size();  // rewritten by every refresh: counted as spent at once
  return s;
}

// Runs after each edit with the id of the header that changed. Both limits must be passed: a
// 3000-byte buffer is rewritten from 1501 garbage bytes on, a 1500-byte one from 1025, so small
// messages are left alone.
void HeaderStore::Refresh(Headers& h, std::uint8_t id) {
  // Rewritten values leave dead bytes behind: once they outweigh the live
  // ones, the buffer is written afresh.
  if (h.garbage_ > 1024 && h.garbage_ > h.text_.size() / 2) {
    std::string text;
    text.reserve(h.text_.size() - h.garbage_);
    // Copies just what slots refer to, so kept texts and any bytes between parsed headers drop
    // out. Each offset is changed only after its bytes were read from the old buffer.
    for (Slot& s : h.slots_) {
      if (s.id == 0) {
        std::size_t off = text.size();
        text.append(std::string_view(h.text_).substr(s.name_off, s.name_len));
        s.name_off = static_cast<std::uint32_t>(off);
      }
      std::size_t off = text.size();
      text.append(std::string_view(h.text_).substr(s.value_off, s.value_len));
      s.value_off = static_cast<std::uint32_t>(off);
    }
    h.text_ = std::move(text);
    h.garbage_ = 0;
    id = kAllKept;  // the kept values viewed the old buffer
  }
  // Comes after the swap, so that new kept spans refer to the new buffer.
  RefreshKept(h, id);
}

namespace {

// Text that reaches the wire as it is, but for CR, LF and NUL, which would end
// or corrupt the line. A NUL escaped by a backslash is a quoted-pair
// (RFC 3261 §25.1) and stays.
void AppendLine(std::string_view s, std::string& out) {
  // A quick look first (memchr is vectorised): most text holds none of them.
  auto has = [&](char c) { return !s.empty() && std::memchr(s.data(), c, s.size()) != nullptr; };
  if (!has('\r') && !has('\n') && !has('\0')) {
    out.append(s);
    return;
  }
  // Tracks whether the current character is escaped. In backslash, NUL the NUL stays; in
  // backslash, backslash, NUL the second backslash resets prev, so the NUL becomes a space.
  char prev = 0;
  for (char c : s) {
    bool bad = c == '\r' || c == '\n' || (c == '\0' && prev != '\\');
    // One space for each bad character, so the length does not change.
    out.push_back(bad ? ' ' : c);
    prev = (prev == '\\') ? 0 : c;  // "\\" escapes itself
  }
}

// Blanks out what AppendLine would in the text appended since `from`.
void CleanTail(std::string& out, std::size_t from) {
  std::string_view tail = std::string_view(out).substr(from);
  if (Clean(tail)) return;
  // The view points into `out`, which is about to be cut and rewritten, so the text must be copied
  // first.
  std::string copy(tail);
  out.resize(from);
  AppendLine(copy, out);
}

// Content-Length is counted from the body and a stored value is ignored, so the framing matches
// what is sent. It takes the place of the first stored one, further ones are dropped, and it is
// added last when there was none.
void AppendHeadersAndBody(const Message& m, std::string& out) {
  bool length_written = false;
  auto write_length = [&] {
    out.append("Content-Length: ");
    // A 64-bit size has at most 20 digits, so the conversion cannot run out of room and ec needs
    // no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, m.body.size());
    out.append(digits, end);
    out.append("\r\n");
    length_written = true;
  };
  for (const HeaderStore::Slot& s : HeaderStore::Slots(m.headers)) {
    if (s.id == kContentLength) {
      if (!length_written) write_length();
      continue;
    }
    if (s.id != 0) {
      // Known names go out in their canonical spelling, even if they came in compact form.
      out.append(kNames[s.id - 1].canonical);
    } else {
      AppendLine(HeaderStore::Name(m.headers, s), out);
    }
    out.append(": ");
    if (s.clean) {
      out.append(HeaderStore::Value(m.headers, s));
    } else {
      AppendLine(HeaderStore::Value(m.headers, s), out);
    }
    out.append("\r\n");
  }
  if (!length_written) write_length();
  out.append("\r\n");
  out.append(m.body);
}

// An estimate for reserve() only: guessing low costs a reallocation, not correctness.
std::size_t SizeHint(const Message& m) {
  std::size_t n = 64 + m.body.size();
  for (const HeaderStore::Slot& s : HeaderStore::Slots(m.headers)) n += 24 + s.name_len + s.value_len;
  return n;
}

}  // namespace

std::string Print(const Request& req) {
  std::string out;
  out.reserve(SizeHint(req) + req.method.size() + req.uri.user.size() + req.uri.host.size() + req.uri.opaque.size() +
              16 * req.uri.params.size());
  AppendLine(req.method, out);
  out.push_back(' ');
  std::size_t uri_at = out.size();
  req.uri.AppendTo(out);
  // The URI writes itself straight into `out`, past AppendLine, so its part is cleaned afterwards.
  CleanTail(out, uri_at);
  out.append(" SIP/2.0\r\n");
  AppendHeadersAndBody(req, out);
  return out;
}

std::string Print(const Response& resp) {
  std::string out;
  out.reserve(SizeHint(resp) + resp.reason.size());
  out.append("SIP/2.0 ");
  char digits[12];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, resp.status);
  out.append(digits, end);
  // Written even when the reason is empty, as the status line needs this space: "SIP/2.0 299 " is
  // then the whole line.
  out.push_back(' ');
  AppendLine(resp.reason, out);
  out.append("\r\n");
  AppendHeadersAndBody(resp, out);
  return out;
}

std::string Print(const AnyMessage& msg) {
  return std::visit([](const auto& m) { return Print(m); }, msg);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 199: return "Early Dialog Terminated";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Notification";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 412: return "Conditional Request Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 422: return "Session Interval Too Small";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 580: return "Precondition Failure";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    // An unlisted status gives an empty phrase, which MakeResponse passes on as an empty reason.
    default: return {};
  }
}

// Builds a response without a body that goes back to where the request came from. To is copied as
// it stands, so a caller that needs a tag on it must add one.
Response MakeResponse(const Request& req, int status, std::string_view reason) {
  Response resp;
  resp.status = status;
  resp.reason = reason.empty() ? std::string(ReasonPhrase(status)) : std::string(reason);
  resp.transport = req.transport;
  resp.destination = req.source;
  // Walking the slots in order keeps repeated Via lines in sequence, which the response needs to
  // retrace the path of the request.
  for (const HeaderStore::Slot& s : HeaderStore::Slots(req.headers)) {
    if (s.id == kVia || s.id == kFrom || s.id == kTo || s.id == kCallId || s.id == kCSeq) {
      resp.headers.Append(HeaderStore::Name(req.headers, s), std::string(HeaderStore::Value(req.headers, s)));
    }
  }
  return resp;
}

}  // namespace tovu::platform::sip
