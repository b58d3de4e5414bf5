// Messages per second through the parser and printer, for the two messages a
// softphone handles most: an INVITE with an SDP offer and its 200 OK; with
// sofia-sip installed, its parser on the same INVITE for comparison (the
// benchmark alone links it). callgrind.sh gives instructions per message.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "messages.hpp"
#include "platform/sip/sip.hpp"

#ifdef TOVU_HAVE_SOFIA
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#endif

namespace sip = tovu::platform::sip;

namespace {

using tovu::bench::kInvite;
using tovu::bench::kOk;

void Parse(benchmark::State& state, const std::string& wire) {
  for (auto _ : state) {
    auto msg = sip::ParseMessage(wire);
    if (!msg) std::abort();
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

void BM_ParseInvite(benchmark::State& state) { Parse(state, kInvite); }
void BM_Parse200Ok(benchmark::State& state) { Parse(state, kOk); }

void Printing(benchmark::State& state, const std::string& wire) {
  auto msg = sip::ParseMessage(wire);
  if (!msg) std::abort();
  for (auto _ : state) {
    std::string out = sip::Print(*msg);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PrintInvite(benchmark::State& state) { Printing(state, kInvite); }
void BM_Print200Ok(benchmark::State& state) { Printing(state, kOk); }

// An INVITE and its 200 OK arriving on a TCP connection in 1400-byte reads.
void BM_StreamInviteAndOk(benchmark::State& state) {
  const std::string wire = kInvite + kOk;
  for (auto _ : state) {
    sip::StreamParser p;
    int got = 0;
    for (std::size_t i = 0; i < wire.size(); i += 1400) {
      p.Feed(std::string_view(wire).substr(i, 1400));
      while (true) {
        auto next = p.Next();
        if (!next) std::abort();
        if (!next->has_value()) break;
        ++got;
      }
    }
    if (got != 2) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// Parsing an INVITE and reading what a user agent reads of it: the top
// Via's branch, the From and To tags, Call-ID, CSeq and the Contact URI.
void BM_ParseAndReadInvite(benchmark::State& state) {
  for (auto _ : state) {
    auto msg = sip::ParseMessage(kInvite);
    if (!msg) std::abort();
    bool ok = tovu::bench::ReadInvite(sip::MessageOf(*msg));
    if (!ok) std::abort();
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

#ifdef TOVU_HAVE_SOFIA
void BM_SofiaParseInvite(benchmark::State& state) {
  for (auto _ : state) {
    msg_t* msg = msg_make(sip_default_mclass(), 0, kInvite.data(), static_cast<isize_t>(kInvite.size()));
    if (msg == nullptr) std::abort();
    benchmark::DoNotOptimize(msg);
    msg_destroy(msg);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SofiaParseAndReadInvite(benchmark::State& state) {
  for (auto _ : state) {
    msg_t* msg = msg_make(sip_default_mclass(), 0, kInvite.data(), static_cast<isize_t>(kInvite.size()));
    sip_t* sip = sip_object(msg);
    if (sip == nullptr || sip->sip_via == nullptr || sip->sip_via->v_branch == nullptr || sip->sip_from == nullptr ||
        sip->sip_from->a_tag == nullptr || sip->sip_to == nullptr || sip->sip_call_id == nullptr ||
        sip->sip_cseq == nullptr || sip->sip_contact == nullptr) {
      std::abort();
    }
    benchmark::DoNotOptimize(sip->sip_contact->m_url->url_host);
    msg_destroy(msg);
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

// What a dialog layer reads from each response: top Via, From, To, CSeq.
void BM_TypedViews200Ok(benchmark::State& state) {
  auto msg = sip::ParseMessage(kOk);
  if (!msg) std::abort();
  const auto& resp = std::get<sip::Response>(*msg);
  for (auto _ : state) {
    auto via = sip::GetTopVia(resp);
    auto from = sip::GetFrom(resp);
    auto to = sip::GetTo(resp);
    auto cseq = sip::GetCSeq(resp);
    benchmark::DoNotOptimize(via);
    benchmark::DoNotOptimize(from);
    benchmark::DoNotOptimize(to);
    benchmark::DoNotOptimize(cseq);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ParseInvite);
BENCHMARK(BM_Parse200Ok);
BENCHMARK(BM_PrintInvite);
BENCHMARK(BM_Print200Ok);
BENCHMARK(BM_StreamInviteAndOk);
BENCHMARK(BM_TypedViews200Ok);
BENCHMARK(BM_ParseAndReadInvite);
#ifdef TOVU_HAVE_SOFIA
BENCHMARK(BM_SofiaParseInvite);
BENCHMARK(BM_SofiaParseAndReadInvite);
#endif
