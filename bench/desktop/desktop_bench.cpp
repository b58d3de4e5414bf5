// The desktop program on a headless desktop (Xvfb, a private session bus, a
// private PulseAudio server with a null sink) registered on a Kamailio
// proxy on loopback, driven through its test control socket:
//   - MemoryOver100Calls: resident memory (VmRSS) of the program's own
//     process and, apart, of its web processes: idle (5 s after the
//     account registered), after 10 calls and after 100 calls, each placed
//     from the page to a SIPp callee, answered and ended from the page;
//     counters rss_idle_mb, rss_after10_mb, rss_after100_mb, growth_mb
//     (after 100 less after 10), anon_idle_mb and anon_after100_mb (the
//     anonymous part: the libraries' mapped files left out), file_idle_mb
//     and file_after100_mb (the mapped files), pss_idle_mb and
//     pss_after100_mb (shared pages divided among their users) and
//     web_rss_idle_mb, web_rss_after100_mb, web_pss_after100_mb; the
//     largest anonymous mappings of the program and of each web process go
//     to stderr. With TOVU_BENCH_MORE_CALLS=N, N more calls follow and
//     rss_after_more_mb, web_rss_after_more_mb report the end of the calls,
//     rss_settled_mb and web_rss_settled_mb the same 30 idle seconds later;
//   - Idle60s: CPU of the program's own process (idle_pct) and of its web
//     processes (web_idle_pct) over 60 seconds with the account registered
//     and no call, in % of one core; the CPU and wake-ups of each thread go
//     to stderr;
//   - G722CallCpu: the program's own CPU time over 10 idle seconds and over
//     30 seconds of one G.722 call with echo cancellation, noise
//     suppression and SDES-SRTP (the callee echoes the media back with the
//     offer's key, so both directions run); counters idle_pct and
//     call_pct (of one core), call_ms_per_s (CPU ms per call-second, idle
//     subtracted), mos (the call's own estimate: the echoed packets were
//     decrypted and decoded); the CPU and wake-ups of each thread go to
//     stderr.
// Skipped when Xvfb, dbus-daemon, kamailio, sipp or pulseaudio is missing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audiotest/audiotest.hpp"
#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/shell/testhost/client.hpp"
#include "platform/sip/ua/testpeer.hpp"

