// The window over GTK and WebKitGTK: the application and its single
// instance, the web view with the page's scheme, the bound object's
// transport, the hooks and the main-loop queue.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/text.hpp"
#include "platform/desktop/shell/assets.hpp"
#include "platform/desktop/shell/internal.hpp"

// ---------------------------------------------------------------- a file range as a stream

// WebKit reads a response body until its stream ends, so a range that stops
// before the end of its file needs a stream that stops there too.
extern "C" {
// GObject allocates this as plain zeroed memory and runs no C++ constructors or destructors, so
// the shared pointer lives on the heap behind a raw pointer. Both offsets count from the start of
// the file, and end is the first byte not to be read. The parent has to stay the first member for
// the casts to hold.
struct TovuRangeStream {
  GInputStream parent;
  std::shared_ptr<const tovu::shell::OpenFile>* file;
  guint64 pos;
  guint64 end;
};
struct TovuRangeStreamClass {
  GInputStreamClass parent_class;
};
}

G_DEFINE_TYPE(TovuRangeStream, tovu_range_stream, G_TYPE_INPUT_STREAM)

static gssize tovu_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<TovuRangeStream*>(stream);
  // Zero is how a GInputStream reports its end, so an empty range ends at the first read.
  if (self->pos >= self->end) return 0;
  // With pos 100, end 150 and a buffer of 4096 bytes this asks for 50, so the bytes behind the
  // range are never read.
  const gsize want = static_cast<gsize>(std::min<guint64>(count, self->end - self->pos));
  ssize_t n = 0;
  do {
    // pread leaves the descriptor's own position alone, so streams that share one open file do not
    // move each other. A read interrupted by a signal is simply repeated.
    n = ::pread((*self->file)->Fd(), buffer, want, static_cast<off_t>(self->pos));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved first, because the calls below may overwrite errno.
    const int e = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s", g_strerror(e));
    return -1;
  }
  // The file ended before the range did. The length has already been promised to WebKit, so this
  // is an error and not a normal end.
  if (n == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "file shorter than announced");
    return -1;
  }
  // A short read is fine: the next call goes on from here.
  self->pos += static_cast<guint64>(n);
  return n;
}

// Nothing to do on close; the stream gives up its share of the file when it is finalized.
static gboolean tovu_range_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

static void tovu_range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<TovuRangeStream*>(object);
  // Drops this stream's share of the open file. The parent's finalize has to come last, as it
  // takes down the object itself.
  delete self->file;
  self->file = nullptr;
  G_OBJECT_CLASS(tovu_range_stream_parent_class)->finalize(object);
}

// Only the blocking calls are supplied. GInputStream builds its asynchronous reads from them on a
// worker thread, so the read function must not touch window state.
static void tovu_range_stream_class_init(TovuRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tovu_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = tovu_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = tovu_range_stream_close;
}

static void tovu_range_stream_init(TovuRangeStream* self) {
  self->file = nullptr;
  self->pos = 0;
  self->end = 0;
}

namespace tovu::shell {

namespace {

using Json = nlohmann::json;

// The transport script spells this name out as messageHandlers.uibridge, so the two have to change
// together.
constexpr std::string_view kHandlerName = "uibridge";

// The page's start address.
std::string AddressOf(std::string_view path) {
  // An empty path becomes "/", and "a/b" becomes "/a/b", so the origin is always followed by a
  // slash.
  std::string p(path.empty() ? "/" : path);
  if (p[0] != '/') p.insert(p.begin(), '/');
  return std::string(kOrigin) + p;
}

// A matching prefix is not enough: the origin followed by ".other/" starts the same way but names
// another host. The character after the origin must therefore end the host part, or there must be
// none.
bool OfPageOrigin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string ErrorText(GError* err) { return err != nullptr && err->message != nullptr ? err->message : "unknown"; }

// ---- assets

GInputStream* StreamOf(AssetResponse& r, gint64* length) {
  if (r.File) {
    auto* s = static_cast<TovuRangeStream*>(g_object_new(tovu_range_stream_get_type(), nullptr));
    // Only the file pointer is moved out; offset and length are still read from the response
    // below. Offset 100 and length 50 give pos 100, end 150 and an announced length of 50.
    s->file = new std::shared_ptr<const OpenFile>(std::move(r.File->File));
    s->pos = r.File->Offset;
    s->end = r.File->Offset + r.File->Length;
    *length = static_cast<gint64>(r.File->Length);
    return G_INPUT_STREAM(s);
  }
  // The body moves into a heap string whose buffer the GBytes uses without copying. The string is
  // deleted when the last reference to the bytes goes, and the memory stream holds one of its own,
  // so the unref below does not end it.
  auto* body = new std::string(std::move(r.Body));
  *length = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return s;
}

// Answers the request but does not release it: the caller's reference stays with the caller.
// Called on the main loop, where WebKit's objects belong.
void Respond(WebKitURISchemeRequest* request, AssetResponse r) {
  gint64 length = 0;
  GInputStream* stream = StreamOf(r, &length);
  WebKitURISchemeResponse* resp = Wk().webkit_uri_scheme_response_new(stream, length);
  // The response holds its own reference to the stream.
  g_object_unref(stream);
  Wk().webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.Status), nullptr);
  SoupMessageHeaders* headers = Wk().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const Header& h : r.Headers) {
    // WebKit takes the content type as a separate property, so this header is set there as well as
    // in the list. The name is compared in lower case because header names ignore case.
    if (base::ToLowerAscii(h.Name) == "content-type") Wk().webkit_uri_scheme_response_set_content_type(resp, h.Value.c_str());
    Wk().soup_message_headers_append(headers, h.Name.c_str(), h.Value.c_str());
  }
  Wk().webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  Wk().webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

