// The desktop program on a headless desktop (Xvfb, a private session bus, a
// private PulseAudio server with a null sink) registered on a Kamailio
// proxy on loopback, driven through its test control socket. Each
// benchmark starts the program in a home of its own (data folder, settings,
// session log, the web engine's caches), removed when it ends, and measures
// from the moment the page has booted and settled; the proxy, the sound
// server and the desktop go at the end of the run, with their folders.
//   - MemoryOver100Calls: resident memory (VmRSS) of the program's own
//     process and, apart, of its web processes: idle, after 10 (20 for the
//     web processes) and after 100 calls, each placed from the page to a
//     SIPp callee, answered and ended from the page, and 60 idle seconds
//     later; counters rss_idle_mb, rss_after10_mb, rss_after100_mb,
//     growth_mb (after 100 less after 10), anon_idle_mb and
//     anon_after100_mb (the anonymous part: the libraries' mapped files
//     left out), file_idle_mb and file_after100_mb (the mapped files),
//     pss_idle_mb and pss_after100_mb (shared pages divided among their
//     users), web_rss_idle_mb, web_rss_after20_mb, web_rss_after100_mb,
//     web_growth_20_100_mb, web_pss_after100_mb, and rss_settled_mb,
//     web_rss_settled_mb; the largest anonymous mappings of the program and
//     of each web process go to stderr. With TOVU_BENCH_MORE_CALLS=N, N more
//     calls follow the 100 and rss_after_more_mb, web_rss_after_more_mb
//     report their end;
//   - Idle60s: CPU of the program's own process (idle_pct) and of its web
//     processes (web_idle_pct) over 60 seconds with the account registered
//     and no call, in % of one core; the CPU and wake-ups of each thread go
//     to stderr;
//   - G722CallCpu: CPU time over 10 idle seconds and over 30 seconds of one
//     G.722 call with echo cancellation, noise suppression and SDES-SRTP
//     (the signalling over TLS, through a second Kamailio with a test CA, as
//     SDES keys must), with a voice-like sound as the microphone; the callee
//     echoes the media back with the offer's key, so both directions run. Counters idle_pct
//     and call_pct (the program's own process, of one core), call_ms_per_s
//     (CPU ms per call-second, idle subtracted), web_idle_pct and
//     web_call_pct (its web processes), mos (the call's own estimate), and
//     from the session log (media debugging on) tx_pkts, rx_pkts, mic_level
//     and rx_level; the benchmark fails unless the log shows G.722,
//     protected, with packets and sound both ways. The CPU and wake-ups of
//     each thread, the program's and its web processes', go to stderr.
//   - HistoryOpen and ContactSearch: the page in the real window, timed in
//     the page through scripts the test control runs there (a click on a
//     tab, Enter in the search field): opening the history with 512 entries
//     in the log, and searching 10,000 contacts saved through the page's
//     own operation; p50 and p99 in milliseconds.
// Skipped when Xvfb, dbus-daemon, kamailio, sipp, pulseaudio or paplay is
// missing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/historysqlite/historysqlite.hpp"
#include "platform/audio/audiotest/audiotest.hpp"
#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/shell/testhost/client.hpp"
#include "platform/sip/ua/testpeer.hpp"

