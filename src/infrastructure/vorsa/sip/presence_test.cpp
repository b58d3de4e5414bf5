// Presence watches and publication against a scripted presence server on
// loopback (the project's own stack serving SUBSCRIBE and PUBLISH by a
// script of answers), time driven by the manual scheduler; NOTIFYs come
// from a client of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <set>

#include "infrastructure/vorsa/sip/events.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "infrastructure/vorsa/sip/reglab_test.hpp"
#include "infrastructure/vorsa/sip/testserver_test.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace reglab;
namespace pres = domain::presence;

// What the server answers to one request; status 0: the method's default
// (202 with Expires 3600 to SUBSCRIBE, 200 with a new SIP-ETag to PUBLISH).
struct Answer {
  int status = 0;
  // Sent as SIP-ETag when not empty and the status is below 300. A PUBLISH with status 0 has this
  // value replaced by a generated one.
  std::string etag;
};

// Both methods go through Serve, which records the request, takes the next scripted answer and
// responds. A request is recorded before it is answered, so a test that sees it here cannot yet
// assume that the adapter has handled the answer; tests wait for a timer or a sink report for
// that.
class PresenceServer {
 public:
  PresenceServer()
      : server_("udp", {{"SUBSCRIBE", [this](const psip::Request& r, auto tx) { Serve(r, tx); }},
                        {"PUBLISH", [this](const psip::Request& r, auto tx) { Serve(r, tx); }}}) {}

