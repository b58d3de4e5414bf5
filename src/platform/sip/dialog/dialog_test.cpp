// Dialogs between two instances of the stack in one process, on loopback.
#include "platform/sip/dialog/dialog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/sip/dialog/phone_test_util.hpp"
#include "platform/sip/dialog/dialogtest_test.hpp"
#include "platform/sip/ua/rawpeer.hpp"

namespace tovu::platform::sip::dialog {
namespace {

using namespace std::chrono_literals;
using testing::Incoming;
using testing::Phone;
using testing::Within;
using ::testing::HasSubstr;

std::string Tag(const Message& m, std::string_view header) {
  auto v = m.headers.Get(header);
  if (!v) return {};
  auto na = ParseNameAddr(*v);
  return na ? std::string(na->Tag().value_or("")) : std::string();
}

std::uint32_t Seq(const Message& m) { return GetCSeq(m).value_or(CSeq{}).seq; }

TEST(StateName, TableAndOutside) {
  EXPECT_EQ(StateName(State::Early), "early");
  EXPECT_EQ(StateName(State::Confirmed), "confirmed");
  EXPECT_EQ(StateName(State::Ended), "ended");
  EXPECT_EQ(StateName(static_cast<State>(7)), "state(7)");
}

struct CallCase {
  const char* transport;
  bool callee_hangs_up;
};

class BasicCall : public ::testing::TestWithParam<CallCase> {};

// INVITE, 180, 200, ACK, an UPDATE from the caller, a re-INVITE from the
// callee, BYE from either side: identifiers, CSeq numbering, targets and
// states on both sides.
TEST_P(BasicCall, ThroughToBye) {
  const CallCase c = GetParam();
  Phone alice("alice"), bob("bob");
  Uri target = bob.Aor();
  if (std::string_view(c.transport) == "TCP") target.params.Set("transport", "tcp");
  Request invite = alice.Invite(target, c.transport);

  auto session = alice.Clients(c.transport).WriteInvite(Within(5s), invite);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  auto s = *session;
  EXPECT_EQ(s->GetState(), State::Early);
  EXPECT_THAT(s->ID(), ::testing::Not(HasSubstr("remote-tag")));
  const std::uint32_t invite_seq = Seq(s->InviteRequest());

  std::vector<int> seen;
  std::vector<std::string> ids;
  std::mutex states_mu;  // the callback runs on the stack's threads
  std::vector<State> states;
  s->OnState([&](State st) {
    std::lock_guard lock(states_mu);
    states.push_back(st);
  });
  auto st = s->WaitAnswer(Within(5s), {.on_response =
                                           [&](const Response& r) {
                                             seen.push_back(r.status);
                                             ids.push_back(s->ID());
                                           },
                                       .username = "",
                                       .password = ""});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_THAT(seen, ::testing::IsSupersetOf({180, 200}));
  EXPECT_EQ(seen.back(), 200);
  EXPECT_EQ(s->GetState(), State::Confirmed);
  {
    std::lock_guard lock(states_mu);
    EXPECT_EQ(states, std::vector<State>{State::Confirmed});
  }

  auto in = bob.NextIncoming();
  ASSERT_TRUE(in.has_value());
  auto b = in->session;
  // The client's identifier turns into the complete one with the callee's tag.
  std::string bob_tag = Tag(*b->InviteResponse(), "To");
  ASSERT_FALSE(bob_tag.empty());
  EXPECT_THAT(s->ID(), HasSubstr("remote-tag=" + bob_tag));
  EXPECT_THAT(b->ID(), HasSubstr("local-tag=" + bob_tag));
  EXPECT_EQ(Tag(*s->InviteResponse(), "To"), bob_tag);
  EXPECT_TRUE(Eventually([&] { return b->GetState() == State::Confirmed; }));

  ASSERT_TRUE(s->Ack(Within(2s)).has_value());
  ASSERT_TRUE(Eventually([&] { return b->Acked(); }));
  ASSERT_TRUE(bob.WaitReceived("ACK"));
  auto acks = bob.Received();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().method, "ACK");
  EXPECT_EQ(Seq(acks.back()), invite_seq);

  // Caller's UPDATE: next CSeq, to the callee's Contact, with both tags.
  Request update;
  update.method = "UPDATE";
  auto r = s->Do(Within(5s), update);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(bob.WaitReceived("UPDATE"));
  Request got = bob.Received().back();
  EXPECT_EQ(Seq(got), invite_seq + 1);
  EXPECT_EQ(Tag(got, "To"), bob_tag);
  EXPECT_EQ(got.uri.user, "bob");
  EXPECT_EQ(got.uri.port, bob.Port());
  EXPECT_TRUE(got.headers.Has("Contact"));  // a target refresh carries one
  auto matched = bob.Servers(c.transport).MatchRequestDialog(got);
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ((*matched)->ID(), b->ID());