// One request on its way through the handlers on a worker.
struct AssetJob {
  // Shared, so that the handlers and the queue outlive a window that goes away while a worker is
  // still answering.
  std::shared_ptr<const AssetHandler> Chain;
  std::shared_ptr<MainQueue> Queue;
  WebKitURISchemeRequest* Request = nullptr;
  AssetRequest Req;
  AssetResponse Resp;

  // Releases the reference taken in OnSchemeRequest, whether or not an answer was sent. The task
  // owns the job and deletes it.
  ~AssetJob() {
    if (Request != nullptr) g_object_unref(Request);
  }
};

// Runs on a worker thread, so it touches the job alone and neither the window nor WebKit. The main
// loop reads the response only after the task has returned.
void RunAssetJob(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<AssetJob*>(data);
  job->Resp = Answer(*job->Chain, job->Req);
  g_task_return_boolean(task, TRUE);
}

void AssetJobDone(GObject*, GAsyncResult* result, gpointer) {
  // GTask calls this on the main context on which the task was created, so the request may be
  // answered from here.
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  // Once the window is down nobody waits for the answer.
  if (!job->Queue->Closed()) Respond(job->Request, std::move(job->Resp));
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* m = static_cast<Window::Impl*>(data);
  std::vector<Header> headers;
  if (SoupMessageHeaders* h = Wk().webkit_uri_scheme_request_get_http_headers(request)) {
    Wk().soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<Header>*>(out)->push_back({name, value});
        },
        &headers);
  }
  const char* uri = Wk().webkit_uri_scheme_request_get_uri(request);
  const char* method = Wk().webkit_uri_scheme_request_get_http_method(request);
  auto req = RequestFor(uri != nullptr ? uri : "", method != nullptr ? method : "", std::move(headers));
  if (!req) {
    Respond(request, TextResponse(400, "400 bad request"));
    return;
  }
  // The request must outlive this callback, hence the extra reference. The initialisers follow the
  // order of the job's members.
  auto* job = new AssetJob{m->assets, m->queue, AsSchemeRequest(g_object_ref(request)), std::move(*req), {}};
  GTask* task = g_task_new(nullptr, nullptr, AssetJobDone, nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<AssetJob*>(p); });
  g_task_run_in_thread(task, RunAssetJob);
  // The running task keeps itself alive until its callback is done.
  g_object_unref(task);
}