  // Answers queue per method and are used up one per request in order of arrival. A second call
  // adds to what is still left, and once the queue is empty the default answers apply again.
  void Script(const std::string& method, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    for (Answer& a : answers) script_[method].push_back(std::move(a));
  }
  // Returns copies in order of arrival, so a test can index and keep them without the lock while
  // further requests come in.
  std::vector<psip::Request> Requests(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<psip::Request> out;
    for (const auto& r : received_) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // Waits until n requests of the method have come.
  bool Await(const std::string& method, std::size_t n, std::chrono::seconds limit = 10s) const {
    // Real time, not the manual scheduler's: the requests cross loopback sockets however the
    // scheduler stands.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Requests(method).size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a request that came during the final sleep.
    return Requests(method).size() >= n;
  }
  std::string Port() const { return server_.Addr().substr(server_.Addr().rfind(':') + 1); }

 private:
  void Serve(const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
    Answer a;
    {
      // The lock covers recording and taking the answer only; the response is built and sent
      // without it, so a test polling Requests is not held up by the sending.
      std::lock_guard lock(mu_);
      received_.push_back(req);
      auto& q = script_[req.method];
      if (!q.empty()) {
        a = q.front();
        q.pop_front();
      }
    }
    const bool subscribe = req.method == "SUBSCRIBE";
    // Only default answers to PUBLISH count up etags_, so the first of them gives "etag-1" however
    // many scripted ones came before; some tests name that tag.
    if (a.status == 0) {
      a.status = subscribe ? 202 : 200;
      if (!subscribe) a.etag = "etag-" + std::to_string(++etags_);
    }
    psip::Response resp = psip::MakeResponse(req, a.status);
    if (a.status < 300) {
      // A SUBSCRIBE that opens a dialog has no To tag, and a success must supply one. Deriving it
      // from the Call-ID lets Notifier compute the same tag without seeing this response. A
      // SUBSCRIBE inside a dialog already has its tag and is left alone.
      if (auto to = psip::GetTo(req); to && subscribe && !to->Tag()) {
        to->params.Set("tag", "srv-" + *psip::GetCallId(req));
        resp.headers.Set("To", to->String());
      }
      if (!a.etag.empty()) resp.headers.Append("SIP-ETag", a.etag);
      // Grants an hour whatever the request asked for, except that "0" is echoed to confirm a
      // removal. The 2880 s in the tests are 80 % of this hour.
      resp.headers.Append("Expires", req.headers.Get("Expires").value_or("3600") == "0" ? "0" : "3600");
    }
    (void)tx->Respond(std::move(resp));
  }

  mutable std::mutex mu_;
  std::vector<psip::Request> received_;
  std::map<std::string, std::deque<Answer>> script_;
  // Atomic because it is incremented outside mu_.
  std::atomic<int> etags_{0};
  // Declared last: the handlers use the members above, so those must be built before the server
  // starts and must outlive it on destruction.
  testserver::LoopbackServer server_;
};

// Sends NOTIFYs of the server's subscriptions to the adapter.
class Notifier {
 public:
  Notifier() : ua_(*psip::UserAgent::Create({})) {
    // Only what Send leaves unset is up to the client; the dialog headers are written by hand
    // there, because the test plays the server's side of a dialog that this client did not open.
    auto c = psip::Client::Create(ua_, {.kind = psip::ClientKind::Udp, .host = "127.0.0.1", .rport = true,
                                        .local_addr = ""});
    client_.emplace(std::move(*c));
  }
  // The client was created on the user agent, so it goes first, before the agent is closed.
  ~Notifier() {
    client_.reset();
    ua_->Close();
  }
  // A NOTIFY in the dialog of `sub` (as the server answered it); the status
  // the adapter answers.
  int Send(const psip::Request& sub, std::string_view state, std::string_view body = {},
           std::string_view call_id = {}) {
    psip::Request n;
    n.method = "NOTIFY";
    // The subscriber's Contact is where the adapter wants requests of this dialog, so the NOTIFY
    // goes straight to it and not through the scripted server.
    n.uri = psip::GetContacts(sub)->addrs.front().uri;
    // A Call-ID given by the caller replaces the real one and also changes the tag below, which
    // yields a NOTIFY for a dialog the adapter does not know.
    std::string cid = call_id.empty() ? *psip::GetCallId(sub) : std::string(call_id);
    // The roles are swapped against the SUBSCRIBE: its target becomes From, with the tag that
    // Serve assigned, and its From, tag included, becomes To.
    psip::NameAddr from{.display = "", .uri = sub.uri, .params = {}};
    from.params.Set("tag", "srv-" + cid);
    n.headers.Append("From", from.String());
    n.headers.Append("To", std::string(*sub.headers.Get("From")));
    n.headers.Append("Call-ID", cid);
    n.headers.Append("CSeq", "1 NOTIFY");
    std::string event(*sub.headers.Get("Event"));
    n.headers.Append("Event", event);
    n.headers.Append("Subscription-State", std::string(state));
    // A NOTIFY without a body carries no Content-Type, as with the terminating ones.
    if (!body.empty()) {
      n.headers.Append("Content-Type", event == "dialog" ? "application/dialog-info+xml" : "application/pidf+xml");
      n.body = std::string(body);
    }
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    auto resp = client_->Do(ctx, n);
    cancel();
    // No response within the limit gives 0, which matches no status the tests expect.
    return resp ? resp->status : 0;
  }

