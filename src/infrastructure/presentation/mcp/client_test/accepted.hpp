// Waiting until a loopback listener has taken every connection made to it,
// as the kernel reports it: a client that must know the server holds its
// connections (not the kernel's accept queue) waits on this.
#pragma once

#include <poll.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tovu::mcp::clienttest {

// True once the listener on 127.0.0.1:port has an empty accept queue.
inline bool Accepted(int port, std::chrono::milliseconds limit) {
  const std::string local = fmt::format("0100007F:{:04X}", port);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream f(line);
      std::string slot, addr, remote, state, queues;
      f >> slot >> addr >> remote >> state >> queues;
      // A listener (state 0A) reports its accept queue as the receive queue.
      if (addr == local && state == "0A" && queues.ends_with(":00000000")) return true;
    }
    ::poll(nullptr, 0, 5);
  }
  return false;
}

}  // namespace tovu::mcp::clienttest