namespace {

namespace fs = std::filesystem;
namespace sqlitedb = tovu::sqlitedb;
namespace historysqlite = tovu::historysqlite;
namespace history = tovu::history;
namespace call = tovu::call;
namespace account = tovu::account;
namespace base = tovu::base;
namespace tp = tovu::platform::sip::testpeer;
namespace desktoptest = tovu::desktoptest;
using tovu::shell::testhost::Client;
using tovu::shell::testhost::Json;

// The proxy, the sound server and the desktop, once for the run.
struct Lab {
  tp::Kamailio kam;
  tp::Kamailio tlsKam;  // started by the benchmark that needs it
  tp::TempDir dir;
  std::unique_ptr<tovu::audiotest::PrivatePulse> pulse;
  std::unique_ptr<desktoptest::Desktop> desk;
  std::string whyNot;
};

// Destroyed as the run ends: the proxy, the sound server and the desktop
// stop and their folders (the homes of the programs among them) go.
Lab* TheLab(benchmark::State& state) {
  static std::unique_ptr<Lab> lab = [] {
    auto l = std::make_unique<Lab>();
    for (const char* prog : {"kamailio", "sipp", "pulseaudio"}) {
      if (!tp::Find(prog)) {
        l->whyNot = std::string(prog) + " is not installed";
        return l;
      }
    }
    if (std::string f = l->kam.Start(fs::path(TOVU_DESKTOP_CALLS_CFG)); !f.empty()) {
      l->whyNot = "kamailio: " + f;
      return l;
    }
    l->pulse = tovu::audiotest::PrivatePulse::Start(&l->whyNot);
    if (l->pulse) l->desk = desktoptest::Desktop::Start(&l->whyNot);
    return l;
  }();
  if (!lab->desk) {
    state.SkipWithError(lab->whyNot.c_str());
    return nullptr;
  }
  return lab.get();
}

// A start of the program in a home of its own (its data folder, settings,
// session log and the web engine's caches), removed when it goes.
struct Program {
  std::string name;
  fs::path home;
  fs::path data;
  std::unique_ptr<Client> c;

  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    Quit();
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
  void Quit() {
    if (!c) return;
    c->Request(Json{{"cmd", "quit"}});
    c->Process().Wait(desktoptest::kDeadline);
    c.reset();
  }
  pid_t Pid() const { return c->Process().Pid(); }
};

bool IsOp(const Json& j, std::string_view op) { return j.value("type", "") == "op" && j.value("op", "") == op; }

// A page that has just booted keeps its web process busy for a while
// (parsing, the first layouts, the engine's own caches and collections;
// about 40 s on a busy machine, from 1 % of a core down to 0.2-0.4 %): an
// idle figure starts after that.
constexpr std::chrono::seconds kPageSettle{40};

// Starts the program in p's home (again, when it ran there before); true
// once an account (`account`, when given) registered and the page booted
// (its last call at boot is SetupState) and settled; false, with the
// benchmark skipped, otherwise.
bool Launch(Lab& lab, Program& p, benchmark::State& state, const std::string& account = "") {
  const std::string registrar = "127.0.0.1:" + std::to_string(lab.kam.Port());
  std::string why;
  p.c = Client::Start(*lab.desk, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, lab.dir.path() / (p.name + ".log"), &why,
                      {"TOVU_TEST_CONTROL_FD=3", "PULSE_SERVER=" + lab.pulse->Server(), "HOME=" + p.home.string(),
                       "XDG_CONFIG_HOME=" + (p.home / "config").string(),
                       "XDG_DATA_HOME=" + (p.home / "data").string(),
                       "XDG_CACHE_HOME=" + (p.home / "cache").string(), "QIV_SMOKE_LABEL=Lab",
                       "QIV_SMOKE_AOR=sip:alice@" + registrar, "QIV_SMOKE_USER=alice",
                       "QIV_SMOKE_PASS=alice-pass", "QIV_SMOKE_REGISTRAR=sip:" + registrar});
  if (!p.c || !p.c->WaitForType("started") || !p.c->WaitFor([&](const Json& j) {
        return j.value("name", "") == "account:registrationChanged" && j["payload"].value("registered", false) &&
               (account.empty() || j["payload"].value("accountId", "") == account);
      })) {
    state.SkipWithError(("the program did not start and register: " + why).c_str());
    return false;
  }
  // The settings count only if the program reads this folder.
  if (!fs::exists(p.data / "logs")) {
    state.SkipWithError(("the program did not use its data folder " + p.data.string()).c_str());
    return false;
  }
  if (!p.c->WaitFor([](const Json& j) { return IsOp(j, "SetupState"); }, std::chrono::seconds(90))) {
    state.SkipWithError("the page did not boot");
    return false;
  }
  std::this_thread::sleep_for(kPageSettle);
  return true;
}

// The program with these settings in a fresh home, started as Launch does;
// fill, when given, first stores what it should find in its data folder.
std::unique_ptr<Program> StartProgram(Lab& lab, const std::string& name, const Json& settings,
                                      benchmark::State& state,
                                      const std::function<bool(const fs::path& data)>& fill = nullptr) {
  auto p = std::make_unique<Program>();
  p->name = name;
  p->home = lab.dir.path() / ("home-" + name);
  fs::remove_all(p->home);
  p->data = p->home / "config" / "Tavessa Sistemas" / "Tovu Phone";
  fs::create_directories(p->data);
  std::ofstream(p->data / "settings.json") << settings.dump();
  if (fill && !fill(p->data)) {
    state.SkipWithError("the data folder could not be filled");
    return nullptr;
  }
  if (!Launch(lab, *p, state)) return nullptr;
  return p;
}

std::optional<Json> Event(Client& c, const std::string& name, const std::string& id) {
  return c.WaitFor([&](const Json& j) {
    return j.value("type", "") == "event" && j.value("name", "") == name && j["payload"].value("callId", "") == id;
  });
}

// Places a call to target from the page and waits for it to be answered;
// the call's ID, empty on failure.
std::string Place(Client& c, const std::string& target, const std::string& account = "") {
  Json r =
      c.Request(Json{{"cmd", "op"}, {"op", "PlaceCall"}, {"args", Json{account, target, "dialer-button"}.dump()}});
  const std::string id = r["reply"]["data"].value("callId", "");
  if (id.empty() || !Event(c, "call:answered", id)) return "";
  return id;
}

// Ends a call from the page and waits until the page took in the end (it
// pulls a snapshot then): calls placed faster than the page follows them
// pile up undelivered work in the web process, which is no retained state.
bool Hangup(Client& c, const std::string& id) {
  const auto snapshot = [](const Json& j) { return j.value("type", "") == "op" && j.value("op", "") == "Snapshot"; };
  while (c.WaitFor(snapshot, std::chrono::seconds(0))) {
  }  // the pulls so far: the one that counts comes after the end
  c.Request(Json{{"cmd", "op"}, {"op", "HangupCall"}, {"args", Json{id}.dump()}});
  return Event(c, "call:ended", id).has_value() && c.WaitFor(snapshot);
}

// A "kB" line of a process's status ("VmRSS", "RssAnon", ...) in MB.
double StatusMb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}
double RssMb(pid_t pid) { return StatusMb(pid, "VmRSS"); }