 private:
  std::shared_ptr<psip::UserAgent> ua_;
  std::optional<psip::Client> client_;
};

// Should read as basic open with the activity on-the-phone. The activities element stands directly
// under presence here, whereas the document that BuildPublish makes puts it inside a dm:person
// element.
constexpr std::string_view kOnThePhone =
    "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
    "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:201@x\"><tuple id=\"t\"><status><basic>open"
    "</basic></status></tuple><rpid:activities><rpid:on-the-phone/></rpid:activities></presence>";
// A full-state document with one confirmed dialog, to be reported as a confirmed call.
constexpr std::string_view kConfirmed =
    "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" entity=\"sip:201@x\">"
    "<dialog id=\"d\"><state>confirmed</state></dialog></dialog-info>";

pres::Publication Pub(bool open) { return {.Open = open, .Activity = pres::Activity::None, .Note = ""}; }

// Reports and outcomes as text, to compare whole lists.
std::string Text(const port::PresenceReport& r) {
  // The enums are printed as numbers, so a failed comparison shows their underlying values. A
  // field left out of this text is not compared by the tests that use it.
  return fmt::format("{} {} {} served={} basic={} call={} activity={}", r.AccountID, r.Target, r.Package, r.Served,
                     static_cast<int>(r.Basic), static_cast<int>(r.Call), static_cast<int>(r.Activity));
}
std::string Text(const port::PublishOutcome& o) {
  return fmt::format("{} accepted={} {}", o.AccountID, o.Accepted, o.Code);
}
// The element type selects the Text overload. Comparing the resulting lists checks count and order
// as well as content.
template <class T>
std::vector<std::string> Texts(const std::vector<T>& v) {
  std::vector<std::string> out;
  for (const T& x : v) out.push_back(Text(x));
  return out;
}

// A test records its wishes through the adapter and calls LineUp to make them take effect; no
// REGISTER is needed. It then watches what the server received and what the sink was told, and
// moves time with the harness's scheduler.
class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.Start();
    // A fatal assertion inside Start returns only from Start, so without this check SetUp would go
    // on with a harness that is not ready.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(h_.secrets.Put("secret/a1", "pw").has_value());
    acc_ = Account("a1", "sip:127.0.0.1:" + server_.Port());
    acc_.AOR = "sip:alice@127.0.0.1:" + server_.Port();
  }
  // Tells the account's presence part directly that its line is up, in place of a registration.
  void LineUp() { h_.adapter->presenceOf("a1")->LineUp(acc_); }
  // The requests of the method that the server received, by Request-URI.
  std::vector<std::string> Uris(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests(method)) out.push_back(r.uri.String());
    return out;
  }
  // Waits for at least n outcomes but returns all there are, so comparing the whole list also
  // shows a surplus one.
  std::vector<std::string> Outcomes(std::size_t n) {
    EXPECT_TRUE(h_.sink.WaitUntil([&] { return h_.sink.PublishOutcomes().size() >= n; }, 10s));
    return Texts(h_.sink.PublishOutcomes());
  }
  std::vector<std::string> Reports(std::size_t n) {
    EXPECT_TRUE(h_.sink.WaitUntil([&] { return h_.sink.PresenceReports().size() >= n; }, 10s));
    return Texts(h_.sink.PresenceReports());
  }

  PresenceServer server_;  // outlives the adapter: its removals reach it
  Harness h_;
  port::AccountSnapshot acc_;
};

// The three things that tell the kinds of PUBLISH apart: a first one has a body and no tag, a
// refresh a tag and no body, a change both, and a withdrawal a tag and expiry 0.
struct Sent {
  std::string if_match;  // "" when absent
  bool body = false;
  std::string expires;
};
Sent SentOf(const psip::Request& r) {
  return {std::string(r.headers.Get("SIP-If-Match").value_or("")), !r.body.empty(),
          std::string(r.headers.Get("Expires").value_or(""))};
}
// Needed by EXPECT_EQ, also for whole vectors of Sent.
bool operator==(const Sent& a, const Sent& b) {
  return a.if_match == b.if_match && a.body == b.body && a.expires == b.expires;
}
// GoogleTest finds this by its name and prints a failed comparison with it instead of raw bytes.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{if-match " << s.if_match << ", body " << s.body << ", expires " << s.expires << "}";
}