// ---- the page's calls

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* m = static_cast<Window::Impl*>(data);
  // Gives an empty string when the message is not an object or the property is missing or not a
  // string, so a malformed message needs no separate path. The property comes with a reference of
  // its own, released below.
  auto text = [&](const char* key) {
    std::string out;
    if (!Wk().jsc_value_is_object(value)) return out;
    JSCValue* v = Wk().jsc_value_object_get_property(value, key);
    if (v != nullptr && Wk().jsc_value_is_string(v)) {
      char* s = Wk().jsc_value_to_string(v);
      out = s;
      g_free(s);
    }
    if (v != nullptr) g_object_unref(v);
    return out;
  };
  const std::string op = text("op");
  std::string args = text("args");
  // The error rejects the promise the page holds. TRUE tells WebKit that the message has been
  // dealt with.
  if (!m->opts.Call || m->closing) {
    Wk().webkit_script_message_reply_return_error_message(reply, "uibridge: no bridge");
    return TRUE;
  }
  // Each call gets a new number, so a late or second answer cannot hit another call's entry.
  const std::uint64_t id = ++m->nextReply;
  // Stored before the call is made, so that its answer finds the entry. The reply and the script
  // context are both referenced, because the answer is built in that context long after this
  // callback; Answer or CloseForGood releases them.
  m->replies[id] = {Wk().webkit_script_message_reply_ref(reply), AsJsContext(g_object_ref(Wk().jsc_value_get_context(value)))};
  // Weak, so that an unanswered call does not keep the queue alive; when the queue is gone the
  // answer is dropped. Posting lets the bridge answer from any thread.
  std::weak_ptr<MainQueue> queue = m->queue;
  m->opts.Call(op, std::move(args), [queue, id](uibridge::Reply r) {
    if (auto q = queue.lock()) q->Post([id, r = std::move(r)](Window::Impl& w) { w.Answer(id, r); });
  });
  return TRUE;
}

// ---- the web view's signals

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Window::Impl*>(data)->OnPageLoaded();
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves other decisions, such as those about responses, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* m = static_cast<Window::Impl*>(data);
  WebKitNavigationAction* action =
      Wk().webkit_navigation_policy_decision_get_navigation_action(AsNavigationDecision(decision));
  const char* uri = Wk().webkit_uri_request_get_uri(Wk().webkit_navigation_action_get_request(action));
  const std::string_view u = uri != nullptr ? uri : "";
  // The page drives the bridge, so nothing else may be loaded in its place.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (OfPageOrigin(u) || u == "about:blank")) return FALSE;
  // Logs the part before the first colon, so "mailto:x" shows up as "mailto"; text without a colon
  // is logged whole. Requests for a new window end here too, even for the page's own origin.
  m->log.Warn("window: navigation away from the page refused", {{"scheme", std::string(u.substr(0, u.find(':')))}});
  Wk().webkit_policy_decision_ignore(decision);
  return TRUE;
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* m = static_cast<Window::Impl*>(data);
  // The first three ends reload the page and the fourth does not. While closing, the counter is
  // not touched at all.
  m->log.Warn("window: page process ended", {{"reason", static_cast<int>(reason)}});
  // A page that keeps crashing is left alone after a few tries.
  if (!m->closing && ++m->reloads <= 3) Wk().webkit_web_view_reload(view);
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) { return static_cast<Window::Impl*>(data)->RequestClose(); }

// The page's process keeps what a run of calls leaves behind (script
// garbage, freed allocator pages) until something asks for it back, and on
// a desktop with memory to spare nothing does: a hundred calls left it some
// 25 MB larger for good. The engine checks its own use every half minute;
// past a tenth of this limit (about 26 MB, the page idles near 15 MB) it
// gives back caches and free memory, past half of it (a list of ten
// thousand contacts stays below) it also drops compiled code and collects.
// No kill threshold is set: the engine never ends the page for its size.
constexpr guint kPageMemoryLimitMb = 256;
constexpr double kPageReleaseAt = 0.1;
constexpr double kPageMemoryCheckSeconds = 30;

WebKitMemoryPressureSettings* PageMemorySettings() {
  WebKitMemoryPressureSettings* s = Wk().webkit_memory_pressure_settings_new();
  Wk().webkit_memory_pressure_settings_set_memory_limit(s, kPageMemoryLimitMb);
  // This threshold has to stay below the strict one, which is left at the engine's default.
  Wk().webkit_memory_pressure_settings_set_conservative_threshold(s, kPageReleaseAt);
  Wk().webkit_memory_pressure_settings_set_poll_interval(s, kPageMemoryCheckSeconds);
  return s;
}

// ---- the application