// The proportional set size: each shared page divided among its users.
double PssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024.0;
  }
  return 0;
}

// The largest anonymous mappings of a process (heap, thread stacks, malloc
// arenas, ...), with their resident size, on stderr.
void PrintAnonMappings(pid_t pid, const std::string& what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<std::pair<double, std::string>> rows;
  std::string head;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      head = line;
    } else if (line.starts_with("Anonymous:")) {
      const double mb = std::stod(line.substr(10)) / 1024.0;
      if (mb > 0) rows.emplace_back(mb, head);
    }
  }
  std::sort(rows.rbegin(), rows.rend());
  double total = 0;
  for (const auto& r : rows) total += r.first;
  std::cerr << what << ": anonymous " << total << " MB in " << rows.size() << " mappings; largest:\n";
  for (std::size_t i = 0; i < rows.size() && i < 12; ++i) std::cerr << "  " << rows[i].first << " MB " << rows[i].second << "\n";
}

// The processes whose parent is pid (the web processes of the window).
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(n)));
  }
  return out;
}

double ChildrenRssMb(pid_t pid) {
  double mb = 0;
  for (pid_t child : Children(pid)) mb += RssMb(child);
  return mb;
}

double ChildrenPssMb(pid_t pid) {
  double mb = 0;
  for (pid_t child : Children(pid)) mb += PssMb(child);
  return mb;
}

// User and system CPU seconds of a process so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ChildrenCpuSeconds(pid_t pid) {
  double s = 0;
  for (pid_t child : Children(pid)) s += CpuSeconds(child);
  return s;
}

// Each thread of a process by thread id: its name, CPU seconds and
// voluntary context switches (the times it slept and was woken) so far.
struct ThreadUse {
  std::string name;
  double cpu = 0;
  long long wakes = 0;
};
using ThreadUses = std::map<std::string, ThreadUse>;

ThreadUses ThreadCpu(pid_t pid) {
  ThreadUses out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stoll(field);
    }
    ThreadUse& u = out[e.path().filename()];
    u.name = stat.substr(open + 1, close - open - 1);
    u.cpu = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) u.wakes = std::stoll(line.substr(24));
    }
  }
  return out;
}

// The threads that ran between two samples, busiest first, on stderr, with
// how often each was woken.
void PrintThreadCpu(const std::string& what, const ThreadUses& before, const ThreadUses& after, double seconds) {
  struct Row {
    double used;
    double wakes;
    std::string name;
  };
  std::vector<Row> rows;
  for (const auto& [tid, v] : after) {
    const auto it = before.find(tid);
    const double used = v.cpu - (it == before.end() ? 0 : it->second.cpu);
    const auto wakes = static_cast<double>(v.wakes - (it == before.end() ? 0 : it->second.wakes));
    if (used > 0 || wakes > 0) rows.push_back({used, wakes / seconds, v.name + " (" + tid + ")"});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.used > b.used; });
  std::cerr << what << ": CPU by thread over " << seconds << " s\n";
  for (const auto& r : rows) std::cerr << "  " << 100 * r.used / seconds << " % " << r.wakes << " wakes/s " << r.name << "\n";
}

std::unique_ptr<tp::Process> Callee(Lab& lab, const std::string& scenario, std::uint16_t port, int calls) {
  return std::make_unique<tp::Process>(
      std::vector<std::string>{*tp::Find("sipp"), "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(port), "-t",
                               "u1", "-nostdin", "-m", std::to_string(calls), "-rtp_echo", "-mp",
                               std::to_string(tp::FreePort()), "-timeout", "600"},
      lab.dir.path() / "sipp.log", lab.dir.path());
}