TEST(PublishBuild, HeadersAndDocument) {
  port::AccountSnapshot acc = Account("a1", "sip:127.0.0.1:5060", "tcp");
  pres::Publication pub{.Open = false, .Activity = pres::ActivityAway, .Note = "Back at 3 & 4"};
  auto req = BuildPublish("publish-1", "ft", 1, "abc", pub, 3600, acc);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->uri.String(), "sip:alice@127.0.0.1");
  EXPECT_EQ(req->transport, "TCP");
  std::vector<std::string> names;
  // Comparing the full list of names fixes the order and also proves that no further header, such
  // as Contact, was added.
  for (const auto& hd : req->headers) names.push_back(hd.name);
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Call-ID", "CSeq", "Event", "Expires", "SIP-If-Match",
                                             "Content-Type"}));
  EXPECT_EQ(req->headers.Get("To").value_or(""), "<sip:alice@127.0.0.1>");
  EXPECT_EQ(req->headers.Get("CSeq").value_or(""), "1 PUBLISH");
  // The note's "&" must come out as "&amp;", or the document would not be well-formed XML.
  EXPECT_EQ(req->body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
            "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:alice@127.0.0.1\">\r\n"
            " <tuple id=\"tovu-phone\"><status><basic>closed</basic></status></tuple>\r\n"
            " <dm:person id=\"person\"><rpid:activities><rpid:away/></rpid:activities></dm:person>\r\n"
            " <note>Back at 3 &amp; 4</note>\r\n"
            "</presence>\r\n");

  // A refresh: no document, no Content-Type; nothing published yet: no tag.
  req = BuildPublish("publish-2", "ft", 1, "", std::nullopt, 0, acc);
  ASSERT_TRUE(req.has_value());
  // An empty tag leaves the header out altogether instead of sending it with an empty value.
  EXPECT_FALSE(req->headers.Has("SIP-If-Match"));
  EXPECT_FALSE(req->headers.Has("Content-Type"));
  EXPECT_FALSE(req->headers.Has("Contact"));
  EXPECT_TRUE(req->body.empty());

  // An AOR that does not parse as a SIP address makes the build fail, and the error names the part
  // at fault.
  acc.AOR = "nobody";
  auto bad = BuildPublish("c", "t", 1, "", pub, 1, acc);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("publish build: aor: ")) << bad.error().Message();
}

TEST(PresenceWatch, UriTable) {
  struct Case {
    std::string aor, target, want;
  };
  // A bare target takes host and port from the AOR. One that already has a sip or sips scheme, in
  // any letter case, is kept unchanged. When the AOR cannot be parsed there is no host to borrow,
  // so only "sip:201" remains.
  const Case cases[] = {
      {"sip:alice@10.1.1.1:5062", "201", "sip:201@10.1.1.1:5062"},
      {"sip:alice@pbx.example", "201", "sip:201@pbx.example"},
      {"sip:alice@pbx.example", "SIP:Bob@elsewhere", "SIP:Bob@elsewhere"},  // as given
      {"sip:alice@pbx.example", "sips:bob@x", "sips:bob@x"},
      {"garbage", "201", "sip:201"},
  };
  for (const Case& c : cases) EXPECT_EQ(WatchURI(c.aor, c.target), c.want) << c.aor << " " << c.target;
}