int OnCommandLine(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* m = static_cast<Window::Impl*>(data);
  // The first instance gets this signal for its own start and for each later one. Its own start
  // opens the window; a remote one only hands its arguments over.
  if (!g_application_command_line_get_is_remote(cmdline)) {
    m->Open();
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  // Entry 0 is the program name, so {"prog", "a", "b"} is handed over as {"a", "b"}.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  // Only the number of arguments is logged, not their text.
  m->log.Info("window: another start handed over", {{"args", static_cast<int>(args.size())}});
  if (m->opts.OnSecondInstance) m->opts.OnSecondInstance(args, cwd != nullptr ? cwd : "");
  return 0;
}

// Delivers a batch of wire events. The names and payloads travel as JSON
// string literals (every character outside ASCII escaped), so nothing of
// theirs is ever read as script; each payload is parsed in the page.
std::string DeliverScript(const std::vector<MainQueue::Event>& batch) {
  // An event "a" with payload {"n":1} becomes ["a", "{\"n\":1}"]: the payload stays a string until
  // the page parses it. Bytes that are not valid UTF-8 are replaced in the dump below, where the
  // default would be to throw.
  Json list = Json::array();
  for (const auto& e : batch) list.push_back(Json::array({e.Name, e.Payload}));
  // A page without the bridge object ignores the batch. An empty payload arrives as undefined, and
  // one that does not parse skips its own event but not those after it.
  return "(function (b) {\n"
         "  var u = window.uibridge;\n"
         "  if (!u || typeof u.__emit !== 'function') return;\n"
         "  for (var i = 0; i < b.length; i++) {\n"
         "    var p;\n"
         "    try { p = b[i][1] === '' ? undefined : JSON.parse(b[i][1]); } catch (e) { continue; }\n"
         "    u.__emit(b[i][0], p);\n"
         "  }\n"
         "})(" +
         list.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
}

void EventsDelivered(GObject* source, GAsyncResult* result, gpointer data) {
  // A heap copy made by DeliverEvents, so that this callback needs nothing of the window, which
  // may be gone by now. It is deleted here on success and failure alike.
  auto* log = static_cast<base::Logger*>(data);
  GError* err = nullptr;
  JSCValue* v = Wk().webkit_web_view_evaluate_javascript_finish(AsWebView(source), result, &err);
  if (v != nullptr) g_object_unref(v);
  if (err != nullptr) {
    log->Warn("window: wire events not delivered", {{"err", ErrorText(err)}});
    g_error_free(err);
  }
  delete log;
}

}  // namespace

// ---------------------------------------------------------------- MainQueue

bool MainQueue::Post(Work work) { return Push({std::move(work), {}}); }

// An item without a function is an event; RunPending tells the two apart by that.
bool MainQueue::PostEvent(std::string name, std::string payload) {
  return Push({{}, {std::move(name), std::move(payload)}});
}

bool MainQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// False means the item will never run. True means it was queued, but a Close before the next drain
// can still drop it.
bool MainQueue::Push(Item item) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    // One idle source serves all items queued before it runs. RunPending clears the flag under the
    // same lock with which it takes the items, so none is left without a source.
    if (scheduled_) return true;
    scheduled_ = true;
  }
  GSource* s = g_idle_source_new();
  // Idle sources default to a lower priority, behind the toolkit's redraws; at this one the queue
  // does not wait for them.
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  // The source owns a share of the queue, so the queue is still there when the loop gets to it.
  // The share is deleted together with the source.
  g_source_set_callback(s, &MainQueue::Drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  g_source_attach(s, g_main_context_default());
  g_source_unref(s);
  return true;
}

int MainQueue::Drain(void* data) {
  (*static_cast<std::shared_ptr<MainQueue>*>(data))->RunPending();
  // The source is for one run; the next Push creates another.
  return G_SOURCE_REMOVE;
}

void MainQueue::RunPending() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mu_);
    // The items are taken out and run without the lock, so work may post more without a deadlock.
    // What it posts waits for the next drain.
    items.swap(items_);
    scheduled_ = false;
  }
  std::vector<Event> batch;
  // Neighbouring events go out as one script, and work between them splits the batch to keep the
  // order. Event, event, work, event gives a batch of two, then the work, then a batch of one.
  auto flush = [&] {
    if (Window::Impl* w = owner_.load(); w != nullptr && !batch.empty()) w->DeliverEvents(std::move(batch));
    batch.clear();
  };
  for (Item& item : items) {
    if (owner_ == nullptr) break;  // closed by an earlier item
    if (!item.Fn) {
      batch.push_back(std::move(item.Ev));
      continue;
    }
    flush();
    if (Window::Impl* w = owner_.load()) item.Fn(*w);
  }
  flush();
}