// A microphone that talks: a null sink of its own whose monitor becomes the
// default source, with a voice-like signal (syllables of a few harmonics
// with gliding pitch, pauses between phrases) played into it, so that the
// echo canceller and the noise suppressor work on speech and the call sends
// sound. The default source goes back to the lab's on destruction.
class TalkingMicrophone {
 public:
  TalkingMicrophone(Lab& lab, double seconds) : lab_(lab) {
    const fs::path wav = lab.dir.path() / "voice.wav";
    WriteVoice(wav, seconds);
    std::string module;
    if (lab.pulse->Pactl({"load-module", "module-null-sink", "sink_name=tovu_mic", "rate=48000"}, &module) != 0) return;
    module_ = module.substr(0, module.find('\n'));
    if (lab.pulse->Pactl({"set-default-source", "tovu_mic.monitor"}) != 0) return;
    player_ = std::make_unique<tp::Process>(
        std::vector<std::string>{*tp::Find("paplay"), "--device=tovu_mic", wav.string()}, lab.dir.path() / "paplay.log",
        lab.dir.path());
  }
  ~TalkingMicrophone() {
    player_.reset();
    lab_.pulse->Pactl({"set-default-source", "tovu_null.monitor"});
    if (!module_.empty()) lab_.pulse->Pactl({"unload-module", module_});
  }
  bool Ok() const { return player_ && player_->Started(); }

 private:
  static void WriteVoice(const fs::path& path, double seconds) {
    constexpr int kRate = 16000;
    const auto n = static_cast<std::uint32_t>(seconds * kRate);
    std::vector<std::int16_t> pcm(n);
    std::uint32_t seed = 12345;
    auto rnd = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<double>(seed >> 8) / 16777216.0;
    };
    std::uint32_t at = 0;
    int syllable = 0;
    while (at < n) {
      const auto len = static_cast<std::uint32_t>((0.15 + 0.12 * rnd()) * kRate);
      const double f0 = 110 + 80 * rnd(), glide = (rnd() - 0.5) * 40;
      double phase = 0;
      for (std::uint32_t i = 0; i < len && at + i < n; ++i) {
        const double t = static_cast<double>(i) / len;
        phase += 2 * M_PI * (f0 + glide * t) / kRate;
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        pcm[at + i] = static_cast<std::int16_t>(6000 * std::sin(M_PI * t) * v);
      }
      at += len + static_cast<std::uint32_t>((0.04 + 0.1 * rnd()) * kRate);
      if (++syllable % 12 == 0) at += kRate;  // a pause between phrases
    }
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + 2 * n);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(2 * kRate);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(2 * n);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(2 * n));
  }

  Lab& lab_;
  std::string module_;
  std::unique_ptr<tp::Process> player_;
};

// What the session log says of a call's media (written with the diagnostics'
// media debugging on): the negotiated codec and protection, the packets
// sent and received and the loudest level heard each way.
struct CallMedia {
  std::string codec;
  bool secure = false;
  double txPackets = 0, rxPackets = 0;
  int micLevel = 0, rxLevel = 0;
};

CallMedia ReadCallMedia(const fs::path& data, const std::string& callId) {
  CallMedia m;
  std::ifstream in(data / "logs" / "qiv-gui-sip.log");
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("call", "") != callId) continue;
    const std::string msg = j.value("msg", "");
    if (msg == "media-debug negotiated") {
      m.codec = j.value("codec", "");
      m.secure = j.value("secure", false);
    } else if (msg == "media-debug tx") {
      m.txPackets = std::max(m.txPackets, j.value("txPkts", 0.0));
      m.micLevel = std::max(m.micLevel, j.value("micLevel", 0));
    } else if (msg == "media-debug rx") {
      m.rxPackets = std::max(m.rxPackets, j.value("rxPkts", 0.0));
      m.rxLevel = std::max(m.rxLevel, j.value("rxLevel", 0));
    }
  }
  return m;
}

// CPU seconds of the program's own process and of its web processes.
struct Cpu {
  double own = 0, web = 0;
  static Cpu Of(pid_t pid) { return {CpuSeconds(pid), ChildrenCpuSeconds(pid)}; }
  Cpu operator-(const Cpu& o) const { return {own - o.own, web - o.web}; }
};