// Publish, refresh with the tag, change with the tag, 412 answered by a
// fresh publication at once, then withdraw: each wish reported once.
TEST_F(Presence, PublicationKeepsItsTag) {
  // In order: the first publication gets abc, the refresh abc2, the change 412, and the
  // publication made anew def. The withdrawal is the fifth request and gets the default answer.
  server_.Script("PUBLISH", {{200, "abc"}, {200, "abc2"}, {412, ""}, {200, "def"}});
  pres::Publication busy{.Open = true, .Activity = pres::ActivityOnThePhone, .Note = ""};
  ASSERT_TRUE(h_.adapter->PublishPresence(kBg, "a1", busy).has_value());
  // Time for a wrongly sent request to arrive; the wish has to wait for the line.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server_.Requests("PUBLISH").empty()) << "published while the line was down";

  LineUp();
  ASSERT_TRUE(server_.Await("PUBLISH", 1));
  auto first = server_.Requests("PUBLISH")[0];
  EXPECT_EQ(first.body, BuildPIDF(acc_.AOR, true, pres::ActivityOnThePhone, ""));
  EXPECT_EQ(first.headers.Get("Event").value_or(""), "presence");
  EXPECT_THAT(*first.headers.Get("Call-ID"), ::testing::StartsWith("publish-"));
  EXPECT_EQ(Outcomes(1)[0], Text(port::PublishOutcome{"a1", true, 200}));

  // The refresh is due after 80 % of the hour granted.
  ASSERT_TRUE(h_.Timers(1));
  // 80 % of 3600 s is 2880 s. Stopping one millisecond short and then adding it pins the moment
  // exactly. The timer has to be pending before time moves, or the advance would pass it by; hence
  // the wait for it above.
  h_.sched.Advance(2880s - 1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.Requests("PUBLISH").size(), 1u);
  h_.sched.Advance(1ms);
  ASSERT_TRUE(server_.Await("PUBLISH", 2));

  ASSERT_TRUE(h_.Timers(1));
  pres::Publication away{.Open = false, .Activity = pres::ActivityAway, .Note = "lunch"};
  ASSERT_TRUE(h_.adapter->PublishPresence(kBg, "a1", away).has_value());
  // Four, not three: the 412 to the third request is followed by the fourth without time being
  // advanced.
  ASSERT_TRUE(server_.Await("PUBLISH", 4));
  auto reqs = server_.Requests("PUBLISH");
  EXPECT_EQ(reqs[3].body, BuildPIDF(acc_.AOR, false, pres::ActivityAway, "lunch"));
  // The 412 in between is not reported; the change has one outcome, that of the request which
  // succeeded.
  EXPECT_EQ(Outcomes(2)[1], Text(port::PublishOutcome{"a1", true, 200}));

  ASSERT_TRUE(h_.Timers(1));
  // An empty optional withdraws what was published.
  ASSERT_TRUE(h_.adapter->PublishPresence(kBg, "a1", std::nullopt).has_value());
  ASSERT_TRUE(server_.Await("PUBLISH", 5));
  std::vector<Sent> sent;
  for (const auto& r : server_.Requests("PUBLISH")) sent.push_back(SentOf(r));
  EXPECT_EQ(sent, (std::vector<Sent>{
                      {"", true, "3600"},      // initial
                      {"abc", false, "3600"},  // refresh
                      {"abc2", true, "3600"},  // modification, answered 412
                      {"", true, "3600"},      // published anew
                      {"def", false, "0"},     // withdrawal
                  }));
  EXPECT_TRUE(h_.Timers(0));  // withdrawn: nothing scheduled
  // Neither the refresh nor the withdrawal adds an outcome.
  EXPECT_EQ(h_.sink.PublishOutcomes().size(), 2u);
}

// A refusal is told once and silences the wish; transient failures back
// off and are told once, the later success again.
TEST_F(Presence, PublicationRefusedAndRetried) {
  // 489 answers the first wish, the other three the second: 500 and 503 count as transient, and
  // 200 ends the retries.
  server_.Script("PUBLISH", {{489, ""}, {500, ""}, {503, ""}, {200, "x"}});
  LineUp();
  ASSERT_TRUE(h_.adapter->PublishPresence(kBg, "a1", Pub(true)).has_value());
  EXPECT_EQ(Outcomes(1)[0], Text(port::PublishOutcome{"a1", false, 489}));
  ASSERT_TRUE(h_.Timers(0));
  // An hour passes every refresh or retry that could have been left over.
  h_.sched.Advance(3600s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.Requests("PUBLISH").size(), 1u);

  // A new wish is tried even though the one before it was refused.
  ASSERT_TRUE(h_.adapter->PublishPresence(kBg, "a1", Pub(false)).has_value());
  EXPECT_EQ(Outcomes(2)[1], Text(port::PublishOutcome{"a1", false, 500}));
  // The wait doubles: 500, then 1 s, then 503, then 2 s, then 200.
  for (auto wait : {1s, 2s}) {  // back-off with the fixed jitter
    std::size_t before = server_.Requests("PUBLISH").size();
    ASSERT_TRUE(h_.Timers(1));
    h_.sched.Advance(wait);
    ASSERT_TRUE(server_.Await("PUBLISH", before + 1));
  }
  // The 503 is missing from the list because the failure was already told with the 500.
  EXPECT_EQ(Outcomes(3), Texts(std::vector<port::PublishOutcome>{{"a1", false, 489}, {"a1", false, 500}, {"a1", true, 200}}));
}