  // Callee's re-INVITE, acknowledged through WriteRequest.
  Request reinvite;
  reinvite.method = "INVITE";
  reinvite.headers.Append("Content-Type", "application/sdp");
  reinvite.body = "v=0\r\n";
  auto rr = b->Do(Within(5s), reinvite);
  ASSERT_TRUE(rr.has_value()) << rr.error().Message();
  EXPECT_EQ(rr->status, 200);
  Request ack;
  ack.method = "ACK";
  ASSERT_TRUE(b->WriteRequest(ack).has_value());
  ASSERT_TRUE(alice.WaitReceived("ACK"));
  std::uint32_t reinvite_seq = 0;
  for (const auto& q : alice.Received()) {
    if (q.method == "INVITE") {
      reinvite_seq = Seq(q);
      EXPECT_EQ(Tag(q, "To"), Tag(s->InviteRequest(), "From"));
      EXPECT_EQ(q.uri.user, "alice");
    }
    if (q.method == "ACK") {
      EXPECT_EQ(Seq(q), reinvite_seq);
    }
  }
  EXPECT_GT(reinvite_seq, 0u);

  if (c.callee_hangs_up) {
    ASSERT_TRUE(b->Bye(Within(5s)).has_value());
    EXPECT_TRUE(Eventually([&] { return s->GetState() == State::Ended; }));
  } else {
    ASSERT_TRUE(s->Bye(Within(5s)).has_value());
    EXPECT_TRUE(Eventually([&] { return b->GetState() == State::Ended; }));
    ASSERT_TRUE(bob.WaitReceived("BYE"));
    EXPECT_EQ(Seq(bob.Received().back()), invite_seq + 2);
  }
  EXPECT_EQ(s->GetState(), State::Ended);
  EXPECT_EQ(b->GetState(), State::Ended);
  {
    std::lock_guard lock(states_mu);
    EXPECT_EQ(states, (std::vector<State>{State::Confirmed, State::Ended}));
  }
  // An ended dialog matches nothing and sends nothing.
  EXPECT_TRUE(base::Is(bob.Servers(c.transport).MatchRequestDialog(got).error(), ErrNoDialog));
  EXPECT_TRUE(base::Is(s->Do(Within(1s), update).error(), ErrDialogState));
}

INSTANTIATE_TEST_SUITE_P(Transports, BasicCall,
                         ::testing::Values(CallCase{"UDP", false}, CallCase{"UDP", true}, CallCase{"TCP", false},
                                           CallCase{"TCP", true}),
                         [](const auto& info) {
                           return std::string(info.param.transport) + (info.param.callee_hangs_up ? "Callee" : "Caller");
                         });

// A BYE built by the caller from the INVITE and its answer (CSeq of the
// INVITE, the INVITE's pre-loaded Route) is written without waiting: the
// dialog renumbers it, replaces the Route by its route set and ends.
TEST(Dialog, WrittenByeIsRenumberedAndEndsTheDialog) {
  Phone alice("alice"), bob("bob");
  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->WaitAnswer(Within(5s)).has_value());
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
  const Request inv = (*s)->InviteRequest();
  Request bye;
  bye.method = "BYE";
  bye.uri = *ParseUri("sip:somewhere.invalid");  // the dialog's remote target wins
  bye.headers.Append("Route", "<sip:127.0.0.1:9;lr>");
  bye.headers.Append("CSeq", std::to_string(Seq(inv)) + " BYE");
  ASSERT_TRUE((*s)->WriteRequest(bye).has_value());
  EXPECT_EQ((*s)->GetState(), State::Ended);
  ASSERT_TRUE(bob.WaitReceived("BYE"));
  Request got = bob.Received().back();
  EXPECT_EQ(Seq(got), Seq(inv) + 1);
  EXPECT_FALSE(got.headers.Has("Route"));
  auto in = bob.NextIncoming();
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(Eventually([&] { return in->session->GetState() == State::Ended; }));
}

// A final non-2xx ends both sides and comes back carried by the error.
TEST(Dialog, RejectedInviteCarriesTheResponse) {
  Phone alice("alice"), bob("bob");
  bob.OnInvite([](Incoming in) {
    (void)in.session->WriteResponse(MakeResponse(in.session->InviteRequest(), 486, "Busy Here"));
  });
  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->WaitAnswer(Within(5s));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrFinalResponse));
  const Response* resp = FinalResponseOf(st.error());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->status, 486);
  EXPECT_EQ(resp->reason, "Busy Here");
  EXPECT_EQ((*s)->GetState(), State::Ended);
  auto in = bob.NextIncoming();
  ASSERT_TRUE(in.has_value());
  // (It notes the end just after the response left.)
  EXPECT_TRUE(Eventually([&] { return in->session->GetState() == State::Ended; }));
  // At most one final response.
  EXPECT_FALSE(in->session->WriteResponse(MakeResponse(in->session->InviteRequest(), 200, "OK")).has_value());
}

