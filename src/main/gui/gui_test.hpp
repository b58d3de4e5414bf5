// Shared by the package's tests: fakes of the root's interfaces (SIP
// adapter, trace, media, bridge, icon, notifications, database upkeep,
// settings and secrets), each recording what it was asked in order.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "application/vorsa/accounts/fakes_test.hpp"
#include "main/gui/gui.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::gui {

namespace ts = testsupport;
// Stands in for the interfaces the composition root works through, and builds a translator, an
// account and an account service for the tests. A test sets a fake's public fields to script its
// answers, runs the code under test, then compares the texts gathered in the fake's Calls list
// with the expected ones, order included. The toaster, the settings store and the secret store
// have no such list; they keep the values they were given and hand back copies. Calls and those
// three stores lock their own data, but the scripted fields are mostly plain, so they are best set
// before another thread uses the fake.
inline const Context kBg = Context::Background();

// An ordered list of what a fake was asked, as text.
class Calls {
 public:
  // Takes the text by value so that callers build it before the lock is taken and only the move
  // happens under it.
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  // Returns a copy, because a reference would be read after the lock is released, while another
  // thread could still be appending.
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  // Mutable so that the const All() can take the lock.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Only the three setters leave a text in calls. Size and ExportText read entries without a lock,
// so it must be filled before other threads can reach the trace.
class FakeTrace final : public Trace {
 public:
  void SetEnabled(bool on) override { calls.Note(fmt::format("enabled {}", on)); }
  void SetRedact(bool on) override { calls.Note(fmt::format("redact {}", on)); }
  void SetRedactPII(bool on) override { calls.Note(fmt::format("pii {}", on)); }
  std::size_t Size() const override { return entries.size(); }
  // Ignores the time, which keeps the output the same from run to run: entries "a" and "b" give
  // the header line followed by one line for each, and no entries give the header alone.
  std::string ExportText(Time) const override {
    std::string out = "# trace\n";
    for (const auto& e : entries) out += e + "\n";
    return out;
  }
  std::vector<std::string> entries;
  Calls calls;
};

// A SIP adapter that records every request ("register <id>", "message
// <target>", ...) and answers as scripted.
class FakeSipAdapter final : public SipAdapter {
 public:
  // Notes the attempt before it looks at listenError, so a failed listen still shows in the order
  // of calls.
  base::Status Listen() override {
    calls.Note("listen");
    if (listenError) return base::Fail(*listenError);
    return {};
  }
  // Records the account's ID and nothing else of the snapshot, and reports success without
  // producing any registration event; a test that needs one has to raise it itself.
  base::Status Register(const Context&, const vport::AccountSnapshot& a) override {
    calls.Note("register " + a.AccountID);
    return {};
  }
  base::Status SubscribeMWI(const Context&, const vport::AccountSnapshot& a) override {
    calls.Note("mwi " + a.AccountID);
    return {};
  }
  base::Status Unregister(const Context&, std::string_view id) override {
    calls.Note("unregister " + std::string(id));
    return {};
  }
  // Calls takes its own mutex while mu is held. That order cannot deadlock, as Calls never reaches
  // back into the adapter. The targets are kept only in watches, not in the text.
  base::Status WatchPresence(const Context&, std::string_view id, const std::vector<std::string>& targets) override {
    std::lock_guard lock(mu);
    watches.push_back({std::string(id), targets});
    calls.Note("watch " + std::string(id));
    return {};
  }
  // The publication itself is dropped, so setting a presence and passing an empty one leave the
  // same text.
  base::Status PublishPresence(const Context&, std::string_view id,
                               const std::optional<domain::presence::Publication>&) override {
    calls.Note("publish " + std::string(id));
    return {};
  }
  // The message is stored before messageError is checked, so sent also holds the messages that
  // were answered with an error. When both are set, messageError wins over messageResult. The body
  // is found only in sent.
  base::Result<vport::SipResult> SendMessage(const Context&, const vport::AccountSnapshot& a, std::string_view target,
                                             std::string_view body) override {
    std::lock_guard lock(mu);
    sent.push_back({a, std::string(target), std::string(body)});
    calls.Note("message " + std::string(target));
    if (messageError) return base::Fail(*messageError);
    return messageResult;
  }
  void Reconnect() override { calls.Note("reconnect"); }
  bool OnNetworkChange(std::string_view ip) override {
    calls.Note("network " + std::string(ip));
    return moves;
  }
  // Goes into probes and leaves nothing in calls, so a test that compares the whole call list does
  // not see it. The answer is 200 whatever the password or TLS files.
  base::Result<vport::SipResult> ProbeRegister(const Context&, const vport::AccountSnapshot& a,
                                               std::string_view password,
                                               const std::optional<TlsFiles>& tls) override {
    std::lock_guard lock(mu);
    probes.push_back({a, std::string(password), tls});
    return vport::SipResult{200, "OK"};
  }
  // The return type is qualified because inside this class the plain name means this method. The
  // result is null until a test assigns trace.
  std::shared_ptr<gui::Trace> Trace() const override { return trace; }