void MainQueue::Close() {
  // Declared outside the lock, so the dropped work is destroyed after the mutex is released.
  // Destroying it can run code, such as the guard in RunDialog that wakes a waiting worker.
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Stops a drain that is under way before its next item. A second Close finds nothing left and
  // changes nothing.
  owner_ = nullptr;
}

// ---------------------------------------------------------------- DialogWait

void DialogWait::Finish(base::Result<std::string> answer) {
  {
    std::lock_guard lock(Mu);
    // The first answer stands. When the closing window finishes a dialog that has already been
    // answered, nothing changes.
    if (Done) return;
    Done = true;
    Answer = std::move(answer);
  }
  Cv.notify_all();
}

base::Result<std::string> DialogWait::Wait() {
  std::unique_lock lock(Mu);
  // The condition also covers an answer given before the wait began. The answer is copied out, not
  // moved.
  Cv.wait(lock, [&] { return Done; });
  return Answer;
}

// ---------------------------------------------------------------- Impl

Window::Impl::Impl(Options o) : Impl(std::move(o), base::WithCancel(base::Context::Background())) {}

// The context and its cancel function come from one call as a pair, so the other constructor makes
// the pair and this one splits it into two members.
Window::Impl::Impl(Options o, std::pair<base::Context, base::CancelFunc> window)
    : opts(std::move(o)), log(opts.Log), ctx(std::move(window.first)), cancel(std::move(window.second)) {
  assets = std::make_shared<const AssetHandler>(Chain(opts.Assets, PageFiles()));
}

Window::Impl::~Impl() {
  // Destroying a thread that was not joined would end the process.
  if (starter.joinable()) starter.join();
}

void Window::Impl::Open() {
  // A repeated open brings the existing window forward. After the close the pointer is null and
  // nothing happens.
  if (opened) {
    if (window != nullptr) gtk_window_present(GTK_WINDOW(window));
    return;
  }
  opened = true;

  // Nothing of the page is kept on disk: its data manager is ephemeral.
  WebKitWebsiteDataManager* data = Wk().webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* memory = PageMemorySettings();
  // Created by property because the data manager and the memory settings can only be given while
  // the context is being constructed.
  WebKitWebContext* web = static_cast<WebKitWebContext*>(g_object_new(
      Wk().webkit_web_context_get_type(), "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  Wk().webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  // The callback gets a bare pointer to this object, which must therefore outlive the context.
  Wk().webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = Wk().webkit_web_context_get_security_manager(web);
  // Secure: the page's origin counts as a secure context (clipboard);
  // CORS-enabled: fetch works on it.
  Wk().webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  Wk().webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = Wk().webkit_user_content_manager_new();
  const std::string script = uibridge::ShimScript() + "\n" + TransportScript();
  // The pattern limits the script to addresses under the page's origin. It is injected into the
  // top frame alone, at document start, so the bridge exists before the page's own scripts run.
  const std::string allow = std::string(kOrigin) + "/*";
  const gchar* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* us = Wk().webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  Wk().webkit_user_content_manager_add_script(content, us);
  Wk().webkit_user_script_unref(us);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kHandlerName)).c_str(),
                   G_CALLBACK(OnScriptMessage), this);
  Wk().webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kHandlerName).c_str(),
                                                                         nullptr);

  WebKitSettings* settings = Wk().webkit_settings_new();
  Wk().webkit_settings_set_enable_developer_extras(settings, FALSE);
  Wk().webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  view = AsWebView(g_object_new(Wk().webkit_web_view_get_type(), "web-context", web, "user-content-manager", content,
                                      "settings", settings, nullptr));
  // The view holds its own references to these three.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);

  window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), opts.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), opts.Width, opts.Height);
  GdkGeometry hints{};
  hints.min_width = opts.MinWidth;
  hints.min_height = opts.MinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(window, opts.MinWidth, opts.MinHeight);
  // The container takes ownership of the new view, so destroying the window also releases it.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  gtk_widget_show_all(window);
  // Comes last, so that the first load already passes through the signal handlers connected above.
  Wk().webkit_web_view_load_uri(view, AddressOf(opts.StartPath).c_str());
}

void Window::Impl::OnPageLoaded() {
  // A reload finishes loading again, but the startup hook runs once.
  if (started || closing) return;
  started = true;
  if (!opts.OnStartup) return;
  // The hook has its own thread, so it may block without freezing the window. The thread gets
  // copies of the hook and the context, not this object; Run joins it.
  starter = std::thread([hook = opts.OnStartup, c = ctx] { hook(c); });
}