// The caller gives up while it rings: CANCEL goes out, the callee's dialog
// reports the end, the caller's wait returns the context's error at once.
TEST(Dialog, CancelWhileRinging) {
  Phone alice("alice"), bob("bob");
  std::promise<void> ended;
  bob.OnInvite([&](Incoming in) {
    in.session->OnState([&](State st) {
      if (st == State::Ended) ended.set_value();
    });
    (void)in.session->WriteResponse(MakeResponse(in.session->InviteRequest(), 180, "Ringing"));
  });
  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
  ASSERT_TRUE(s.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto started = std::chrono::steady_clock::now();
  auto st = (*s)->WaitAnswer(ctx, {.on_response =
                                       [&](const Response& r) {
                                         if (r.status == 180) cancel();
                                       },
                                   .username = "",
                                   .password = ""});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Message();
  EXPECT_EQ(FinalResponseOf(st.error()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ((*s)->GetState(), State::Ended);
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  auto in = bob.NextIncoming();
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(in->tx->Canceled());
  // The callee can no longer answer.
  EXPECT_FALSE(in->session->WriteResponse(MakeResponse(in->session->InviteRequest(), 200, "OK")).has_value());
  // A caller that is about to go waits until its INVITE is done with: the
  // callee's 487 has come and is acknowledged.
  EXPECT_TRUE(alice.Clients("UDP").WaitFollowed(Within(5s)));
  EXPECT_EQ(alice.Clients("UDP").Counts().follows, 0u);
}

// Giving up before any provisional response: the wait returns at once with
// the deadline, and the CANCEL goes out once the "100 Trying" has come
// (RFC 3261 section 9.1); the callee's dialog then ends.
TEST(Dialog, CancelWaitsForAProvisionalResponse) {
  Phone alice("alice"), bob("bob");
  std::promise<void> ended;
  bob.OnInvite([&](Incoming in) {
    in.session->OnState([&](State st) {
      if (st == State::Ended) ended.set_value();
    });
  });
  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
  ASSERT_TRUE(s.has_value());
  auto started = std::chrono::steady_clock::now();
  auto st = (*s)->WaitAnswer(Within(50ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
}

// A reliable provisional response that comes again (same RSeq) is no new
// response: the hook sees it once, a new RSeq again.
TEST(Dialog, RetransmittedReliableProvisionalIsSeenOnce) {
  Phone alice("alice"), bob("bob");
  bob.OnInvite([](Incoming in) {
    const Request& inv = in.session->InviteRequest();
    for (int rseq : {1, 1, 2}) {
      Response r = MakeResponse(inv, 183, "Session Progress");
      r.headers.Append("Require", "100rel");
      r.headers.Append("RSeq", std::to_string(rseq));
      (void)in.session->WriteResponse(r);
      std::this_thread::sleep_for(20ms);
    }
    Phone::RingAndAnswer(in);
  });
  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
  ASSERT_TRUE(s.has_value());
  std::vector<std::uint32_t> rseqs;
  auto st = (*s)->WaitAnswer(Within(5s), {.on_response =
                                              [&](const Response& r) {
                                                if (r.status == 183) rseqs.push_back(*GetRSeq(r));
                                              },
                                          .username = "",
                                          .password = ""});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(rseqs, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
}

// A 401 is answered once with credentials; a second challenge ends the wait.
TEST(Dialog, DigestResendOnce) {
  for (bool always_challenge : {false, true}) {
    SCOPED_TRACE(always_challenge ? "always challenged" : "challenged once");
    Phone alice("alice"), bob("bob");
    std::atomic<int> invites{0};
    bob.OnInvite([&](Incoming in) {
      ++invites;
      const Request& req = in.session->InviteRequest();
      if (always_challenge || !req.headers.Has("Authorization")) {
        Response r = MakeResponse(req, 401, "Unauthorized");
        r.headers.Append("WWW-Authenticate", "Digest realm=\"test\", nonce=\"abc123\", qop=\"auth\", algorithm=MD5");
        (void)in.session->WriteResponse(r);
        return;
      }
      Phone::RingAndAnswer(in);
    });
    auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
    ASSERT_TRUE(s.has_value());
    const Request first = (*s)->InviteRequest();
    std::vector<int> seen;
    std::vector<bool> had_auth;  // what InviteRequest held when each response came
    auto st = (*s)->WaitAnswer(Within(5s), {.on_response =
                                                [&](const Response& r) {
                                                  seen.push_back(r.status);
                                                  had_auth.push_back((*s)->InviteRequest().headers.Has("Authorization"));
                                                },
                                            .username = "alice",
                                            .password = "secret"});
    EXPECT_EQ(invites.load(), 2);
    const Request sent = (*s)->InviteRequest();
    ASSERT_TRUE(sent.headers.Has("Authorization"));
    EXPECT_THAT(std::string(*sent.headers.Get("Authorization")), HasSubstr("username=\"alice\""));
    EXPECT_THAT(std::string(*sent.headers.Get("Authorization")), ::testing::Not(HasSubstr("secret")));
    EXPECT_EQ(Seq(sent), Seq(first) + 1);
    EXPECT_EQ(*GetCallId(sent), *GetCallId(first));
    auto challenge = std::find(seen.begin(), seen.end(), 401);  // a "100 Trying" may come first
    ASSERT_NE(challenge, seen.end());
    EXPECT_FALSE(had_auth[challenge - seen.begin()]);  // the hook sees the challenge before the re-send
    if (always_challenge) {
      ASSERT_FALSE(st.has_value());
      ASSERT_NE(FinalResponseOf(st.error()), nullptr);
      EXPECT_EQ(FinalResponseOf(st.error())->status, 401);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(seen.back(), 200);
      EXPECT_TRUE(had_auth.back());
      ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
      EXPECT_TRUE((*s)->Bye(Within(5s)).has_value());
    }
  }
}

// Without a password a challenge is final at once.
TEST(Dialog, ChallengeWithoutPasswordIsFinal) {
  Phone alice("alice"), bob("bob");
  bob.OnInvite([&](Incoming in) {
    Response r = MakeResponse(in.session->InviteRequest(), 407, "Proxy Authentication Required");
    r.headers.Append("Proxy-Authenticate", "Digest realm=\"test\", nonce=\"n\"");
    (void)in.session->WriteResponse(r);
  });
  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->WaitAnswer(Within(5s));
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(FinalResponseOf(st.error()), nullptr);
  EXPECT_EQ(FinalResponseOf(st.error())->status, 407);
  EXPECT_FALSE(bob.NextIncoming(200ms) && bob.NextIncoming(300ms));  // one INVITE only
}

// INVITEs a dialog cannot be made of, and requests that match no dialog.
TEST(Dialog, RefusedInvitesAndUnknownDialogs) {
  Phone bob("bob");
  auto base = [&] {
    Request r;
    r.method = "INVITE";
    r.uri = bob.Aor();
    r.transport = "UDP";
    r.headers.Append("Via", "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKx");
    r.headers.Append("From", "<sip:carol@127.0.0.1>;tag=f1");
    r.headers.Append("To", "<sip:bob@127.0.0.1>");
    r.headers.Append("Call-ID", "c1@test");
    r.headers.Append("CSeq", "1 INVITE");
    r.headers.Append("Contact", "<sip:carol@127.0.0.1:5999>");
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
    const char* error = "";  // a part of the error's text
  } cases[] = {
      {"no Contact", [](Request& r) { r.headers.Remove("Contact"); }},
      {"star Contact", [](Request& r) { r.headers.Set("Contact", "*"); }},
      {"no CSeq", [](Request& r) { r.headers.Remove("CSeq"); }},
      {"no Call-ID", [](Request& r) { r.headers.Remove("Call-ID"); }},
      {"To tag", [](Request& r) { r.headers.Set("To", "<sip:bob@127.0.0.1>;tag=t"); }, "To has a tag"},
      {"not an INVITE", [](Request& r) { r.method = "OPTIONS"; }},
      {"empty To tag", [](Request& r) { r.headers.Set("To", "<sip:bob@127.0.0.1>;tag="); }, "To has a tag"},
      {"quoted To tag", [](Request& r) { r.headers.Set("To", "<sip:bob@127.0.0.1>;TAG=\"t 1\""); }, "To has a tag"},
      {"unreadable To", [](Request& r) { r.headers.Set("To", "<sip:bob@127.0.0.1"); }, "malformed sip header: To"},
      {"no To", [](Request& r) { r.headers.Remove("To"); }, "missing sip header: To"},
      {"unreadable From", [](Request& r) { r.headers.Set("From", "<sip:carol@127.0.0.1"); }, "header: From"},
      {"unreadable CSeq", [](Request& r) { r.headers.Set("CSeq", "x INVITE"); }, "malformed sip header: CSeq"},
      {"unreadable Contact", [](Request& r) { r.headers.Set("Contact", "<sip:carol@127.0.0.1"); }, "Contact"},
      {"star beside an address", [](Request& r) { r.headers.Set("Contact", "<sip:carol@127.0.0.1:5999>, *"); }},
      {"a later Contact unreadable", [](Request& r) { r.headers.Append("Contact", "<sip:x@127.0.0.1"); }},
      {"a later Contact in the list unreadable",
       [](Request& r) { r.headers.Set("Contact", "<sip:carol@127.0.0.1:5999>, <sip:x@"); }},
  };
  for (const auto& c : cases) {
    Request r = base();
    c.spoil(r);
    auto s = bob.Servers("UDP").ReadInvite(r, nullptr);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(base::Is(s.error(), ErrBadInvite)) << c.name << ": " << s.error().Message();
    EXPECT_THAT(s.error().Message(), HasSubstr(c.error)) << c.name;
  }

  // What is taken from an INVITE: the peer's From tag (as the remote tag)
  // and its first Contact (as the remote target, the Request-URI of what
  // the dialog sends).
  struct Taken {
    const char* name;
    std::function<void(Request&)> change;
    const char* remote_tag;  // "": none
    const char* target;
  } taken[] = {
      {"plain", [](Request&) {}, "f1", "sip:carol@127.0.0.1:5999"},
      {"From tag in capitals", [](Request& r) { r.headers.Set("From", "<sip:carol@127.0.0.1>;TAG=F1"); }, "F1",
       "sip:carol@127.0.0.1:5999"},
      {"quoted From tag", [](Request& r) { r.headers.Set("From", "\"C, C\" <sip:carol@h>;tag=\"f 2\""); }, "f 2",
       "sip:carol@127.0.0.1:5999"},
      {"From without tag", [](Request& r) { r.headers.Set("From", "sip:carol@127.0.0.1"); }, "",
       "sip:carol@127.0.0.1:5999"},
      {"To with a display name", [](Request& r) { r.headers.Set("To", "\"Bob, B\" <sip:bob@127.0.0.1>"); }, "f1",
       "sip:carol@127.0.0.1:5999"},
      {"two Contacts in one line",
       [](Request& r) { r.headers.Set("Contact", "<sip:carol@127.0.0.1:5998>, <sip:other@127.0.0.1:5997>"); }, "f1",
       "sip:carol@127.0.0.1:5998"},
      {"two Contact lines", [](Request& r) { r.headers.Append("Contact", "<sip:other@127.0.0.1:5997>"); }, "f1",
       "sip:carol@127.0.0.1:5999"},
      {"bare Contact with header parameters",
       [](Request& r) { r.headers.Set("Contact", "sip:carol@127.0.0.1:5996;expires=60"); }, "f1",
       "sip:carol@127.0.0.1:5996"},
      {"Contact with a display name and URI parameters",
       [](Request& r) { r.headers.Set("Contact", "\"Carol, C\" <sip:carol@127.0.0.1:5995;transport=udp;ob>;q=1"); },
       "f1", "sip:carol@127.0.0.1:5995;transport=udp;ob"},
      {"escaped Contact user", [](Request& r) { r.headers.Set("Contact", "<sip:c%61rol@127.0.0.1:5994>"); }, "f1",
       "sip:carol@127.0.0.1:5994"},
  };
  int n = 0;
  for (const auto& c : taken) {
    SCOPED_TRACE(c.name);
    Request r = base();
    r.headers.Set("Call-ID", "taken-" + std::to_string(n++));
    c.change(r);
    auto s = bob.Servers("UDP").ReadInvite(r, nullptr);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    const std::string id = (*s)->ID();
    if (*c.remote_tag) {
      EXPECT_THAT(id, ::testing::EndsWith(std::string(";remote-tag=") + c.remote_tag));
    } else {
      EXPECT_THAT(id, ::testing::Not(HasSubstr("remote-tag")));
    }
    Request info;
    info.method = "INFO";
    Request sent;
    ASSERT_TRUE((*s)->WriteRequest(info, &sent).has_value());
    EXPECT_EQ(sent.uri.String(), c.target);
    (*s)->Close();
  }

  auto ok = bob.Servers("UDP").ReadInvite(base(), nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();

  Request bye = base();
  bye.method = "BYE";
  bye.headers.Set("CSeq", "2 BYE");
  // Without our tag, with a wrong Call-ID, with a wrong From tag: no match.
  EXPECT_TRUE(base::Is(bob.Servers("UDP").MatchRequestDialog(bye).error(), ErrNoDialog));
  std::string tag = (*ok)->ID().substr((*ok)->ID().find("local-tag=") + 10);
  tag = tag.substr(0, tag.find(';'));
  bye.headers.Set("To", "<sip:bob@127.0.0.1>;tag=" + tag);
  EXPECT_TRUE(bob.Servers("UDP").MatchRequestDialog(bye).has_value());
  Request wrong = bye;
  wrong.headers.Set("From", "<sip:carol@127.0.0.1>;tag=other");
  EXPECT_TRUE(base::Is(bob.Servers("UDP").MatchRequestDialog(wrong).error(), ErrNoDialog));
  // The tags and Call-ID are compared as values, whatever their spelling.
  struct Spelling {
    const char* name;
    std::function<void(Request&)> change;
    bool matches;
  } spellings[] = {
      {"From tag parameter in capitals", [](Request& r) { r.headers.Set("From", "<sip:carol@h>;TAG=f1"); }, true},
      {"quoted To tag", [&](Request& r) { r.headers.Set("To", "sip:bob@h;tag=\"" + tag + "\""); }, true},
      {"Call-ID between blanks", [](Request& r) { r.headers.Set("Call-ID", " c1@test "); }, true},
      {"From tag in other case", [](Request& r) { r.headers.Set("From", "<sip:carol@h>;tag=F1"); }, false},
      {"unreadable To", [&](Request& r) { r.headers.Set("To", "<sip:bob@h;tag=" + tag); }, false},
      {"unreadable From", [](Request& r) { r.headers.Set("From", "<sip:carol@h;tag=f1"); }, false},
      {"no Call-ID", [](Request& r) { r.headers.Remove("Call-ID"); }, false},
  };
  for (const auto& c : spellings) {
    Request req = bye;
    c.change(req);
    auto matched = bob.Servers("UDP").MatchRequestDialog(req);
    EXPECT_EQ(matched.has_value(), c.matches) << c.name;
    if (!c.matches) {
      EXPECT_TRUE(base::Is(matched.error(), ErrNoDialog)) << c.name;
    }
  }
  EXPECT_TRUE(base::Is(bob.Clients("UDP").MatchRequestDialog(bye).error(), ErrNoDialog));
  EXPECT_TRUE(base::Is(bob.Servers("UDP").ReadAck(bye, nullptr).error(), ErrNoDialog));  // not an ACK
  // A closed dialog is forgotten.
  (*ok)->Close();
  EXPECT_EQ((*ok)->GetState(), State::Ended);
  EXPECT_TRUE(base::Is(bob.Servers("UDP").MatchRequestDialog(bye).error(), ErrNoDialog));
}

// Route sets: the caller takes the 2xx's Record-Route reversed; a loose
// router stays in Route with the remote target as Request-URI, a strict one
// becomes the Request-URI and the remote target the last Route. (The
// "routers" here are the callee itself, so the requests still arrive.)
TEST(Dialog, RouteSetsFromRecordRoute) {
  for (bool loose : {true, false}) {
    SCOPED_TRACE(loose ? "loose" : "strict");
    Phone alice("alice"), bob("bob");
    const std::string p = "127.0.0.1:" + std::to_string(bob.Port());
    const std::string rr = loose ? "<sip:" + p + ";hop=1;lr>, <sip:" + p + ";hop=2;lr>" : "<sip:" + p + ";hop=1>";
    bob.OnInvite([&](Incoming in) {
      Response ok = MakeResponse(in.session->InviteRequest(), 200, "OK");
      ok.headers.Append("Record-Route", rr);
      (void)in.session->WriteResponse(ok);
    });
    auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->WaitAnswer(Within(5s)).has_value());
    ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
    Request info;
    info.method = "INFO";
    auto r = (*s)->Do(Within(5s), info);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(bob.WaitReceived("INFO"));
    Request got;
    for (const auto& q : bob.Received()) {
      if (q.method == "INFO") got = q;
    }
    auto routes = got.headers.Values("Route");
    if (loose) {
      EXPECT_EQ(got.uri.user, "bob");
      ASSERT_EQ(routes.size(), 2u);
      EXPECT_THAT(std::string(routes[0]), HasSubstr("hop=2"));
      EXPECT_THAT(std::string(routes[1]), HasSubstr("hop=1"));
    } else {
      EXPECT_EQ(got.uri.params.Get("hop"), std::optional<std::string_view>("1"));
      ASSERT_EQ(routes.size(), 1u);
      EXPECT_THAT(std::string(routes[0]), HasSubstr("sip:bob@"));
    }
    // The callee echoed the route set in its 2xx; its own requests follow it in order.
    auto in = bob.NextIncoming();
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->session->InviteResponse()->headers.Values("Record-Route").size(), loose ? 2u : 1u);
  }
}

// A callee that lets go of its session at once: the cache keeps the dialog,
// and one router finds it for the ACK and the BYE; a BYE of no dialog is
// answered 481 by the router.
TEST(Router, RoutesAckAndByeOfDialogsNobodyHolds) {
  Phone alice("alice");
  auto ua = *UserAgent::Create({.name = "", .tls = {}, .timers = {}, .limits = {}, .handler_threads = 4,
                                .handler_queue = 16, .log = base::Logger()});
  Server server(ua);
  auto listening = server.Listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(listening.has_value());
  const std::string bound = (*listening)->Bound();
  auto client = Client::Create(ua, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = bound});
  ASSERT_TRUE(client.has_value());
  CacheOptions opts;
  opts.contact.uri = *ParseUri("sip:bob@" + bound);
  ServerCache servers(*client, opts);
  ClientCache clients(*client, opts);
  Router router;
  router.Add(servers);
  router.Add(clients);
  router.Install(server);
  server.Handle("INVITE", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    auto session = servers.ReadInvite(req, tx);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE((*session)->WriteResponse(MakeResponse(req, 200)).has_value());
  });

  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(*ParseUri("sip:bob@" + bound)));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->WaitAnswer(Within(5s)).has_value());
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
  // The callee's dialog, held by its cache alone, answers the BYE.
  auto st = (*s)->Bye(Within(5s));
  EXPECT_TRUE(st.has_value()) << st.error().Message();

  // A BYE of a dialog that does not exist.
  Request stray;
  stray.method = "BYE";
  stray.uri = *ParseUri("sip:bob@" + bound);
  stray.headers.Append("From", "<sip:alice@127.0.0.1>;tag=nobody");
  stray.headers.Append("To", "<sip:bob@127.0.0.1>;tag=nothing");
  auto resp = alice.UdpClient().Do(Within(5s), stray);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 481);
  listening->reset();
  ua->Close();
}