void MemoryOver100Calls(benchmark::State& state) {
  Lab* lab = TheLab(state);
  if (!lab) return;
  for (auto _ : state) {
    auto p = StartProgram(*lab, "memory", Json::object(), state);
    if (!p) return;
    Client& c = *p->c;
    const pid_t pid = p->Pid();
    state.counters["rss_idle_mb"] = RssMb(pid);
    state.counters["anon_idle_mb"] = StatusMb(pid, "RssAnon");
    state.counters["file_idle_mb"] = StatusMb(pid, "RssFile");
    state.counters["pss_idle_mb"] = PssMb(pid);
    state.counters["web_rss_idle_mb"] = ChildrenRssMb(pid);
    PrintAnonMappings(pid, "idle");
    for (pid_t ch : Children(pid)) PrintAnonMappings(ch, "web process " + std::to_string(ch) + " idle");

    const std::uint16_t port = tp::FreePort();
    const char* moreEnv = std::getenv("TOVU_BENCH_MORE_CALLS");
    const int more = moreEnv ? std::atoi(moreEnv) : 0;
    auto sipp = Callee(*lab, TOVU_ANSWER_SCENARIO, port, 100 + more);
    tp::WaitUdp(port, std::chrono::seconds(5));
    const std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
    double after10 = 0, webAfter20 = 0;
    for (int i = 1; i <= 100; ++i) {
      const std::string id = Place(c, target);
      if (id.empty() || !Hangup(c, id)) {
        state.SkipWithError(("call " + std::to_string(i) + " failed").c_str());
        return;
      }
      if (i == 10) after10 = RssMb(pid);
      if (i == 20) webAfter20 = ChildrenRssMb(pid);
    }
    const double after100 = RssMb(pid);
    state.counters["rss_after10_mb"] = after10;
    state.counters["rss_after100_mb"] = after100;
    state.counters["growth_mb"] = after100 - after10;
    state.counters["anon_after100_mb"] = StatusMb(pid, "RssAnon");
    state.counters["file_after100_mb"] = StatusMb(pid, "RssFile");
    state.counters["pss_after100_mb"] = PssMb(pid);
    state.counters["web_rss_after20_mb"] = webAfter20;
    state.counters["web_rss_after100_mb"] = ChildrenRssMb(pid);
    state.counters["web_growth_20_100_mb"] = ChildrenRssMb(pid) - webAfter20;
    state.counters["web_pss_after100_mb"] = ChildrenPssMb(pid);
    PrintAnonMappings(pid, "after 100 calls");
    for (pid_t ch : Children(pid)) PrintAnonMappings(ch, "web process " + std::to_string(ch) + " after 100 calls");
    for (int i = 1; i <= more; ++i) {
      const std::string id = Place(c, target);
      if (id.empty() || !Hangup(c, id)) {
        state.SkipWithError(("call " + std::to_string(100 + i) + " failed").c_str());
        return;
      }
    }
    if (more > 0) {
      state.counters["rss_after_more_mb"] = RssMb(pid);
      state.counters["web_rss_after_more_mb"] = ChildrenRssMb(pid);
    }
    // What the processes give back once calls stop: garbage that a
    // collection or the allocators' scavenging returns is no leak.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    state.counters["rss_settled_mb"] = RssMb(pid);
    state.counters["web_rss_settled_mb"] = ChildrenRssMb(pid);
    sipp->Wait(std::chrono::seconds(10));
  }
}
BENCHMARK(MemoryOver100Calls)->Iterations(1)->Unit(benchmark::kSecond);