namespace {

namespace fs = std::filesystem;
namespace tp = tovu::platform::sip::testpeer;
namespace desktoptest = tovu::desktoptest;
using tovu::shell::testhost::Client;
using tovu::shell::testhost::Json;

// The proxy, the sound server and the desktop, once for the run.
struct Lab {
  tp::Kamailio kam;
  tp::TempDir dir;
  std::unique_ptr<tovu::audiotest::PrivatePulse> pulse;
  std::unique_ptr<desktoptest::Desktop> desk;
  std::string whyNot;
};

Lab* TheLab(benchmark::State& state) {
  static Lab* lab = [] {
    auto* l = new Lab();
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
  return lab;
}

// The program with these settings, once its account has registered.
std::unique_ptr<Client> StartProgram(Lab& lab, const std::string& name, const Json& settings,
                                     benchmark::State& state) {
  const fs::path home = lab.desk->Dir() / ("home-" + name);
  const fs::path data = home / "config" / "Tavessa Sistemas" / "Tovu Phone";
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << settings.dump();
  const std::string registrar = "127.0.0.1:" + std::to_string(lab.kam.Port());
  std::string why;
  auto c = Client::Start(*lab.desk, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, lab.desk->Dir() / (name + ".log"), &why,
                         {"TOVU_TEST_CONTROL_FD=3", "PULSE_SERVER=" + lab.pulse->Server(), "HOME=" + home.string(),
                          "XDG_CONFIG_HOME=" + (home / "config").string(), "QIV_SMOKE_LABEL=Lab",
                          "QIV_SMOKE_AOR=sip:alice@" + registrar, "QIV_SMOKE_USER=alice",
                          "QIV_SMOKE_PASS=alice-pass", "QIV_SMOKE_REGISTRAR=sip:" + registrar});
  if (!c || !c->WaitForType("started") || !c->WaitFor([](const Json& j) {
        return j.value("name", "") == "account:registrationChanged" && j["payload"].value("registered", false);
      })) {
    state.SkipWithError(("the program did not start and register: " + why).c_str());
    return nullptr;
  }
  return c;
}

void Quit(Client& c) {
  c.Request(Json{{"cmd", "quit"}});
  c.Process().Wait(desktoptest::kDeadline);
}

std::optional<Json> Event(Client& c, const std::string& name, const std::string& id) {
  return c.WaitFor([&](const Json& j) {
    return j.value("type", "") == "event" && j.value("name", "") == name && j["payload"].value("callId", "") == id;
  });
}

// Places a call to target from the page and waits for it to be answered;
// the call's ID, empty on failure.
std::string Place(Client& c, const std::string& target) {
  Json r = c.Request(Json{{"cmd", "op"}, {"op", "PlaceCall"}, {"args", Json{"", target, "dialer-button"}.dump()}});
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

void MemoryOver100Calls(benchmark::State& state) {
  Lab* lab = TheLab(state);
  if (!lab) return;
  for (auto _ : state) {
    auto c = StartProgram(*lab, "memory", Json::object(), state);
    if (!c) return;
    const pid_t pid = c->Process().Pid();
    std::this_thread::sleep_for(std::chrono::seconds(5));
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
    double after10 = 0;
    for (int i = 1; i <= 100; ++i) {
      const std::string id = Place(*c, target);
      if (id.empty() || !Hangup(*c, id)) {
        state.SkipWithError(("call " + std::to_string(i) + " failed").c_str());
        return;
      }
      if (i == 10) after10 = RssMb(pid);
    }
    const double after100 = RssMb(pid);
    state.counters["rss_after10_mb"] = after10;
    state.counters["rss_after100_mb"] = after100;
    state.counters["growth_mb"] = after100 - after10;
    state.counters["anon_after100_mb"] = StatusMb(pid, "RssAnon");
    state.counters["file_after100_mb"] = StatusMb(pid, "RssFile");
    state.counters["pss_after100_mb"] = PssMb(pid);
    state.counters["web_rss_after100_mb"] = ChildrenRssMb(pid);
    state.counters["web_pss_after100_mb"] = ChildrenPssMb(pid);
    PrintAnonMappings(pid, "after 100 calls");
    for (pid_t ch : Children(pid)) PrintAnonMappings(ch, "web process " + std::to_string(ch) + " after 100 calls");
    for (int i = 1; i <= more; ++i) {
      const std::string id = Place(*c, target);
      if (id.empty() || !Hangup(*c, id)) {
        state.SkipWithError(("call " + std::to_string(100 + i) + " failed").c_str());
        return;
      }
    }
    if (more > 0) {
      state.counters["rss_after_more_mb"] = RssMb(pid);
      state.counters["web_rss_after_more_mb"] = ChildrenRssMb(pid);
      // What the processes give back once calls stop: garbage that a
      // collection or the allocators' scavenging returns is no leak.
      std::this_thread::sleep_for(std::chrono::seconds(30));
      state.counters["rss_settled_mb"] = RssMb(pid);
      state.counters["web_rss_settled_mb"] = ChildrenRssMb(pid);
    }
    sipp->Wait(std::chrono::seconds(10));
    Quit(*c);
  }
}
BENCHMARK(MemoryOver100Calls)->Iterations(1)->Unit(benchmark::kSecond);

void Idle60s(benchmark::State& state) {
  Lab* lab = TheLab(state);
  if (!lab) return;
  constexpr double kSeconds = 60;
  for (auto _ : state) {
    auto c = StartProgram(*lab, "idle", Json::object(), state);
    if (!c) return;
    const pid_t pid = c->Process().Pid();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up work settles
    const double own0 = CpuSeconds(pid), web0 = ChildrenCpuSeconds(pid);
    const auto threads = ThreadCpu(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    state.counters["idle_pct"] = 100 * (CpuSeconds(pid) - own0) / kSeconds;
    state.counters["web_idle_pct"] = 100 * (ChildrenCpuSeconds(pid) - web0) / kSeconds;
    PrintThreadCpu("idle", threads, ThreadCpu(pid), kSeconds);
    Quit(*c);
  }
}
BENCHMARK(Idle60s)->Iterations(1)->Unit(benchmark::kSecond);

void G722CallCpu(benchmark::State& state) {
  Lab* lab = TheLab(state);
  if (!lab) return;
  const Json settings = {{"media",
                          {{"codecs", {"g722"}},
                           {"srtp", "sdes-required"},
                           {"dsp", {{"echoCancel", true}, {"denoise", true}, {"agc", false}}}}}};
  constexpr double kIdleSeconds = 10, kCallSeconds = 30;
  for (auto _ : state) {
    auto c = StartProgram(*lab, "g722", settings, state);
    if (!c) return;
    const pid_t pid = c->Process().Pid();
    const double idle0 = CpuSeconds(pid);
    const auto idleThreads = ThreadCpu(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const double idle = CpuSeconds(pid) - idle0;
    PrintThreadCpu("idle", idleThreads, ThreadCpu(pid), kIdleSeconds);

    const std::uint16_t port = tp::FreePort();
    auto sipp = Callee(*lab, TOVU_SRTP_SCENARIO, port, 1);
    tp::WaitUdp(port, std::chrono::seconds(5));
    const std::string id = Place(*c, "sip:bob@127.0.0.1:" + std::to_string(port));
    if (id.empty()) {
      state.SkipWithError("the G.722 call was not answered");
      return;
    }
    const double call0 = CpuSeconds(pid);
    const auto callThreads = ThreadCpu(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(kCallSeconds));
    const double call = CpuSeconds(pid) - call0;
    PrintThreadCpu("G.722 call", callThreads, ThreadCpu(pid), kCallSeconds);
    auto quality = Event(*c, "call:qualityStats", id);
    Hangup(*c, id);
    sipp->Wait(std::chrono::seconds(10));
    Quit(*c);

    state.counters["idle_pct"] = 100 * idle / kIdleSeconds;
    state.counters["call_pct"] = 100 * call / kCallSeconds;
    state.counters["call_ms_per_s"] = 1000 * (call / kCallSeconds - idle / kIdleSeconds);
    state.counters["mos"] = quality ? (*quality)["payload"].value("mos", 0.0) : 0;
  }
}
BENCHMARK(G722CallCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