// The caches a phone moves its dialogs to when its address changes: a UDP
// client on the same socket whose Via names `host`, and a default Contact
// with the user `contact_user`.
struct MovedCaches {
  MovedCaches(const Phone& p, const std::string& host, const std::string& contact_user) {
    auto c = Client::Create(p.UA(), {.kind = ClientKind::Udp, .host = host, .rport = true, .local_addr = p.Addr()});
    if (!c) throw std::runtime_error(c.error().Message());
    CacheOptions opts;
    opts.contact.uri = *ParseUri("sip:" + contact_user + "@" + p.Addr());
    clients = std::make_unique<ClientCache>(*c, opts);
    servers = std::make_unique<ServerCache>(*c, opts);
  }
  std::unique_ptr<ClientCache> clients;
  std::unique_ptr<ServerCache> servers;
};

std::string TopVia(const Message& m) {
  auto v = m.headers.Get("Via");
  if (!v) return {};
  auto elems = SplitList(*v);
  return elems.empty() ? std::string() : std::string(elems.front());
}

// After a change of address both sides carry their confirmed dialog over to
// new caches: requests leave through the new client (its Via), the next
// target refresh carries the new Contact, the peer's requests are matched
// by the new cache, and closing the old caches no longer ends the call.
TEST(Dialog, AdoptedDialogsSendThroughTheNewClient) {
  Phone alice("alice"), bob("bob");
  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->WaitAnswer(Within(5s)).has_value());
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
  auto in = bob.NextIncoming();
  ASSERT_TRUE(in.has_value());
  auto b = in->session;
  ASSERT_TRUE(Eventually([&] { return b->Acked(); }));

  MovedCaches alice2(alice, "127.0.0.2", "alice-moved"), bob2(bob, "127.0.0.3", "bob-moved");
  ASSERT_TRUE(alice2.clients->Adopt(**s).has_value());
  ASSERT_TRUE(alice2.clients->Adopt(**s).has_value()) << "adopting twice changes nothing";
  ASSERT_TRUE(bob2.servers->Adopt(*b).has_value());
  alice.Clients("UDP").Close();
  bob.Servers("UDP").Close();
  EXPECT_EQ((*s)->GetState(), State::Confirmed);
  EXPECT_EQ(b->GetState(), State::Confirmed);

  // Each phone answers in-dialog requests only when the new cache knows them.
  auto answer_if = [](auto& cache) {
    return [&cache](const Request& req, const std::shared_ptr<ServerTransaction>& tx) {
      const bool known = cache.MatchRequestDialog(req).has_value();
      (void)tx->Respond(MakeResponse(req, known ? 200 : 481, known ? "OK" : "Gone"));
    };
  };
  alice.OnInDialog(answer_if(*alice2.clients));
  bob.OnInDialog(answer_if(*bob2.servers));

  Request update;
  update.method = "UPDATE";
  auto r = (*s)->Do(Within(5s), update);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(bob.WaitReceived("UPDATE"));
  const Request up = bob.Received().back();
  EXPECT_THAT(TopVia(up), HasSubstr("127.0.0.2"));
  EXPECT_THAT(std::string(up.headers.Get("Contact").value_or("")), HasSubstr("alice-moved@"));

  Request info;
  info.method = "INFO";
  auto r2 = b->Do(Within(5s), info);
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(r2->status, 200);
  ASSERT_TRUE(alice.WaitReceived("INFO"));
  const Request got = alice.Received().back();
  EXPECT_THAT(TopVia(got), HasSubstr("127.0.0.3"));
  EXPECT_EQ(got.uri.user, "alice-moved") << "the UPDATE's Contact is bob's new remote target";
  (*s)->Close();
  b->Close();
}