void Idle60s(benchmark::State& state) {
  Lab* lab = TheLab(state);
  if (!lab) return;
  constexpr double kSeconds = 60;
  for (auto _ : state) {
    auto p = StartProgram(*lab, "idle", Json::object(), state);
    if (!p) return;
    const pid_t pid = p->Pid();
    const Cpu before = Cpu::Of(pid);
    const auto threads = ThreadCpu(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const Cpu used = Cpu::Of(pid) - before;
    state.counters["idle_pct"] = 100 * used.own / kSeconds;
    state.counters["web_idle_pct"] = 100 * used.web / kSeconds;
    PrintThreadCpu("idle", threads, ThreadCpu(pid), kSeconds);
  }
}
BENCHMARK(Idle60s)->Iterations(1)->Unit(benchmark::kSecond);

// Adds a TLS account on the lab's TLS proxy (its registrar and outbound
// proxy) from the page and makes it the
// default, then starts the program again: the signalling's protection is
// fixed at start by the default account, and SDES keys go only over TLS.
// The account's ID, empty (with the benchmark skipped) on failure.
std::string MoveToTls(Lab& lab, Program& p, benchmark::State& state) {
  const std::string proxy = "127.0.0.1:" + std::to_string(lab.tlsKam.TlsPort());
  const Json args{"", "Lab TLS", "alice", proxy, "alice", proxy, "", "tls", 300, 30, "", "alice-pass"};
  Json r = p.c->Request(Json{{"cmd", "op"}, {"op", "SaveAccount"}, {"args", args.dump()}});
  const std::string id = r["reply"]["data"].value("id", "");
  if (id.empty()) {
    state.SkipWithError(("the TLS account was not saved: " + r.dump()).c_str());
    return "";
  }
  r = p.c->Request(Json{{"cmd", "op"}, {"op", "SetDefaultAccount"}, {"args", Json{id}.dump()}});
  if (!r["reply"].value("ok", false)) {
    state.SkipWithError(("the TLS account is not the default: " + r.dump()).c_str());
    return "";
  }
  p.Quit();
  return Launch(lab, p, state, id) ? id : "";
}

void G722CallCpu(benchmark::State& state) {
  Lab* lab = TheLab(state);
  if (!lab) return;
  if (!tp::Find("paplay")) {
    state.SkipWithError("paplay is not installed");
    return;
  }
  if (lab->tlsKam.TlsPort() == 0) {
    if (std::string f = lab->tlsKam.Start(fs::path(TOVU_TLS_PROXY_CFG), fs::path(TOVU_TLS_PROXY_TLS_CFG)); !f.empty()) {
      state.SkipWithError(("kamailio (TLS): " + f).c_str());
      return;
    }
  }
  const Json settings = {{"media",
                          {{"codecs", {"g722"}},
                           {"srtp", "sdes-required"},
                           {"dsp", {{"echoCancel", true}, {"denoise", true}, {"agc", false}}}}},
                         {"sip", {{"tlsCaFile", (lab->tlsKam.Dir() / "ca-cert.pem").string()}}},
                         {"diagnostics", {{"mediaDebug", true}}}};
  constexpr double kIdleSeconds = 10, kCallSeconds = 30;
  for (auto _ : state) {
    TalkingMicrophone mic(*lab, 120 + kIdleSeconds + kCallSeconds);
    if (!mic.Ok()) {
      state.SkipWithError("the microphone's sound did not start");
      return;
    }
    auto p = StartProgram(*lab, "g722", settings, state);
    if (!p) return;
    const std::string account = MoveToTls(*lab, *p, state);
    if (account.empty()) return;
    Client& c = *p->c;
    const pid_t pid = p->Pid();
    const Cpu idle0 = Cpu::Of(pid);
    const auto idleThreads = ThreadCpu(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const Cpu idle = Cpu::Of(pid) - idle0;
    PrintThreadCpu("idle", idleThreads, ThreadCpu(pid), kIdleSeconds);

    const std::uint16_t port = tp::FreePort();
    auto sipp = Callee(*lab, TOVU_SRTP_SCENARIO, port, 1);
    tp::WaitUdp(port, std::chrono::seconds(5));
    const std::string id = Place(c, "sip:bob@127.0.0.1:" + std::to_string(port), account);
    if (id.empty()) {
      state.SkipWithError("the G.722 call was not answered");
      return;
    }
    const Cpu call0 = Cpu::Of(pid);
    const auto callThreads = ThreadCpu(pid);
    std::map<pid_t, ThreadUses> webThreads;
    for (pid_t web : Children(pid)) webThreads[web] = ThreadCpu(web);
    std::this_thread::sleep_for(std::chrono::duration<double>(kCallSeconds));
    const Cpu call = Cpu::Of(pid) - call0;
    PrintThreadCpu("G.722 call", callThreads, ThreadCpu(pid), kCallSeconds);
    // A thread started by another takes its name: the allocator's
    // scavenger of the web process shows as "ReceiveQueue" or as the
    // process's own name, waking ten times a second.
    for (const auto& [web, before] : webThreads) {
      PrintThreadCpu("G.722 call, web process " + std::to_string(web), before, ThreadCpu(web), kCallSeconds);
    }
    auto quality = Event(c, "call:qualityStats", id);
    Hangup(c, id);
    sipp->Wait(std::chrono::seconds(10));

    // The call measured is the one named: G.722 under SDES-SRTP, sound
    // sent and the echo of it received, decrypted and decoded.
    const CallMedia m = ReadCallMedia(p->data, id);
    state.counters["tx_pkts"] = m.txPackets;
    state.counters["rx_pkts"] = m.rxPackets;
    state.counters["mic_level"] = m.micLevel;
    state.counters["rx_level"] = m.rxLevel;
    const double least = 40 * kCallSeconds;  // 50 packets a second at 20 ms
    if (m.codec != "g722" || !m.secure || m.txPackets < least || m.rxPackets < least || m.micLevel <= 0 ||
        m.rxLevel <= 0) {
      std::ostringstream why;
      why << "not a G.722 SRTP call with sound both ways: codec \"" << m.codec << "\" secure " << m.secure
          << ", packets sent " << m.txPackets << " and received " << m.rxPackets << ", levels " << m.micLevel
          << " and " << m.rxLevel;
      state.SkipWithError(why.str().c_str());
      return;
    }
    state.counters["idle_pct"] = 100 * idle.own / kIdleSeconds;
    state.counters["call_pct"] = 100 * call.own / kCallSeconds;
    state.counters["call_ms_per_s"] = 1000 * (call.own / kCallSeconds - idle.own / kIdleSeconds);
    state.counters["web_idle_pct"] = 100 * idle.web / kIdleSeconds;
    state.counters["web_call_pct"] = 100 * call.web / kCallSeconds;
    state.counters["mos"] = quality ? (*quality)["payload"].value("mos", 0.0) : 0;
  }
}
BENCHMARK(G722CallCpu)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- the page

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(v.size() - 1, at)];
}

// Runs body as an async function in the program's page; its value, or
// null (with the benchmark skipped) on failure.
Json PageScript(Client& c, const std::string& body, benchmark::State& state) {
  Json r = c.Request(Json{{"cmd", "js"}, {"body", body}}, std::chrono::seconds(60));
  if (!r.value("ok", false)) {
    state.SkipWithError(("page script failed: " + r.dump()).c_str());
    return nullptr;
  }
  return r["value"];
}