  struct Watch {
    std::string Account;
    std::vector<std::string> Targets;
  };
  struct Sent {
    vport::AccountSnapshot Account;
    std::string Target;
    std::string Body;
  };
  struct Probe {
    vport::AccountSnapshot Account;
    std::string Password;
    std::optional<TlsFiles> Tls;
  };

  // Guards watches, sent and probes; calls has its own lock. It is public so that a test can hold
  // it while reading those vectors if the adapter is still in use on another thread.
  std::mutex mu;
  Calls calls;
  std::vector<Watch> watches;
  std::vector<Sent> sent;
  std::vector<Probe> probes;
  // Left empty, these two optionals mean success; a set one is returned on every call until the
  // test resets it.
  std::optional<base::Error> listenError;
  std::optional<base::Error> messageError;
  vport::SipResult messageResult{200, "OK"};
  bool moves = false;
  std::shared_ptr<FakeTrace> trace;
};

class FakeMedia final : public Media {
 public:
  void SetLocalIP(std::string ip) override { calls.Note("localIP " + ip); }
  void SetRtpRange(int min, int max) override { calls.Note(fmt::format("rtp {}-{}", min, max)); }
  void SetPreferredCodec(std::string name) override { calls.Note("codec " + name); }
  // Joins the names with commas and no spaces, so "pcmu" and "opus" are noted as "codecs
  // pcmu,opus". An empty list leaves "codecs " with its trailing space.
  void SetCodecs(std::vector<std::string> names) override { calls.Note(fmt::format("codecs {}", fmt::join(names, ","))); }
  // Booleans are formatted as words, as in "dsp true false true", in the order echo flag, noise
  // flag, gain flag of the parameters.
  void SetDSP(bool ec, bool dn, bool agc) override { calls.Note(fmt::format("dsp {} {} {}", ec, dn, agc)); }
  void SetSrtpMode(std::string mode) override { calls.Note("srtp " + mode); }
  void SetVolumes(int mic, int voice, int ring) override { calls.Note(fmt::format("volumes {} {} {}", mic, voice, ring)); }
  void SetSelection(std::string capture, std::string playback) override {
    calls.Note("selection " + capture + " " + playback);
  }
  void SetRingDevice(std::string id) override { calls.Note("ringDevice " + id); }
  void SetRingtone(std::string path, bool both) override { calls.Note(fmt::format("ringtone {} {}", path, both)); }
  void SetMediaDebug(bool on) override { calls.Note(fmt::format("mediaDebug {}", on)); }
  // Hands out the same scripted stats for any session; the handle shows only in the noted text.
  vport::QualityStats Stats(const vport::MediaSessionHandle& h) override {
    calls.Note("stats " + h);
    return stats;
  }
  Calls calls;
  vport::QualityStats stats;
};

class FakeBridge final : public Bridge {
 public:
  void OnRegistrationStateChanged(const vport::RegStateChange& c) override { calls.Note("registration " + c.AccountID); }
  void OnUcNotify(const vport::UcEvent& e) override { calls.Note("uc " + e.Type); }
  // Neither of these two queries is noted, so code may ask them any number of times without
  // changing the list a test compares.
  bool NotifyIncomingEnabled() const override { return notifyIncoming; }
  bool NotifyMissedEnabled() const override { return notifyMissed; }
  void BringToFront() override { calls.Note("front"); }
  void Quit() override { calls.Note("quit"); }
  void SyncCloseToTray(bool on) override { calls.Note(fmt::format("closeToTray {}", on)); }
  void FocusFromSecondInstance(const std::vector<std::string>& args) override {
    calls.Note("focus " + fmt::format("{}", fmt::join(args, " ")));
  }
  void EmitDeviceChange() override { calls.Note("devices"); }
  Calls calls;
  bool notifyIncoming = true;
  bool notifyMissed = true;
};

class FakeIcon final : public Icon {
 public:
  void SetTooltip(std::string text) override { calls.Note("tooltip " + text); }
  void SetRegistered(bool on) override { calls.Note(fmt::format("registered {}", on)); }
  void SetDnd(bool on) override { calls.Note(fmt::format("dnd {}", on)); }
  void SetCloseToTray(bool on) override { calls.Note(fmt::format("closeToTray {}", on)); }
  void SetMissed(bool on) override { calls.Note(fmt::format("missed {}", on)); }
  void Relabel() override { calls.Note("relabel"); }
  bool Shown() const override { return shown; }
  Calls calls;
  // Atomic so that a test can flip it while another thread calls Shown().
  std::atomic<bool> shown{true};
};

class FakeToaster final : public Toaster {
 public:
  struct Posted {
    notify::Notification N;
    std::string FailMsg;
    std::string OkMsg;
  };
  // Keeps both messages next to the notification, so a test can check what would be logged on
  // failure and on success without anything being posted.
  void Post(notify::Notification n, std::string failMsg, std::string okMsg) override {
    std::lock_guard lock(mu_);
    posted_.push_back({std::move(n), std::move(failMsg), std::move(okMsg)});
  }
  std::vector<Posted> All() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Posted> posted_;
};

class FakeMaintenance final : public Maintenance {
 public:
  base::Status Backup() override { return Step("backup"); }
  // Has three outcomes: the scripted error, false for a run that reclaimed nothing, and true when
  // the test has set vacuums.
  base::Result<bool> Vacuum() override {
    if (auto st = Step("vacuum"); !st) return base::Fail(st.error());
    return vacuums;
  }
  base::Status CheckpointTruncate() override { return Step("checkpoint"); }
  base::Status Close() override { return Step("close"); }