// What cannot move: a dialog still waiting for its answer (client side), an
// ended one, and any dialog into a closed cache. A ringing incoming dialog
// can: its 2xx then carries the new cache's Contact.
TEST(Dialog, AdoptRefusesWhatItCannotCarry) {
  Phone alice("alice"), bob("bob");
  MovedCaches alice2(alice, "127.0.0.2", "alice-moved"), bob2(bob, "127.0.0.3", "bob-moved");

  // The handler owns what it waits on, and says when it is done.
  std::promise<void> answer, handled;
  auto handler_done = handled.get_future();
  bob.OnInvite([&bob2, answer_now = answer.get_future().share(),
                done = std::make_shared<std::promise<void>>(std::move(handled))](Incoming in) {
    (void)in.session->WriteResponse(MakeResponse(in.session->InviteRequest(), 180, "Ringing"));
    EXPECT_TRUE(bob2.servers->Adopt(*in.session).has_value());
    answer_now.wait();
    (void)in.session->WriteResponse(MakeResponse(in.session->InviteRequest(), 200, "OK"));
    done->set_value();
  });
  auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
  ASSERT_TRUE(s.has_value());
  auto early = alice2.clients->Adopt(**s);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(base::Is(early.error(), ErrDialogState));
  answer.set_value();
  ASSERT_TRUE((*s)->WaitAnswer(Within(5s)).has_value());
  EXPECT_THAT(std::string((*s)->InviteResponse()->headers.Get("Contact").value_or("")), HasSubstr("bob-moved@"));
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());

  MovedCaches closed(alice, "127.0.0.4", "nobody");
  closed.clients->Close();
  auto into_closed = closed.clients->Adopt(**s);
  ASSERT_FALSE(into_closed.has_value());
  EXPECT_TRUE(base::Is(into_closed.error(), ErrDialogState));

  (*s)->Close();
  auto ended = alice2.clients->Adopt(**s);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), ErrDialogState));
  handler_done.wait();
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// An answered INVITE is followed for 64*T1 to absorb its 2xx
// retransmissions; that wait must not hold a thread per call.
TEST(Dialog, FollowingAnsweredInvitesTakesNoThreadPerCall) {
  Phone alice("alice"), bob("bob");
  auto call = [&] {
    auto s = alice.Clients("UDP").WriteInvite(Within(5s), alice.Invite(bob.Aor()));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->WaitAnswer(Within(5s)).has_value());
    ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
    ASSERT_TRUE((*s)->Bye(Within(5s)).has_value());
  };
  for (int i = 0; i < 4; ++i) call();  // handler pools and watchers started
  const int before = ThreadCount();
  for (int i = 0; i < 40; ++i) call();
  // The handler pools may still grow (8 threads each at most); one thread
  // per followed INVITE would add 40.
  EXPECT_LT(ThreadCount() - before, 17);
}