// The page's probe: window.__timed(start) runs start() and answers the time
// from then to the first frame after the page's drawing that start caused
// (marked by window.__drawn()), in milliseconds.
constexpr const char* kProbe = R"(
  window.__timed = (start) => new Promise((resolve) => {
    const t0 = performance.now();
    window.__drawn = () => {
      window.__drawn = () => {};
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
    };
    start();
  });
  window.__drawn = () => {};
  return true;
)";

// The call history with 512 entries in the log: the key-pad tab and the
// history tab clicked 100 times each, timed in the page from the click to
// the first frame after the view was shown; counters keypad_p50_ms,
// keypad_p99_ms, history_p50_ms, history_p99_ms (goal for the history: p99
// at most 50 ms).
void HistoryOpen(benchmark::State& state) {
  Lab* lab = TheLab(state);
  if (!lab) return;
  constexpr int kEntries = 512, kOpenings = 100;
  const auto fill = [](const fs::path& data) {
    auto db = sqlitedb::Open(data / "qiv.db");
    if (!db) return false;
    struct WallClock final : tovu::shared::port::Clock {
      tovu::shared::port::Time Now() const override { return std::chrono::system_clock::now(); }
    };
    auto store = historysqlite::Store::New(*db, nullptr, std::make_shared<WallClock>(), 0);
    if (!store) return false;
    const auto t0 = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    using R = history::Result;
    const R results[] = {R::Answered, R::Missed, R::Busy, R::Declined, R::Answered, R::Forwarded};
    for (int i = 0; i < kEntries; ++i) {
      history::CallLogInput in;
      in.ID = "01JHBENCH" + std::to_string(100000000 + i) + "ENTRY";
      in.CallID = call::ID("bench-call-" + std::to_string(i));
      in.AccountID = account::ID("01JH0000000000000000000001");
      const bool inbound = i % 3 != 0;
      in.Direction = inbound ? call::Direction::Inbound : call::Direction::Outbound;
      in.Peer = "sip:" + std::to_string(6000 + i % 400) + "@pbx.test";
      if (i % 2) in.PeerDisplay = "Ramal " + std::to_string(i % 400);
      in.Result = inbound ? results[i % 6] : i % 5 == 0 ? R::Busy : R::Answered;
      in.StartTime = t0 + std::chrono::minutes(i);
      if (in.Result == R::Answered) {
        in.AnsweredAt = *in.StartTime + std::chrono::seconds(3);
        in.Duration = std::chrono::seconds(i % 600);
      }
      auto entry = history::NewCallLogEntry(in);
      if (!entry || !(*store)->Append(base::Context::Background(), *entry)) return false;
    }
    store->reset();
    return (*db)->Close().has_value();
  };
  for (auto _ : state) {
    auto p = StartProgram(*lab, "history", Json::object(), state, fill);
    if (!p) return;
    Client& c = *p->c;
    if (PageScript(c, kProbe, state).is_null()) return;
    Json rows = PageScript(c,
                           "hook('route', () => window.__drawn());"
                           "return [state.history.length, $('histList').children.length];",
                           state);
    if (rows.is_null()) return;
    if (rows[0] != kEntries || rows[1] != 120) {
      state.SkipWithError(("the page did not load the history: " + rows.dump()).c_str());
      return;
    }
    std::vector<double> keypad, history;
    const auto open = [&](const std::string& route) {
      Json ms = PageScript(c,
                           "return await window.__timed(() => document.querySelector("
                           "'.sp-tabbar .tab[data-route=\"" + route + "\"]').click());",
                           state);
      return ms.is_number() ? ms.get<double>() : -1;
    };
    for (int i = 0; i < kOpenings; ++i) {
      keypad.push_back(open("#/dialpad"));
      history.push_back(open("#/history"));
      if (keypad.back() < 0 || history.back() < 0) return;
    }
    state.counters["keypad_p50_ms"] = Quantile(keypad, 0.5);
    state.counters["keypad_p99_ms"] = Quantile(keypad, 0.99);
    state.counters["history_p50_ms"] = Quantile(history, 0.5);
    state.counters["history_p99_ms"] = Quantile(history, 0.99);
  }
}
BENCHMARK(HistoryOpen)->Iterations(1)->Unit(benchmark::kSecond);