TEST_F(Presence, WatchesSubscribeBothPackagesAndReport) {
  // Blanks are trimmed, the duplicate is dropped and the empty entry is skipped, which leaves one
  // target and so two subscriptions, one per package.
  ASSERT_TRUE(h_.adapter->WatchPresence(kBg, "a1", {" 201 ", "201", ""}).has_value());
  LineUp();
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 2));
  // Await is content with two requests; the pause lets a surplus one show up before the exact
  // count is checked.
  std::this_thread::sleep_for(100ms);
  auto subs = server_.Requests("SUBSCRIBE");
  ASSERT_EQ(subs.size(), 2u);
  // The two subscriptions may arrive in either order, so they are looked up by their event.
  std::map<std::string, psip::Request> by_event;
  for (const auto& s : subs) {
    EXPECT_EQ(s.uri.String(), "sip:201@127.0.0.1:" + server_.Port());
    by_event.emplace(std::string(*s.headers.Get("Event")), s);
  }
  ASSERT_EQ(by_event.count("presence") + by_event.count("dialog"), 2u);
  EXPECT_EQ(by_event["presence"].headers.Get("Accept").value_or(""), "application/pidf+xml");
  EXPECT_EQ(by_event["dialog"].headers.Get("Accept").value_or(""), "application/dialog-info+xml");
  EXPECT_THAT(*by_event["dialog"].headers.Get("Call-ID"), ::testing::StartsWith("dialog-"));

  Notifier n;
  EXPECT_EQ(n.Send(by_event["presence"], "active;expires=3600", kOnThePhone), 200);
  EXPECT_EQ(n.Send(by_event["dialog"], "active;expires=3600", kConfirmed), 200);
  // Nothing readable: answered, not reported.
  EXPECT_EQ(n.Send(by_event["presence"], "active", "<presence/>"), 200);
  auto reports = Reports(2);
  port::PresenceReport want_pidf{.AccountID = "a1", .Target = "201", .Package = "presence", .Served = true,
                                 .Basic = pres::BasicOpen, .Activity = pres::ActivityOnThePhone};
  port::PresenceReport want_dialog{.AccountID = "a1", .Target = "201", .Package = "dialog", .Served = true,
                                   .Call = pres::CallConfirmed};
  // The order is certain here, since each Send waits for its answer before the next one goes out.
  EXPECT_EQ(reports, Texts(std::vector<port::PresenceReport>{want_pidf, want_dialog}));

  // NOTIFYs of no subscription of ours.
  EXPECT_EQ(n.Send(by_event["presence"], "active", kOnThePhone, "presence-unknown"), 481);
  // An end for an unknown dialog is accepted with 200, since there is nothing left to end, while
  // an active state for it gets 481.
  EXPECT_EQ(n.Send(by_event["presence"], "terminated;reason=timeout", "", "presence-unknown"), 200);
  EXPECT_EQ(h_.sink.PresenceReports().size(), 2u);
}

