// Runs one parse case N times, for callgrind.sh: the instructions of N runs
// less those of one run, divided by N-1, are the cost of one message. Prints
// the heap allocations per message of this stack's cases.
//
//   sip-parse-count CASE N     CASE: parse | read | read-typed | print | sofia-parse | sofia-read

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "messages.hpp"
#include "platform/sip/sip.hpp"

#ifdef TOVU_HAVE_SOFIA
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#endif

namespace {
// Counts calls to the global operator new while one case repeats N times. main parses one message
// up front, notes the counter, then has Once run the case until N is reached or a run fails. The
// difference is divided by N, so 30 allocations over 10 runs print 3.0.
std::atomic<long> g_allocs{0};
}

// Replaces the global operator new, so allocations made inside the parser and the standard library
// count too. A zero size asks for 1 byte, because malloc(0) may return null and would then be
// thrown as bad_alloc.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sip = tovu::platform::sip;
using tovu::bench::kInvite;
using tovu::bench::ReadInvite;
using tovu::bench::ReadInviteTyped;

namespace {

bool Once(std::string_view what, const sip::AnyMessage& parsed) {
  if (what == "parse") return sip::ParseMessage(kInvite).has_value();
  if (what == "read") {
    auto msg = sip::ParseMessage(kInvite);
    return msg && ReadInvite(sip::MessageOf(*msg));
  }
  if (what == "read-typed") {
    auto msg = sip::ParseMessage(kInvite);
    return msg && ReadInviteTyped(sip::MessageOf(*msg));
  }
  if (what == "print") return !sip::Print(parsed).empty();
#ifdef TOVU_HAVE_SOFIA
  if (what == "sofia-parse" || what == "sofia-read") {
    msg_t* msg = msg_make(sip_default_mclass(), 0, kInvite.data(), static_cast<isize_t>(kInvite.size()));
    sip_t* s = sip_object(msg);
    bool ok = s != nullptr;
    if (ok && what == "sofia-read") {
      ok = s->sip_via && s->sip_via->v_branch && s->sip_from && s->sip_from->a_tag && s->sip_to && s->sip_call_id &&
           s->sip_cseq && s->sip_contact && s->sip_contact->m_url->url_host;
    }
    // s belongs to msg, so its fields are tested before this call, which also runs when the parse
    // failed.
    msg_destroy(msg);
    return ok;
  }
#endif
  std::fprintf(stderr, "sip-parse-count: unknown case %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sip-parse-count CASE N\n");
    return 2;
  }
  std::string_view what = argv[1];
  const long n = std::atol(argv[2]);
  auto parsed = sip::ParseMessage(kInvite);
  if (!parsed) return 1;
  // Read after the first parse, whose allocations would otherwise be charged to the N runs.
  const long before = g_allocs.load();
  for (long i = 0; i < n; ++i) {
    if (!Once(what, *parsed)) return 1;
  }
  // Sofia-sip is a C library, so its malloc calls bypass the counter. An N of 0, which atol also
  // gives for non-numeric text, leaves nothing to divide by.
  if (n > 0 && !what.starts_with("sofia")) {
    std::printf("%s: %.1f heap allocations per message\n", argv[1], static_cast<double>(g_allocs.load() - before) / n);
  }
  return 0;
}