// Returns true on every path, which tells GTK that the delete event was handled. Its default would
// destroy the window itself, even when the hook wants to keep it.
bool Window::Impl::RequestClose() {
  if (!opened || closing) return true;
  // True from the hook keeps the window; without a hook the window closes.
  const bool keep = opts.OnBeforeClose ? opts.OnBeforeClose(ctx) : false;
  if (!keep) CloseForGood();
  return true;
}

void Window::Impl::CloseForGood() {
  if (closing) return;
  // Set before anything is torn down, so a close request that arrives during the steps below
  // returns at once.
  closing = true;
  for (auto& wait : dialogs) {
    if (wait->Dialog != nullptr) {
      if (GTK_IS_NATIVE_DIALOG(wait->Dialog)) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(wait->Dialog));
      } else if (GTK_IS_WIDGET(wait->Dialog)) {
        gtk_widget_destroy(GTK_WIDGET(wait->Dialog));
      }
    }
    // Wakes the worker blocked in RunDialog, before the shutdown hook runs.
    wait->Finish(base::Fail(base::Errorf("{}: the window closed", ErrDialogUnavailable)));
  }
  // The close plan may take seconds: the window goes away first.
  if (window != nullptr) gtk_widget_hide(window);
  // The hook still gets a live context; cancelling comes after it.
  if (opts.OnShutdown) opts.OnShutdown(ctx);
  cancel();
  // Rejects the calls still unanswered, so that none of the page's promises stays open, and
  // releases the two references that OnScriptMessage took for each.
  for (auto& [id, p] : replies) {
    Wk().webkit_script_message_reply_return_error_message(p.Reply, "uibridge: the window closed");
    Wk().webkit_script_message_reply_unref(p.Reply);
    g_object_unref(p.Js);
  }
  replies.clear();
  // From here on late answers are refused, and finished asset jobs see the closed queue and leave
  // their requests alone.
  queue->Close();
  if (window != nullptr) gtk_widget_destroy(window);
  window = nullptr;
  view = nullptr;
  // Makes the application's loop in Run return.
  if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

void Window::Impl::DeliverEvents(std::vector<MainQueue::Event> batch) {
  // Events that come before the view exists or while it closes are dropped, not kept for later.
  if (view == nullptr || closing || batch.empty()) return;
  const std::string script = DeliverScript(batch);
  Wk().webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, EventsDelivered, new base::Logger(log));
}

void Window::Impl::Answer(std::uint64_t id, const uibridge::Reply& reply) {
  auto it = replies.find(id);
  // No entry means that the call was already answered or that the window closed.
  if (it == replies.end()) return;
  // Copied and erased first; the two references now belong to this function, which releases them
  // at the end.
  PendingReply p = it->second;
  replies.erase(it);
  if (reply.Rejected) {
    Wk().webkit_script_message_reply_return_error_message(p.Reply, reply.Json.c_str());
  } else {
    // The page receives the JSON as a string and has to parse it itself.
    JSCValue* v = Wk().jsc_value_new_string(p.Js, reply.Json.c_str());
    Wk().webkit_script_message_reply_return_value(p.Reply, v);
    g_object_unref(v);
  }
  Wk().webkit_script_message_reply_unref(p.Reply);
  g_object_unref(p.Js);
}