  // The step has to be one of the names passed to Step: "backup", "vacuum", "checkpoint" or
  // "close". Any other name is stored but matches nothing. The failure stays for later calls, and
  // a second Fail for the same step replaces its text.
  void Fail(const std::string& step, std::string why) { failures[step] = std::move(why); }
  Calls calls;
  bool vacuums = false;

 private:
  // Notes the step before looking up its failure, so a failing step keeps its place in the
  // recorded order.
  base::Status Step(const std::string& name) {
    calls.Note(name);
    if (auto it = failures.find(name); it != failures.end()) return base::Fail(base::Error(it->second));
    return {};
  }
  std::map<std::string, std::string> failures;
};

// The settings in memory; Update fails while `fail` is set.
class MemorySettings final : public sport::SettingsStore {
 public:
  base::Result<sport::Settings> Load(const Context&) override {
    std::lock_guard lock(mu_);
    return s_;
  }
  // The change function runs with the mutex held, so it must not call Load, Update or Get on this
  // store, which would lock the same mutex again. With fail set it is not run at all and the
  // settings stay as they were.
  base::Status Update(const Context&, const ChangeFunc& fn) override {
    std::lock_guard lock(mu_);
    if (fail) return base::Fail(base::Error("disk full"));
    fn(s_);
    return {};
  }
  sport::Settings Get() const {
    std::lock_guard lock(mu_);
    return s_;
  }
  bool fail = false;

