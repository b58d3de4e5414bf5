// The HTTP client on libcurl's multi interface, so that the end of the
// caller's context wakes the transfer at once instead of at curl's next
// progress call.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/format.hpp"
#include "base/text.hpp"
#include "platform/release/update/update.hpp"

namespace tovu::release::update {
namespace {

// libcurl's global set-up must come before the first handle and is not thread-safe in every build,
// so concurrent first requests wait here for a single run.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Exchange {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  bool stopped = false;  // the sink asked to stop
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
  if (!(*x.sink)(status, std::string_view(data, len))) {
    x.stopped = true;
    // An error value rather than a short count: for an empty piece 0 would equal `len` and read as
    // success. curl then ends the transfer with CURLE_WRITE_ERROR, which Do accepts because
    // `stopped` is set.
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// The scheme of `url` in lower case, or "" when it has none we speak.
std::string SchemeOf(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme = base::ToLowerAscii(url.substr(0, colon));
  return scheme == "http" || scheme == "https" ? scheme : std::string();
}

// The explicit length 3 keeps the zero byte in the search set; a plain literal would end before
// it. A zero byte matters because header lines go to curl as C strings and would be cut there.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

base::Result<long> HttpClient::Do(const base::Context& ctx, const HttpRequest& request, const BodySink& sink) const {
  CurlGlobalInit();
  const std::string where = fmt::format("{} {}", request.Method, base::Quote(request.URL));
  for (const auto& [name, value] : request.Headers) {
    // A colon in a name would move the split between name and value: name "A:b" with value "c"
    // would go out as field "A".
    if (HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos) {
      return base::Fail(base::Errorf("{}: header {} holds a line break", where, base::Quote(name)));
    }
  }
  // Locals are destroyed in reverse order: the header list, then the multi handle, then the easy
  // handle. Once the easy handle has been added, each way out must first remove it from the multi
  // handle.
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return base::Fail(base::Errorf("{}: no transfer handle", where));

  std::unique_ptr<curl_slist, SlistFree> headers;
  const auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  for (const auto& [name, value] : request.Headers) add(name + ": " + value);
  add("Expect:");  // send a body at once; the release service never asks to wait

  Exchange x{easy.get(), &sink};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const std::string scheme = SchemeOf(request.URL);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, scheme.empty() ? 0L : 1L);
  if (!scheme.empty()) curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  if (request.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps only this pointer, so `request.Body` must stay unchanged until the transfer ends.
    // The explicit size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  } else if (request.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (options_.Timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  if (options_.ConnectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
  }
  if (options_.LowSpeedBytes > 0 && options_.LowSpeedTime.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options_.LowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.LowSpeedTime.count()));
  }

  curl_multi_add_handle(multi.get(), c);
  // The context's end wakes the poll below (curl_multi_wakeup may be called
  // from any thread). The hook may still be running on the cancelling thread
  // after it is released, so it reaches the handle only through the waker,
  // which is emptied before the handle goes.
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  const auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  auto hook = ctx.OnDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  // Must run on each way out, before the multi handle is destroyed. Taking the lock waits for a
  // wakeup in progress; a hook that comes later finds null and does nothing. The hook shares
  // ownership of the waker, so the mutex still exists for it even after Do has returned.
  const auto unhook = [&] {
    hook.Release();
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  };
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      unhook();
      curl_multi_remove_handle(multi.get(), c);
      return base::Fail(base::Errorf("{}: {}", where, curl_multi_strerror(mc)));
    }
    // Looked at before the context, so a transfer that finished in this round counts as done even
    // if the context has just ended.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      unhook();
      curl_multi_remove_handle(multi.get(), c);
      return base::Fail(base::Errorf("{}: {}", where, ctx.Err().value_or(base::Error(base::ErrCanceled))));
    }
    // A wakeup sent between the check above and this call is not lost: it makes the next poll
    // return at once. The 1000 ms only bound the wait.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  unhook();
  curl_multi_remove_handle(multi.get(), c);

  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && x.stopped)) {
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    // curl reports the total, the connect and the low-speed limit with this one code, so all three
    // wrap ErrDeadlineExceeded.
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return base::Fail(base::Error::Wrapping(fmt::format("{}: {}: {}", where, base::ErrDeadlineExceeded.Text(), detail),
                                              {base::Error(base::ErrDeadlineExceeded)}));
    }
    return base::Fail(base::Errorf("{}: {}", where, detail));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace tovu::release::update