// Shows a dialog on the main loop for a worker thread and blocks that worker until there is an
// answer. The factory gets the wait object, whose Finish delivers the result.
base::Result<std::string> Window::Impl::RunDialog(
    std::function<GObject*(GtkWindow* parent, std::shared_ptr<DialogWait>)> make) {
  // Waiting here would block the very loop that has to show the dialog, so the call fails instead
  // of hanging.
  if (g_main_context_is_owner(g_main_context_default())) {
    return base::Fail(base::Errorf("{}: asked on the window's own thread", ErrDialogUnavailable));
  }
  auto wait = std::make_shared<DialogWait>();
  // Work dropped by a closing queue never runs: its guard answers then.
  struct Guard {
    std::shared_ptr<DialogWait> Wait;
    bool Ran = false;
    ~Guard() {
      if (!Ran) Wait->Finish(base::Fail(base::Errorf("{}: the window does not run", ErrDialogUnavailable)));
    }
  };
  // Built in place: a temporary Guard would answer on its own destruction.
  auto guard = std::make_shared<Guard>();
  guard->Wait = wait;
  const bool posted = queue->Post([guard, make = std::move(make)](Window::Impl& w) {
    guard->Ran = true;
    if (w.window == nullptr || w.closing) {
      guard->Wait->Finish(base::Fail(base::Errorf("{}: the window does not run", ErrDialogUnavailable)));
      return;
    }
    // Listed so that CloseForGood can destroy the dialog and answer for it.
    w.dialogs.push_back(guard->Wait);
    guard->Wait->Dialog = make(GTK_WINDOW(w.window), guard->Wait);
  });
  // Leaves the queued work as the only holder of the guard. With this reference kept, dropped work
  // would not destroy the guard, and the wait below would never end.
  guard.reset();
  if (!posted) return base::Fail(base::Errorf("{}: the window does not run", ErrDialogUnavailable));
  auto answer = wait->Wait();
  // Forget the dialog on the main loop (the worker never touches the list).
  queue->Post([wait](Window::Impl& w) { std::erase(w.dialogs, wait); });
  return answer;
}

// Defines the one function through which calls leave the page; it returns the promise that Answer
// settles. It does nothing where the handler is missing or the function already exists, and the
// property cannot be replaced or redefined.
std::string TransportScript() {
  return R"js(// The page's calls go to the window's bridge; each answers its envelope as JSON text.
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.uibridge;
  if (!handler || window.__uibridgeCall) return;
  Object.defineProperty(window, '__uibridgeCall', {
    value: function (op, argsJson) {
      return handler.postMessage({ op: String(op), args: String(argsJson) });
    },
    writable: false,
    configurable: false
  });
})();
)js";
}

// ---------------------------------------------------------------- Window

std::shared_ptr<Window> Window::New(Options options) { return std::shared_ptr<Window>(new Window(std::move(options))); }

Window::Window(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // Made after the Impl, because the queue refers to it as its owner. That reference does not keep
  // the Impl alive.
  impl_->queue = std::make_shared<MainQueue>(*impl_);
}

Window::~Window() {
  // Cuts the queue off from the Impl, so a drain still scheduled on the main loop does not reach a
  // destroyed object.
  if (impl_->queue) impl_->queue->Close();
}

