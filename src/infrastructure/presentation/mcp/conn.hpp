// One client connection of the endpoint's server: its socket and TLS
// session, what has been read and not yet used, and the request being read.
// The event loop owns it while it waits for bytes; a worker while a handler
// runs, the answer is written and (briefly) the next request is awaited; the
// hand-over goes through a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/presentation/mcp/mcp.hpp"
#include "infrastructure/presentation/mcp/wire.hpp"

struct ssl_st;

namespace tovu::mcp {

using SteadyClock = std::chrono::steady_clock;

enum class Phase {
  Handshake,  // TLS handshake of a new connection
  Idle,       // kept, waiting for the next request
  Head,       // reading a request's header section
  Body,       // reading a body the guards let through
  Flush,      // writing an answer of the loop's own
  Linger,     // answered and closing: what still arrives is read and dropped
};

enum class Route { None, Mcp, Api };

struct Io {
  enum What { Data, WantRead, WantWrite, Eof, Fail } Kind;
  std::size_t N = 0;
};

class Conn {
 public:
  // Takes the socket (non-blocking) and the TLS session (nullptr: plain).
  Conn(int fd, ssl_st* ssl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_; }
  bool Tls() const { return ssl_ != nullptr; }
  Io Handshake();
  Io Read(char* buf, std::size_t cap);
  // Plain reads past TLS: for dropping what arrives after the answer.
  Io ReadRaw(char* buf, std::size_t cap);
  Io Write(std::string_view data);
  // All of data, waiting at most `limit` each time the socket is full.
  bool WriteAll(std::string_view data, std::chrono::milliseconds limit);
  // Ends our direction (after TLS close_notify): the client sees the end
  // of the answer while we still read what it sends.
  void CloseWrite();

  std::uint64_t Serial = 0;  // order of arrival
  std::string Remote;        // the client's address, host only
  std::string Local;
  Phase State = Phase::Head;
  bool Proven = false;  // a request of it passed the guards
  bool Reuse = false;   // set by the worker: the loop keeps it for the next request
  bool Lent = false;    // the loop's own: with a worker, every other field the worker's
  SteadyClock::time_point Deadline;
  std::uint32_t Events = 0;  // what the loop waits for (0: not watched)

  std::string In;  // read and not yet used
  std::size_t Scanned = 0;
  wire::RequestHead Head;  // its fields moved into Req
  HttpRequest Req;
  Route Target = Route::None;
  std::optional<wire::ChunkedBody> Chunked;
  std::string Out;  // the loop's own answer, still to write
  Phase AfterFlush = Phase::Linger;

 private:
  Io Status(int ret, std::size_t n);
  int fd_;
  ssl_st* ssl_;
};

}  // namespace tovu::mcp
