/*
 * Pins down the small value types that the calling code and its adapters exchange: account
 * snapshots, call context, invite decisions, event and tone names, media records and sentinel
 * errors. Each test builds its own values and shares no state with the others, so they can run in
 * any order. Several walk a table and print the failing row's header, code or name.
 */
#include "application/vorsa/port/port.hpp"

#include <set>

#include <gtest/gtest.h>

#include "testsupport/fakes.hpp"

namespace tovu::vorsa::port {
namespace {

TEST(SnapshotOf, CopiesTheAccountAsTextWithoutAProxyOrPassword) {
  auto a = testsupport::TestAccount(3, [](auto& o) {
    o.User = "bob";
    o.Port = 5070;
    o.Transport = "tcp";
  });
  // The lambda sets only user, port and transport. Port 5070 must reach both the address of record
  // and the registrar, the user only the former, and the transport stays a field of its own.
  AccountSnapshot s = SnapshotOf(a);
  EXPECT_EQ(s.AccountID, testsupport::TestULID(3));
  EXPECT_EQ(s.AOR, "sip:bob@pbx.example.com:5070");
  EXPECT_EQ(s.AuthUsername, "bob");
  EXPECT_EQ(s.SecretRef, testsupport::kTestSecretRef);
  EXPECT_EQ(s.Registrar, "sip:pbx.example.com:5070");
  EXPECT_EQ(s.OutboundProxy, "");
  EXPECT_EQ(s.Transport, "tcp");
  EXPECT_EQ(s.ExpiresSeconds, 300);
  EXPECT_EQ(s.KeepAliveSeconds, 0);
  EXPECT_EQ(s.UserAgent, "");

  // The proxy text must come through whole, including its port and the ";lr" parameter.
  auto withProxy = testsupport::TestAccount(1, [](auto& o) { o.OutboundProxy = "sip:proxy.example.com:5080;lr"; });
  EXPECT_EQ(SnapshotOf(withProxy).OutboundProxy, "sip:proxy.example.com:5080;lr");
}

TEST(CallContext, EmptyOnlyWithoutAnyTextOrMetadataEntry) {
  CallContext zero;
  EXPECT_TRUE(zero.Empty());

  CallContext emptyMap;
  // Metadata is now present but holds no entries, which must still count as empty.
  emptyMap.Metadata.emplace();
  EXPECT_TRUE(emptyMap.Empty());

  CallContext oneEntry;
  oneEntry.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  EXPECT_FALSE(oneEntry.Empty());

  // Every one of the 22 fields counts, and each has its own header.
  std::set<std::string_view> headers;
  for (const auto& h : kCallContextHeaders) {
    CallContext c;
    // Field is a pointer to member, so each round fills one field of a fresh context. A field that
    // Empty() overlooks fails under its own header name.
    c.*h.Field = "x";
    EXPECT_FALSE(c.Empty()) << h.Header;
    EXPECT_TRUE(h.Header.starts_with("X-Call-")) << h.Header;
    headers.insert(h.Header);
  }
  // The set drops duplicates, so two fields sharing a header would leave fewer than 22 entries.
  EXPECT_EQ(headers.size(), 22u);
  EXPECT_FALSE(headers.contains(kCallMetadataHeader));
}

TEST(InviteDecision, RejectCodesAndPhrases) {
  struct Case {
    int code;
    int sent;
    std::string_view phrase;
  };
  // Code 0 means none was chosen and is sent as 486; the other codes pass through unchanged. 404
  // and 500 have no phrase of their own here and share "Rejected".
  const Case cases[] = {
      {0, 486, "Busy Here"},       {486, 486, "Busy Here"}, {480, 480, "Temporarily Unavailable"},
      {603, 603, "Decline"},       {404, 404, "Rejected"},  {500, 500, "Rejected"},
  };
  for (const Case& c : cases) {
    InviteDecision d{ActionReject, c.code, "", 0};
    EXPECT_EQ(d.EffectiveRejectCode(), c.sent) << c.code;
    EXPECT_EQ(RejectPhrase(d.EffectiveRejectCode()), c.phrase) << c.code;
  }
}

TEST(Enumerations, NamesCodesAndOutOfRange) {
  EXPECT_EQ(static_cast<int>(ActionAutoAnswer), 3);
  EXPECT_EQ(String(ActionRing), "ring");
  EXPECT_EQ(String(ActionAutoAnswer), "autoAnswer");
  EXPECT_EQ(String(static_cast<InviteAction>(7)), "action(7)");

  struct Case {
    DialogEventKind kind;
    int value;
    std::string_view name;
    // An absent code differs from 0: connectedLine has the fixed code 0, while failed, ended,
    // referProgress and infoDtmf have none.
    std::optional<int> code;
  };
  const Case kinds[] = {
      {DialogTrying, 0, "trying", 100},          {DialogProceeding, 1, "proceeding", 180},
      {DialogEarlyMedia, 2, "earlyMedia", 183},  {DialogAnswered, 3, "answered", 200},
      {DialogFailed, 4, "failed", {}},           {DialogEnded, 5, "ended", {}},
      {DialogCanceled, 6, "canceled", 487},      {DialogRemoteHold, 7, "remoteHold", 200},
      {DialogRemoteResume, 8, "remoteResume", 200}, {DialogReferProgress, 9, "referProgress", {}},
      {DialogConnectedLine, 10, "connectedLine", 0}, {DialogInfoDtmf, 11, "infoDtmf", {}},
  };
  for (const Case& c : kinds) {
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(String(c.kind), c.name);
    EXPECT_EQ(FixedCode(c.kind), c.code) << c.name;
  }
  // 12 is one past the last kind and -1 one before the first, so both ends of the range are tried.
  EXPECT_EQ(String(static_cast<DialogEventKind>(12)), "kind(12)");
  EXPECT_EQ(FixedCode(static_cast<DialogEventKind>(-1)), std::nullopt);

  EXPECT_EQ(fmt::format("{} {} {} {}", ToneRingback, ToneBusy, ToneNotice, ToneTest), "ringback busy notice test");
  EXPECT_EQ(String(static_cast<ToneKind>(9)), "tone(9)");
}

TEST(MediaRecords, IsZero) {
  EXPECT_TRUE(RtpAddr{}.IsZero());
  EXPECT_FALSE((RtpAddr{"", 5004}).IsZero());
  EXPECT_TRUE(CodecInfo{}.IsZero());
  EXPECT_FALSE((CodecInfo{"", 0, 8000, 1}).IsZero());
  EXPECT_TRUE(NegotiatedMedia{}.IsZero());
  NegotiatedMedia secureOnly;
  secureOnly.Secure = true;
  // The secure flag alone does not make a negotiation non-zero, but an address does, even with
  // port 0.
  EXPECT_TRUE(secureOnly.IsZero());
  EXPECT_FALSE((NegotiatedMedia{{"10.0.0.1", 0}, {}, false, false}).IsZero());
}

TEST(MediaSentinels, TextsAndIdentity) {
  EXPECT_EQ(ErrIncompatibleSdp.Text(), "media: incompatible session description");
  EXPECT_EQ(ErrNoTelephoneEvent.Text(), "media: telephone-event not negotiated");
  // Wrapping puts the sentinel into a longer message; Is must still find it there and not confuse
  // it with the other one.
  base::Error e = base::Errorf("{}: no common codec", ErrIncompatibleSdp);
  EXPECT_TRUE(base::Is(e, ErrIncompatibleSdp));
  EXPECT_FALSE(base::Is(e, ErrNoTelephoneEvent));
}

}  // namespace
}  // namespace tovu::vorsa::port