namespace {

std::vector<std::string> CommandLine(const std::vector<std::string>& args) {
  // The program name goes first because OnCommandLine skips entry 0.
  std::vector<std::string> argv{g_get_prgname() != nullptr ? g_get_prgname() : "tovu-phone"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int RunApplication(GApplication* app, std::vector<std::string> argvText) {
  std::vector<char*> argv;
  // The strings were taken by value, so their buffers are writable and stay valid for the whole
  // run. {"prog", "a"} gives a count of 2 and three pointers, the last one null.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  return g_application_run(app, static_cast<int>(argvText.size()), argv.data());
}

}  // namespace

namespace {

std::string DisplayName() {
  for (const char* var : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as not set.
    if (v != nullptr && *v != '\0') return base::Quote(v);
  }
  return "(neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

}  // namespace

// Has three outcomes: an error, a claim with an instance when this start is the first, or a claim
// without one when the arguments went to a running instance, whose exit code it then carries.
base::Result<Claim> ClaimInstance(std::string_view id, const std::vector<std::string>& args) {
  // The display is opened first: the toolkit's application opens it itself
  // as it registers, and ends the process when it cannot. Without one a
  // plain application still hands a second start over.
  const bool display = gtk_init_check(nullptr, nullptr);
  const std::string name(id);
  GApplication* app = display ? G_APPLICATION(gtk_application_new(name.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE))
                              : g_application_new(name.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    // The text is copied into the error before the GError is freed.
    base::Error e = base::Errorf("register the application: {}", ErrorText(err));
    g_clear_error(&err);
    g_object_unref(app);
    return base::Fail(std::move(e));
  }
  if (g_application_get_is_remote(app)) {
    // Nothing of the toolkit runs here: the first start does the rest. The
    // hand-over waits on a main context of its own, so that nothing a
    // library put on the default one runs in this start.
    GMainContext* own = g_main_context_new();
    g_main_context_push_thread_default(own);
    const int code = RunApplication(app, CommandLine(args));
    g_main_context_pop_thread_default(own);
    g_main_context_unref(own);
    g_object_unref(app);
    return Claim{nullptr, code};
  }
  if (!display) {
    g_object_unref(app);
    return base::Fail(base::Errorf("{} {}", ErrNoDisplay, DisplayName()));
  }
  return Claim{std::make_shared<Instance>(GTK_APPLICATION(app)), 0};
}

int Window::Run(const std::vector<std::string>& args) {
  Impl& m = *impl_;
  // A window runs once; a second call returns 1 without touching anything.
  if (m.ran) return 1;
  m.ran = true;
  std::shared_ptr<Instance> claimed = m.opts.Claimed;
  if (!claimed) {
    auto claim = ClaimInstance(m.opts.ID, args);
    if (!claim) {
      m.log.Error(base::Is(claim.error(), ErrNoDisplay) ? "window: cannot open the display"
                                                        : "window: cannot register the application",
                  {{"err", claim.error()}});
      // Closed on each early return, so that later posts are refused and a worker waiting for a
      // dialog is released.
      m.queue->Close();
      return 1;
    }
    if (!claim->instance) {
      m.queue->Close();
      return claim->handedOverCode;
    }
    claimed = claim->instance;
  }
  m.app = claimed->App();
  // Loaded after the claim, so a start that only hands over never maps the engine, and before the
  // signal is connected, because Open already calls through the table.
  if (auto st = LoadWebKit(); !st) {
    m.log.Error("window: cannot load the page's engine", {{"err", st.error()}});
    m.app = nullptr;
    m.queue->Close();
    return 1;
  }
  const gulong handler = g_signal_connect(m.app, "command-line", G_CALLBACK(OnCommandLine), &m);
  // Blocks until the application quits. This start's own command line comes back through
  // OnCommandLine, which opens the window.
  const int code = RunApplication(G_APPLICATION(m.app), CommandLine(args));
  // The loop may also end from outside (the session ends): the shutdown
  // hook runs all the same.
  if (m.opened && !m.closing) m.CloseForGood();
  // Also covers a loop that ended before the window was ever opened.
  m.queue->Close();
  // The startup hook may still be running; if the window was open, its context is cancelled by
  // now.
  if (m.starter.joinable()) m.starter.join();
  // The handler holds a bare pointer to the Impl, while a claimed instance passed in by the caller
  // may outlive this window.
  g_signal_handler_disconnect(m.app, handler);
  m.app = nullptr;
  return code;
}

void Window::Hide() {
  // Like the other window controls, this only posts and returns, so it may be called from any
  // thread. The state is checked when the work runs, since the window may have closed in between.
  impl_->queue->Post([](Impl& w) {
    if (w.window != nullptr && !w.closing) gtk_widget_hide(w.window);
  });
}

void Window::Minimise() {
  impl_->queue->Post([](Impl& w) {
    if (w.window != nullptr && !w.closing) gtk_window_iconify(GTK_WINDOW(w.window));
  });
}

void Window::RevealHidden() {
  impl_->queue->Post([](Impl& w) {
    if (w.window == nullptr || w.closing || gtk_widget_get_visible(w.window)) return;
    // Iconified before it is shown, so that it comes up minimised. A window that is already
    // visible is left as it is.
    gtk_window_iconify(GTK_WINDOW(w.window));
    gtk_widget_show(w.window);
  });
}

void Window::EmitEvent(std::string_view name, std::string_view payloadJson) {
  // The views are copied, because the event is delivered after this call has returned.
  impl_->queue->PostEvent(std::string(name), std::string(payloadJson));
}

void Window::Unminimise() {
  impl_->queue->Post([](Impl& w) {
    if (w.window != nullptr && !w.closing) gtk_window_deiconify(GTK_WINDOW(w.window));
  });
}

void Window::Show() {
  impl_->queue->Post([](Impl& w) {
    // Presenting also shows a hidden window and asks for it to be brought to the front.
    if (w.window != nullptr && !w.closing) gtk_window_present(GTK_WINDOW(w.window));
  });
}

void Window::SetKeepAbove(bool above) {
  impl_->queue->Post([above](Impl& w) {
    if (w.window != nullptr && !w.closing) gtk_window_set_keep_above(GTK_WINDOW(w.window), above);
  });
}

void Window::Quit() {
  // Takes the same path as the close button, so OnBeforeClose can still keep the window open.
  impl_->queue->Post([](Impl& w) { w.RequestClose(); });
}

}  // namespace tovu::shell