// The address book's search with 10,000 contacts: 100 searches, each
// written into the search field and sent with Enter, timed in the page from
// the Enter key to the first frame after the list was drawn; counters
// search_p50_ms, search_p99_ms (goal: p99 at most 50 ms) and, for the part
// the program's answer takes, list_p50_ms and list_p99_ms (the page's call
// of ContactsList to its answer).
void ContactSearch(benchmark::State& state) {
  Lab* lab = TheLab(state);
  if (!lab) return;
  constexpr int kContacts = 10000, kSearches = 100;
  static const char* first[] = {"Ana",   "Bruno", "Carla", "Débora", "Édson",  "Fábio",  "Gisele", "Hélio", "Iara",  "João",
                                "Júlia", "Lúcia", "Márcio", "Nádia", "Otávio", "Paula", "Rúben",  "Sônia", "Tânia", "Vítor"};
  static const char* last[] = {"Álvares", "Barbosa", "Cardoso", "Dias",    "Estêvão",  "Fonseca", "Gonçalves",
                               "Honório", "Inácio",  "Jordão",  "Lima",    "Magalhães", "Nóbrega", "Oliveira",
                               "Peçanha", "Quintão", "Ribeiro", "Simões",  "Teixeira", "Valença"};
  static const char* orgs[] = {"", "Padaria", "Clínica São Lucas", "Oficina", "Escritório Central"};
  for (auto _ : state) {
    auto p = StartProgram(*lab, "contacts", Json::object(), state);
    if (!p) return;
    Client& c = *p->c;
    // Saved through the page's own operation, a few at a time.
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> savers;
    for (int w = 0; w < 4; ++w) {
      savers.emplace_back([&] {
        for (int i = next++; i < kContacts; i = next++) {
          std::string phone = std::to_string(10000000 + (i * 7919) % 90000000);
          Json methods = Json::array({Json{{"kind", "tel"}, {"value", "+55119" + phone}}});
          if (i % 3 == 0) methods.push_back(Json{{"kind", "sip"}, {"value", std::to_string(1000 + i % 9000)}});
          const Json contact{{"name", std::string(first[i % 20]) + " " + last[(i / 20) % 20] + " " + std::to_string(i)},
                             {"org", orgs[i % 5]},
                             {"favorite", i % 50 == 0},
                             {"methods", methods}};
          Json r = c.Request(Json{{"cmd", "op"}, {"op", "ContactSave"}, {"args", Json{"", contact}.dump()}});
          if (!r["reply"].value("ok", false)) ++failed;
        }
      });
    }
    for (auto& t : savers) t.join();
    if (failed > 0) {
      state.SkipWithError((std::to_string(failed.load()) + " contacts were not saved").c_str());
      return;
    }
    if (PageScript(c, kProbe, state).is_null()) return;
    Json ready = PageScript(c, R"(
      window.__listMs = [];
      const call = rpc;
      rpc = async (name, ...args) => {
        const t0 = performance.now();
        const res = await call(name, ...args);
        if (name === 'ContactsList') window.__listMs.push(performance.now() - t0);
        return res;
      };
      const draw = renderContacts;
      renderContacts = () => { draw(); window.__drawn(); };
      document.querySelector('.sp-tabbar .tab[data-route="#/contacts"]').click();
      await new Promise((resolve) => {
        const check = () => (book.loaded && book.total > 0 ? resolve() : setTimeout(check, 50));
        check();
      });
      return book.total;
    )", state);
    if (ready.is_null()) return;
    if (ready != kContacts) {
      state.SkipWithError(("the address book holds " + ready.dump() + " contacts").c_str());
      return;
    }
    std::vector<double> took;
    for (int i = 0; i < kSearches; ++i) {
      // Name fragments without accents, surnames, number fragments and misses.
      auto plain = [](std::string s) {
        static const std::vector<std::pair<std::string, std::string>> folds{
            {"á", "a"}, {"â", "a"}, {"é", "e"}, {"ê", "e"}, {"í", "i"}, {"ó", "o"}, {"ô", "o"}, {"ú", "u"},
            {"ç", "c"}, {"Á", "a"}, {"É", "e"}, {"Í", "i"}, {"Ó", "o"}, {"Ú", "u"}};
        for (const auto& [from, to] : folds) {
          for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
        }
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
      };
      std::string q;
      switch (i % 5) {
        case 0: q = plain(first[i % 20]).substr(0, 3); break;
        case 1: q = plain(last[(i * 7) % 20]); break;
        case 2: q = std::to_string(10000000 + ((i * 131) % 10000) * 7919 % 90000000).substr(2, 5); break;
        case 3: q = std::string(first[i % 20]) + " " + last[(i * 3) % 20]; break;
        default: q = "zzq" + std::to_string(i);
      }
      Json ms = PageScript(c,
                           "const field = $('contactSearch'); field.value = " + Json(q).dump() + ";"
                           "return await window.__timed(() => field.dispatchEvent("
                           "new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})));",
                           state);
      if (!ms.is_number()) return;
      took.push_back(ms.get<double>());
    }
    Json list = PageScript(c, "return window.__listMs;", state);
    if (!list.is_array() || list.empty()) return;
    state.counters["search_p50_ms"] = Quantile(took, 0.5);
    state.counters["search_p99_ms"] = Quantile(took, 0.99);
    state.counters["list_p50_ms"] = Quantile(list.get<std::vector<double>>(), 0.5);
    state.counters["list_p99_ms"] = Quantile(list.get<std::vector<double>>(), 0.99);
  }
}
BENCHMARK(ContactSearch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
