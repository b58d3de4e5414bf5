// A program for the crash tests: it starts a session as the desktop program
// does (session log, crash capture armed), logs through every logging path,
// secrets among the records, and then ends as told:
//   crash_child <logs folder> segv|abort|throw|thread-segv|exit
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "infrastructure/shared/crash/crash.hpp"
#include "infrastructure/shared/crash/testutil_test.hpp"
#include "infrastructure/shared/sessionlog/sessionlog.hpp"

namespace tc = tovu::crash::testutil;

// External names, so that the stack in the crash file shows them.
extern "C" {

// Hidden from the compiler's and the sanitizers' view, so the write really
// goes to address 0.
__attribute__((noinline, no_sanitize("address", "undefined"))) void tovu_crash_child_null_write() {
  static volatile std::uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 42;
}

// Through a pointer the compiler cannot see through: a call it knows never
// returns would end the function, and the stack would name the next one.
__attribute__((noinline)) void tovu_crash_child_abort() {
  static void (*volatile end)() = std::abort;
  end();
}

__attribute__((noinline)) void tovu_crash_child_throw() { throw std::runtime_error("the dial plan is broken"); }

}  // extern "C"

namespace {

// Named before this returns: a crash right after must find the name.
void NamedThread(const char* name, void (*body)()) {
  std::thread t(body);
  pthread_setname_np(t.native_handle(), name);
  t.detach();
}

void Idle() {
  while (true) ::pause();
}

void LogThroughEveryPath(const tovu::base::Logger& log) {
  const std::string response(tc::kDigestResponse), token(tc::kBearerToken), key(tc::kSdesKey);
  log.Info("sip accounts: account saved", {{"account", "6001"}, {"password", std::string(tc::kPassword)}});
  tovu::base::DefaultLogger().Debug("sip trace: REGISTER >>>",
                                    {{"wire", "REGISTER sip:pbx.example SIP/2.0\r\nAuthorization: Digest "
                                              "username=\"6001\", realm=\"pbx\", nonce=\"n1\", uri=\"sip:pbx.example\", "
                                              "response=\"" + response + "\"\r\n\r\n"}});
  tovu::base::DefaultLogger().Info("sip: authenticated", {{"header", "Authorization: Digest username=\"6001\", response=\"" +
                                                                        response + "\""}});
  log.With({{"token", token}}).Warn("mcp: request refused", {{"header", "Authorization: Bearer " + token}});
  log.Info("mcp: client connected with bearer " + token);
  log.Info("media: local offer", {{"sdp", "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                                              key + "|2^20|1:4\r\n"}});
  log.Info("call: dialled", {{"to", std::string(tc::kDialled)}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path logs = argv[1];
  const std::string mode = argv[2];
  auto session = tovu::sessionlog::SessionLog::Open(logs, tovu::sessionlog::kFileName, tovu::sessionlog::kKeep,
                                                     tovu::sessionlog::kMaxBytes);
  if (!session) return 2;
  auto log = tovu::sessionlog::NewSessionLogger((*session)->Sink(), tovu::base::Level::Debug, {"1.1.1", "test"});
  tovu::base::SetDefaultLogger(log);
  auto crash = tovu::crash::StartCrashLog(log, logs);
  if (!crash) return 2;

  NamedThread(tc::kIdleThread.data(), Idle);
  LogThroughEveryPath(log);
  log.Info("child: about to end", {{"mode", mode}});
  if (mode == "segv") tovu_crash_child_null_write();
  if (mode == "abort") tovu_crash_child_abort();
  if (mode == "throw") tovu_crash_child_throw();
  if (mode == "thread-segv") {
    std::thread t([] {
      pthread_setname_np(pthread_self(), tc::kCrashThread.data());
      tovu_crash_child_null_write();
    });
    t.join();
  }
  return mode == "exit" ? 0 : 3;
}
