// The desktop window: a GTK application window that shows the embedded page
// in a web view. It serves the page over a scheme of its own ("app"), through
// a chain of asset handlers; it carries the page's calls of the bound object
// to the bridge's worker pool and the bridge's wire events back to the page;
// it is the program's single instance, and it runs the start, before-close
// and shutdown hooks and the file and message dialogs.
//
// Threads: Run runs the toolkit's main loop on the calling thread, and every
// toolkit call happens there. The other members may be called from any
// thread; they hand their work to the main loop in call order (the calls of
// one thread keep their order). Page operations and asset handlers run on
// worker threads, never on the main loop, so a slow one never freezes the
// window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"

namespace tovu::shell {

// ---------------------------------------------------------------- assets

// The page's address: its own scheme and host, so that "self" in the page's
// content-security policy is this origin and nothing else.
inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://tovu";

// The content-security policy sent with every HTML document: scripts, styles
// and everything else from the page's own origin only; images and media also
// from data: and blob: addresses; connections to the own origin only (the
// page opens no WebSocket).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Header {
  std::string Name;
  std::string Value;

  friend bool operator==(const Header&, const Header&) = default;
};

// One request of the page for a file of its origin.
struct AssetRequest {
  std::string Method = "GET";  // "GET", or "HEAD"
  std::string Path = "/";      // percent-decoded; never holds a ".." segment
  std::string Query;           // after "?", as sent; empty when none
  std::vector<Header> Headers;

  // The value of the first header of that name (any letter case).
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// An open file, closed when the last holder lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes [Offset, Offset + Length) of an open file.
struct FileBody {
  std::shared_ptr<const OpenFile> File;
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
};

struct AssetResponse {
  int Status = 200;
  std::vector<Header> Headers;  // "Content-Type" among them
  std::string Body;             // the body, unless File is set
  std::optional<FileBody> File;

  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// Answers one request; runs on a worker thread, several at once.
using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;
// Wraps the next handler: answers the requests it serves and passes the
// others to next.
using AssetMiddleware = std::function<AssetHandler(AssetHandler next)>;

using Time = std::chrono::system_clock::time_point;

// Answers a GET or HEAD for a whole resource as HTTP servers do (RFC 9110):
// "Accept-Ranges: bytes", "Content-Length", "Last-Modified" when the time is
// known; a single byte range gives 206 with "Content-Range", a range that
// starts past the end 416, several ranges or an "If-Range" that does not
// match the whole resource; "If-Modified-Since" gives 304 and
// "If-Unmodified-Since" 412 on the modification time (whole seconds). Any
// other method gets 405.
AssetResponse ServeBytes(const AssetRequest& req, std::string_view contentType, std::string_view bytes,
                         std::optional<Time> modified = std::nullopt);
// The same over an open file of `size` bytes; the body is a range of it.
AssetResponse ServeFile(const AssetRequest& req, std::string_view contentType, std::shared_ptr<const OpenFile> file,
                        std::uint64_t size, std::optional<Time> modified);
// A plain-text answer with this status ("404 page not found" and the like).
AssetResponse TextResponse(int status, std::string_view text);

// The embedded page's files ("/" is "/index.html"); 404 for anything else.
AssetHandler PageFiles();

// ---------------------------------------------------------------- dialogs

// The bridge's file dialogs are the window's: one call of the page reaches
// the GTK chooser with no copy of its texts and filters.
using FileFilter = uibridge::FileFilter;
using FileDialog = uibridge::FileDialog;

enum class MessageKind { Info, Warning, Error, Question };

struct MessageDialog {
  MessageKind Kind = MessageKind::Info;
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;  // in order; none: one "OK" button
};

// The window does not run (not yet, or no longer): no dialog can open.
inline const base::Sentinel ErrDialogUnavailable{"dialog unavailable"};

// Modal dialogs of the window. Each call blocks its thread until the person
// answers (the dialog itself runs on the main loop), and fails with
// ErrDialogUnavailable when the window does not run or closes meanwhile, or
// when called on the main loop's own thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen file's path; empty when the person cancelled.
  virtual base::Result<std::string> OpenFile(const FileDialog& dialog) = 0;
  // The path to write to; empty when the person cancelled. The dialog asks
  // before an existing file is replaced.
  virtual base::Result<std::string> SaveFile(const FileDialog& dialog) = 0;
  // The label of the chosen button; empty when the dialog was closed
  // without one.
  virtual base::Result<std::string> Message(const MessageDialog& dialog) = 0;
};

// ---------------------------------------------------------------- single instance

// The program's identity on the session bus: a second start with the same
// identity on the same session hands its command line to the first.
inline constexpr std::string_view kInstanceID = "com.tavessasistemas.qiv-tovu-phone";

// This start's claim to be the program's one instance on the session, held
// for the life of the process and handed to the window (Options::Claimed).
class Instance;

struct Claim {
  // Null when another start runs on this session: it was handed this
  // start's command line and working folder and answered handedOverCode.
  std::shared_ptr<Instance> instance;
  int handedOverCode = 0;
};

// The first start could not open its display.
inline const base::Sentinel ErrNoDisplay{"cannot open the display"};

// Registers the identity on the session bus before anything else of the
// program starts, so that a second start changes nothing but bringing the
// first forward; the first start then opens the display (ErrNoDisplay when
// it cannot). Without a session bus every start is the first. Call on the
// thread that will run the window.
base::Result<Claim> ClaimInstance(std::string_view id, const std::vector<std::string>& args);

// ---------------------------------------------------------------- window

// How a page call reaches the bridge: the operation, its JSON array of
// arguments, and where the answer goes (on any thread). The program hands
// the bridge's dispatcher over:
//   opts.Call = [&d](std::string op, std::string args, auto done) {
//     d.Submit(std::move(op), std::move(args), std::move(done)); };
using CallFunc =
    std::function<void(std::string op, std::string argsJson, std::function<void(uibridge::Reply)> done)>;

struct Options {
  std::string Title = "Tovu Phone";
  int Width = 420;
  int Height = 760;
  int MinWidth = 380;
  int MinHeight = 640;
  // The single-instance identity: a second start of the program with the
  // same identity on the same session hands its command line to the first
  // and ends.
  std::string ID = std::string(kInstanceID);
  // The claim made early by the program (ClaimInstance with ID); when
  // absent, Run claims the identity itself.
  std::shared_ptr<Instance> Claimed;
  // Around the page's files, the first outermost.
  std::vector<AssetMiddleware> Assets;
  // The page loaded first (a path of the page's origin).
  std::string StartPath = "/index.html";
  CallFunc Call;  // absent: every page call is refused
  base::Logger Log;