// Answers nobody acknowledges are ended with BYE after 64*T1; a BYE nobody
// answers then runs for another 64*T1. Neither wait may hold a thread per
// call (T1 is 50 ms here, so each BYE is pending for 3.2 s).
TEST(Dialog, ByeOfUnacknowledgedAnswersTakesNoThreadPerCall) {
  Phone bob("bob", TimerConfig{.t1 = 50ms, .t2 = 4000ms, .t4 = 5000ms, .trying = 200ms});
  rawpeer::Udp peer;
  const std::string at = "127.0.0.1:" + std::to_string(peer.Port());
  auto invite = [&](int i) {
    const std::string id = std::to_string(i);
    return "INVITE sip:bob@" + bob.Addr() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + at + ";branch=z9hG4bKnoack" + id +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@" + at + ">;tag=p" + id + "\r\nTo: <sip:bob@" + bob.Addr() +
           ">\r\nCall-ID: noack-" + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@" + at +
           ">\r\nContent-Length: 0\r\n\r\n";
  };
  const int before = ThreadCount();
  constexpr int kCalls = 24;  // within the handler queue (32)
  for (int i = 0; i < kCalls; ++i) peer.Send(bob.Port(), invite(i));
  // The 200s come and come again; the BYEs follow once Timer H has fired.
  std::set<std::string> byes;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (byes.size() < kCalls && std::chrono::steady_clock::now() < until) {
    auto got = peer.Receive(1000ms);
    if (!got || !got->starts_with("BYE ")) continue;
    const auto from = got->find("Call-ID: ");
    if (from != std::string::npos) byes.insert(got->substr(from, got->find('\r', from) - from));
  }
  ASSERT_EQ(byes.size(), static_cast<std::size_t>(kCalls));
  // Every BYE is still waiting for its answer here. The handler pool may
  // have grown (8 threads at most) and the cache's watcher started; one
  // thread per BYE would add 24.
  EXPECT_LT(ThreadCount() - before, 12);
}

}  // namespace
}  // namespace tovu::platform::sip::dialog