// A terminating NOTIFY reports the watch not served and starts a new
// subscription: at once after a time-out, at the next refresh after a
// rejection.
TEST_F(Presence, TerminatedWatchSubscribesAgain) {
  ASSERT_TRUE(h_.adapter->WatchPresence(kBg, "a1", {"201"}).has_value());
  LineUp();
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 2));
  ASSERT_TRUE(h_.Timers(2));
  // The first presence SUBSCRIBE at or after an index. The dialog watch sends its own requests in
  // between, so a fixed index would not do.
  auto presence_sub = [&](std::size_t from) {
    auto subs = server_.Requests("SUBSCRIBE");
    for (std::size_t i = from; i < subs.size(); ++i) {
      if (subs[i].headers.Get("Event") == "presence") return subs[i];
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty request returned.
    ADD_FAILURE() << "no presence SUBSCRIBE after " << from;
    return psip::Request{};
  };
  psip::Request first = presence_sub(0);
  Notifier n;
  EXPECT_EQ(n.Send(first, "terminated;reason=timeout"), 200);
  // Time has not been advanced, so the third request can only be the immediate new subscription.
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 3));
  psip::Request second = presence_sub(2);
  EXPECT_NE(*psip::GetCallId(second), *psip::GetCallId(first));
  EXPECT_FALSE(psip::GetTo(second)->Tag().has_value());  // a new dialog

  // The new subscription must have its timer set before it is ended in turn.
  ASSERT_TRUE(h_.Timers(2));
  EXPECT_EQ(n.Send(second, "terminated;reason=rejected"), 200);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.Requests("SUBSCRIBE").size(), 3u);
  // Both watches come due here: the rejected one starts a new dialog and the dialog package
  // refreshes its own, which takes three requests to five.
  h_.sched.Advance(2880s);
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 5));
  psip::Request third = presence_sub(3);
  EXPECT_NE(*psip::GetCallId(third), *psip::GetCallId(second));

  port::PresenceReport ended{.AccountID = "a1", .Target = "201", .Package = "presence", .Served = false};
  EXPECT_EQ(Reports(2), Texts(std::vector<port::PresenceReport>{ended, ended}));
}

// A watch the server refuses reports not served after each attempt and
// waits at least ten minutes before the next.
TEST_F(Presence, RefusedWatchReportsAndWaits) {
  // One refusal for each package; later attempts get the default 202.
  server_.Script("SUBSCRIBE", {{489, ""}, {489, ""}});
  ASSERT_TRUE(h_.adapter->WatchPresence(kBg, "a1", {"201"}).has_value());
  LineUp();
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 2));
  port::PresenceReport presence{.AccountID = "a1", .Target = "201", .Package = "presence", .Served = false};
  port::PresenceReport dialog{.AccountID = "a1", .Target = "201", .Package = "dialog", .Served = false};
  // The two packages report independently, so the order is left open.
  EXPECT_THAT(Reports(2), ::testing::UnorderedElementsAre(Text(presence), Text(dialog)));
  ASSERT_TRUE(h_.Timers(2));
  // Checks both sides of the limit: nothing at 599.999 s, both watches again at 600 s.
  h_.sched.Advance(600s - 1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.Requests("SUBSCRIBE").size(), 2u);
  h_.sched.Advance(1ms);
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 4));
}

// A move of the local address renews every watch with a new dialog and
// refreshes the publication, all at once.
TEST_F(Presence, AddressMoveRenewsAtOnce) {
  ASSERT_TRUE(h_.adapter->WatchPresence(kBg, "a1", {"201"}).has_value());
  ASSERT_TRUE(h_.adapter->PublishPresence(kBg, "a1", Pub(true)).has_value());
  LineUp();
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 2));
  ASSERT_TRUE(server_.Await("PUBLISH", 1));
  // Two watches and the publication, all settled, so that what follows comes from the address
  // change and not from the start.
  ASSERT_TRUE(h_.Timers(3));
  std::set<std::string> before;
  for (const auto& s : server_.Requests("SUBSCRIBE")) before.insert(*psip::GetCallId(s));

  // The move is to another loopback address, so the server can still be reached. No time is
  // advanced after it.
  ASSERT_TRUE(h_.adapter->OnNetworkChange("127.0.0.2"));
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 4));
  ASSERT_TRUE(server_.Await("PUBLISH", 2));
  auto subs = server_.Requests("SUBSCRIBE");
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(before.count(*psip::GetCallId(subs[i])), 0u);
    EXPECT_FALSE(psip::GetTo(subs[i])->Tag().has_value());
    EXPECT_THAT(std::string(*subs[i].headers.Get("Contact")), ::testing::HasSubstr("@127.0.0.2:"));
  }
  // The published state has not changed, so a refresh under the existing tag is enough and no
  // document is sent.
  EXPECT_EQ(SentOf(server_.Requests("PUBLISH")[1]), (Sent{"etag-1", false, "3600"}));
}

