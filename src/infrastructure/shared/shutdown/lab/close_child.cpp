// A program for the close tests: it runs the close plan with a real timer
// and the real process exit, logging JSON lines to standard output, and the
// "sip unregister" step never returns.
#include <unistd.h>

#include <string>

#include "base/task.hpp"
#include "infrastructure/shared/shutdown/shutdown.hpp"

int main() {
  auto out = std::make_shared<tovu::base::JsonHandler>([](std::string_view line) {
    std::string record(line);
    record.push_back('\n');
    (void)!::write(STDOUT_FILENO, record.data(), record.size());
  });
  tovu::shutdown::Sequence seq(tovu::base::Logger(out), tovu::base::ThreadScheduler::Shared());
  tovu::shutdown::WindowClose plan;
  plan.stop_shortcuts = [] {};
  plan.stop_endpoint = [](const tovu::base::Context&) {};
  plan.unregister_all = [](const tovu::base::Context&) {
    tovu::base::DoneSignal never;  // a peer that never answers, and a step that ignores its deadline
    never.Wait();
  };
  plan.stop_sip = [] {};
  plan.Run(seq);
  seq.Finish();
  return 0;
}