 private:
  mutable std::mutex mu_;
  // Starts from the defaults, so a test needs to change only the settings it is about.
  sport::Settings s_ = sport::DefaultSettings();
};

// Secrets in a map; Get answers getError (when set) for every entry.
class MapSecrets final : public sport::SecretStore {
 public:
  // Deleting a key that is not there succeeds too.
  base::Status Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(key));
    return {};
  }
  // getError is checked before the lookup, so it hides values that are present. Without it, a
  // missing key gives an error whose text starts with that of ErrNotFound, followed by the key.
  // Put and Delete take no notice of getError.
  base::Result<std::string> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (getError) return base::Fail(*getError);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return base::Fail(base::Errorf("{}: {}", sport::ErrNotFound, key));
    return it->second;
  }
  base::Status Put(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  std::map<std::string, std::string> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::optional<base::Error> getError;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// The catalog the notifications are worded from: each key's text is the
// key itself, with "{name}" placeholders kept for the parameters.
inline std::shared_ptr<i18n::Translator> TestTranslator() {
  // Ignores its argument, so whichever language is asked for gets this same catalog.
  auto source = [](std::string_view) -> base::Result<std::string> {
    // In a raw string the braces of placeholders such as {code} and {queue} stay in the text, to
    // be filled in when a notification is worded.
    return std::string(R"({"notify": {
      "incomingTitle": "Incoming call", "incomingTitleQueue": "Call in {queue}", "missedTitle": "Missed call",
      "registrationTitle": "Registration", "registrationFailed": "failed", "registrationCode": "SIP {code}",
      "registrationNoResponse": "no answer", "registrationCredentials": "credentials refused: {code}",
      "field": {"protocol": "Protocol", "name": "Name", "contact": "Contact", "queue": "Queue",
                "account": "Account", "state": "State", "reason": "Reason"}}})");
  };
  auto catalog = i18n::Catalog::Load(source, base::Logger());
  EXPECT_TRUE(catalog.has_value());
  return std::make_shared<i18n::Translator>(std::make_shared<const i18n::Catalog>(std::move(*catalog)), "en",
                                            "en-US");
}

// An account in the repository's form.
inline account::SipAccount MakeAccount(std::uint64_t n, std::string registrar, std::string transport, bool enabled,
                                       std::string stun = "", bool isDefault = false) {
  // Everything that identifies the account comes from n: with n = 2 it has the label "acc2", the
  // user "u2" and the secret reference "ref2". Accounts in one test therefore need different
  // numbers.
  account::Params p;
  p.ID = account::ID(ts::TestULID(n));
  p.Label = fmt::format("acc{}", n);
  // The result is used unchecked, so registrar must be a host that parses both after "sip:" and
  // after the user part.
  p.AOR = *sipuri::Parse(fmt::format("sip:u{}@{}", n, registrar));
  p.AuthUsername = fmt::format("u{}", n);
  p.SecretRef = *account::NewSecretRef(fmt::format("ref{}", n));
  p.Registrar = *sipuri::Parse("sip:" + registrar);
  p.Transport = account::Transport(std::move(transport));
  p.CodecPolicy = *account::NewCodecPolicy({"pcmu"}, 20);
  p.NatPolicy = *account::NewNatPolicy(true, 0, stun);
  p.Enabled = enabled;
  p.DefaultOutbound = isDefault;
  // Moves the creation n hours past the fake clock's start, so accounts with rising numbers also
  // have rising creation times.
  p.CreationTime = ts::FakeClock::DefaultStart() + std::chrono::hours(n);
  p.LastChangeTime = p.CreationTime;
  auto a = account::SipAccount::Reconstitute(p);
  if (!a) {
    ADD_FAILURE() << a.error().Message();
    std::abort();  // every caller builds valid accounts
  }
  return *a;
}

// The account service over the fake repository, with `lines` as its lines.
inline std::shared_ptr<accounts::Service> AccountService(ts::PortFakes& f, std::shared_ptr<accounts::Lines> lines,
                                                         std::shared_ptr<sport::SecretStore> secrets = nullptr) {
  accounts::Deps ad;
  ad.Repo = f.Accounts;
  // Without a store the service gets a fresh fake of its own, which the caller cannot reach; pass
  // one in to inspect or script the secrets.
  ad.Secrets = secrets ? secrets : std::make_shared<accounts::testing::FakeSecrets>();
  ad.Lines = std::move(lines);
  // The remaining ports are those of f, so the test sees the service's effects through the same
  // fakes.
  ad.UoW = f.UoW;
  ad.Clock = f.Clock;
  ad.IDs = f.IDs;
  ad.Bus = f.Bus;
  ad.Log = f.Log();
  return std::make_shared<accounts::Service>(ad);
}

}  // namespace tovu::gui