// Changing the list ends only the removed target's subscriptions; taking
// the account away ends every subscription and the publication, and no
// loop of it runs on.
TEST_F(Presence, RemovalsEndOnlyWhatWasRemoved) {
  // Two targets with two packages each make four subscriptions.
  ASSERT_TRUE(h_.adapter->WatchPresence(kBg, "a1", {"201", "202"}).has_value());
  LineUp();
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 4));
  ASSERT_TRUE(h_.Timers(4));
  ASSERT_TRUE(h_.adapter->WatchPresence(kBg, "a1", {"202"}).has_value());
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 6));
  std::this_thread::sleep_for(100ms);
  auto subs = server_.Requests("SUBSCRIBE");
  // Exactly six: target 202 stays subscribed and sends nothing new.
  ASSERT_EQ(subs.size(), 6u);
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(subs[i].uri.user, "201");
    EXPECT_EQ(subs[i].headers.Get("Expires").value_or(""), "0");
    EXPECT_TRUE(psip::GetTo(subs[i])->Tag().has_value());  // within the dialog
  }

  // The account's message-waiting subscription and publication too.
  ASSERT_TRUE(h_.adapter->SubscribeMWI(kBg, acc_).has_value());
  ASSERT_TRUE(h_.adapter->PublishPresence(kBg, "a1", Pub(true)).has_value());
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 7));
  ASSERT_TRUE(server_.Await("PUBLISH", 1));
  ASSERT_TRUE(h_.Timers(4));  // two watches, MWI, publication
  std::vector<std::string> call_ids;
  // Holds every Call-ID used so far, those of the removed target included, for the check on routes
  // at the end.
  for (const auto& s : server_.Requests("SUBSCRIBE")) call_ids.push_back(*psip::GetCallId(s));

  ASSERT_TRUE(h_.adapter->Unregister(kBg, "a1").has_value());
  // Read without waiting: Unregister must not return before the server has received the removals.
  auto after = server_.Requests("SUBSCRIBE");
  ASSERT_EQ(after.size(), 10u);
  std::set<std::string> ended;
  // The first seven are the four subscriptions, the two removals of 201 and the message-waiting
  // one; the last three must be the removals.
  for (std::size_t i = 7; i < after.size(); ++i) {
    EXPECT_EQ(after[i].headers.Get("Expires").value_or(""), "0");
    ended.insert(std::string(*after[i].headers.Get("Event")) + " " + after[i].uri.user);
  }
  EXPECT_EQ(ended, (std::set<std::string>{"presence 202", "dialog 202", "message-summary alice"}));
  auto pubs = server_.Requests("PUBLISH");
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(SentOf(pubs[1]), (Sent{"etag-1", false, "0"}));

  EXPECT_TRUE(h_.Timers(0));
  // Well past the 2880 s at which a loop still running would refresh.
  h_.sched.Advance(4000s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.Requests("SUBSCRIBE").size(), 10u);
  // With the route gone, the adapter no longer links the Call-ID to a subscription.
  for (const std::string& id : call_ids) EXPECT_FALSE(h_.adapter->subRouteOf(id).has_value()) << id;

  // The wishes stay: the next line up restores them.
  LineUp();
  // The two packages of 202 take the count from ten to twelve, and the publication takes its own
  // from two to three.
  ASSERT_TRUE(server_.Await("SUBSCRIBE", 12));
  ASSERT_TRUE(server_.Await("PUBLISH", 3));
}

}  // namespace
}  // namespace tovu::vorsa::sip