  // ---- hooks; each may be left empty
  // A later start of the program: its arguments (without the program's
  // name) and its working folder. On the main loop.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> OnSecondInstance;
  // Once, when the page has loaded for the first time; window is the
  // window's context, which ends when the window has closed for good. On a
  // thread of its own, so that a slow start does not freeze the window.
  std::function<void(const base::Context& window)> OnStartup;
  // At every request to close the window (its close button, Quit): true
  // keeps the window (the hook may hide it), false closes it for good. On
  // the main loop; without the hook the window closes.
  std::function<bool(const base::Context& window)> OnBeforeClose;
  // Once, when the window closes for good, before it is taken down; the
  // window's context still runs. On the main loop.
  std::function<void(const base::Context& window)> OnShutdown;
};

class Window final : public uibridge::Shell, public Dialogs {
 public:
  // Builds nothing of the toolkit yet: that happens in Run.
  static std::shared_ptr<Window> New(Options options);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The program's main loop; call once, on the thread that will own the
  // toolkit. When another start of the program already runs on this
  // session, hands `args` and the working folder to it and returns its
  // answer (0) at once, without opening a window. Otherwise opens the
  // window with the page and returns 0 once it has closed for good, 1 when
  // it could not open (no display).
  int Run(const std::vector<std::string>& args);

  void Hide();
  // Iconifies the window (the window list or task bar brings it back).
  void Minimise();
  // Shows a hidden window again, minimised; a window that is not hidden
  // stays as it is.
  void RevealHidden();
  // uibridge::Shell: wire events for the page, in call order, and the
  // window requests. Quit asks to close the window as its close button
  // does: the before-close hook decides.
  void EmitEvent(std::string_view name, std::string_view payloadJson) override;
  void Unminimise() override;
  void Show() override;
  void SetKeepAbove(bool above) override;
  void Quit() override;

  // Dialogs
  base::Result<std::string> OpenFile(const FileDialog& dialog) override;
  base::Result<std::string> SaveFile(const FileDialog& dialog) override;
  base::Result<std::string> Message(const MessageDialog& dialog) override;

  struct Impl;
  Impl& Internals() { return *impl_; }

 private:
  explicit Window(Options options);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovu::shell
