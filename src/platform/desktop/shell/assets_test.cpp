// The page's origin without the toolkit: addresses to requests, byte ranges
// and conditional requests, the handler chain and its last touches.
#include "platform/desktop/shell/assets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "infrastructure/presentation/page/page.hpp"

namespace tovu::shell {
namespace {

using namespace std::chrono_literals;

// Defaults to a plain GET; the serving calls below get their content as arguments, so the path
// needs no matching file. The method must be given in upper case here, since these requests skip
// RequestFor, which does the upper-casing.
AssetRequest Get(std::vector<Header> headers = {}, std::string method = "GET") {
  AssetRequest r;
  r.Method = std::move(method);
  r.Path = "/x";
  r.Headers = std::move(headers);
  return r;
}

std::string Val(const AssetResponse& r, std::string_view name) { return r.HeaderValue(name).value_or("<none>"); }

TEST(ServeBytes, ByteRanges) {
  const std::string body = "0123456789";
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The body has 10 bytes, so the last valid position is 9. A suffix counts from the end: "-2"
  // starts at 10 - 2 = 8. Too long a suffix or too high an end is cut to the body and still
  // answers 206. A start of 10, or a suffix of no bytes, leaves nothing to send: 416, with the
  // size alone in Content-Range.
  const Case cases[] = {
      {"", 200, body, "<none>"},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, body, "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"Bytes = 1-2", 206, "12", "bytes 1-2/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      // Forms a server may ignore: the whole resource.
      {"bytes=3-1", 200, body, "<none>"},
      {"bytes=0-1,4-5", 200, body, "<none>"},
      {"items=0-3", 200, body, "<none>"},
      {"bytes=abc", 200, body, "<none>"},
      {"bytes=99999999999999999999-", 200, body, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<Header> h;
    // An empty range stands for no header at all. The lower-case name also checks that the lookup
    // ignores case.
    if (!c.range.empty()) h.push_back({"range", c.range});
    const AssetResponse r = ServeBytes(Get(h), "text/plain", body);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(Val(r, "Content-Range"), c.contentRange);
    // Content-Length counts the slice, not the resource: 4 for "bytes=0-3". The 416 rows make no
    // claim about these two headers.
    if (c.status != 416) {
      EXPECT_EQ(Val(r, "Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(Val(r, "Accept-Ranges"), "bytes");
    }
  }
}

TEST(ServeBytes, ConditionsOnTheModificationTime) {
  const Time t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 9) + 8h + 49min + 37s;
  // With the 400ms left in, the file would look newer than its own Last-Modified: the first row
  // would answer 200 instead of 304, and If-Unmodified-Since with the same date 412 instead of
  // 200.
  const Time modified = t + 400ms;  // the date headers carry whole seconds
  const std::string at = "Sat, 09 Mar 2024 08:49:37 GMT";
  const std::string before = "Sat, 09 Mar 2024 08:49:36 GMT";
  struct Case {
    std::vector<Header> headers;
    int status;
    std::string body;
  };
  // A date that does not parse is ignored, hence the full 200 for "yesterday". If-Range decides
  // whether Range counts: the matching date gives the slice, while an older date or an entity tag
  // gives the whole body.
  const Case cases[] = {
      {{{"If-Modified-Since", at}}, 304, ""},
      {{{"If-Modified-Since", before}}, 200, "0123456789"},
      {{{"If-Modified-Since", "yesterday"}}, 200, "0123456789"},
      {{{"If-Unmodified-Since", before}}, 412, ""},
      {{{"If-Unmodified-Since", at}}, 200, "0123456789"},
      {{{"Range", "bytes=2-3"}, {"If-Range", at}}, 206, "23"},
      {{{"Range", "bytes=2-3"}, {"If-Range", before}}, 200, "0123456789"},
      {{{"Range", "bytes=2-3"}, {"If-Range", "\"v1\""}}, 200, "0123456789"},
  };
  for (const Case& c : cases) {
    // The last header is the one that decides the row, If-Range rather than the Range before it.
    SCOPED_TRACE(c.headers.back().Name + ": " + c.headers.back().Value);
    const AssetResponse r = ServeBytes(Get(c.headers), "text/plain", "0123456789", modified);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
    // Holds for the 304 and 412 rows too, and the fraction of a second is gone.
    EXPECT_EQ(Val(r, "Last-Modified"), at);
  }
}

TEST(ServeBytes, MethodsOtherThanGet) {
  // HEAD goes through the same range logic as GET and loses just the body, so the length has to be
  // taken before the body is dropped.
  const AssetResponse head = ServeBytes(Get({{"Range", "bytes=0-3"}}, "HEAD"), "text/plain", "0123456789");
  EXPECT_EQ(head.Status, 206);
  EXPECT_EQ(Val(head, "Content-Length"), "4");
  EXPECT_EQ(head.Body, "");

  const AssetResponse post = ServeBytes(Get({}, "POST"), "text/plain", "0123456789");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(Val(post, "Allow"), "GET, HEAD");
  EXPECT_EQ(post.Body, "");
}

TEST(ServeFile, AnswersARangeOfTheOpenFile) {
  // The process id keeps test processes running side by side off each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("shell-serve-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so all 16 bytes are written before
  // the open below.
  std::ofstream(path) << "RIFF....WAVEfmt ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto file = std::make_shared<const OpenFile>(fd);
  // The open descriptor still reads the file once its name is gone, and a failing assertion
  // further down leaves nothing behind.
  std::filesystem::remove(path);

  const AssetResponse r = ServeFile(Get({{"Range", "bytes=8-11"}}), "audio/wav", file, 16, std::nullopt);
  EXPECT_EQ(r.Status, 206);
  ASSERT_TRUE(r.File);
  // The response carries the same open file with an offset and a length, not a copy of the bytes;
  // with the name removed it could not be opened again.
  EXPECT_EQ(r.File->File, file);
  EXPECT_EQ(r.File->Offset, 8u);
  ASSERT_EQ(r.File->Length, 4u);
  std::string got(4, '\0');
  ASSERT_EQ(::pread(r.File->File->Fd(), got.data(), 4, 8), 4);
  EXPECT_EQ(got, "WAVE");

  // Position 20 lies past the 16 bytes, so there is no part of the file to hand out.
  EXPECT_FALSE(ServeFile(Get({{"Range", "bytes=20-"}}), "audio/wav", file, 16, std::nullopt).File);
}

TEST(HttpDate, TheThreeFormsAndBack) {
  const Time t = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;
  // The fraction is cut, not rounded: 37.999 seconds stays 37.
  EXPECT_EQ(HttpDate(t + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The two-digit year 94 reads as 1994, the third form pads the day with a blank and names no
  // zone, and blanks around the text are skipped.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseHttpDate(text), t);
  }
  // The right shape is not enough: the zone must be GMT, and the day must exist in its month, so
  // 31 Feb fails rather than rolling over into March.
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseHttpDate(text));
  }
}

TEST(RequestFor, AddressesOfThePagesOrigin) {
  struct Case {
    std::string uri;
    std::string path;
    std::string query;
  };
  // A missing path becomes "/", the fragment is dropped, and an escaped slash decodes to a real
  // one, so "01J%2Fx" ends up as two segments.
  const Case good[] = {
      {"app://tovu", "/", ""},
      {"app://tovu/", "/", ""},
      {"app://tovu/index.html", "/index.html", ""},
      {"app://tovu/avatar/a%20b.png?v=2#top", "/avatar/a b.png", "v=2"},
      {"app://tovu/rec/01J%2Fx", "/rec/01J/x", ""},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.uri);
    auto r = RequestFor(c.uri, "get", {{"Range", "bytes=0-1"}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Path, c.path);
    EXPECT_EQ(r->Query, c.query);
    EXPECT_EQ(r->Method, "GET");
    EXPECT_EQ(r->HeaderValue("RANGE"), "bytes=0-1");
  }
  // "tovux" shares its first letters with the origin, so the host must be compared to its end. The
  // ".." check has to follow decoding, since "%2e%2e" shows its dots only then. Cut-off and
  // non-hex escapes fail too.
  for (const char* uri : {"app://other/index.html", "app://tovux/index.html", "https://tovu/index.html",
                          "app://tovu/rec/..%2F..%2Fetc%2Fpasswd", "app://tovu/%2e%2e/x", "app://tovu/a%00b",
                          "app://tovu/a%2", "app://tovu/a%zz"}) {
    SCOPED_TRACE(uri);
    auto r = RequestFor(uri, "GET", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBadAssetAddress));
  }
}

TEST(Chain, FirstMiddlewareOutermostThenThePage) {
  std::vector<std::string> journal;
  // Each middleware notes its name before it decides, so the journal shows the order of calls even
  // for those that pass the request on. Name and prefix are copied into the lambdas because the
  // handlers outlive this call; the journal is shared by reference.
  auto named = [&](std::string name, std::string prefix) -> AssetMiddleware {
    return [&journal, name, prefix](AssetHandler next) -> AssetHandler {
      return [&journal, name, prefix, next](const AssetRequest& req) {
        journal.push_back(name);
        return req.Path.starts_with(prefix) ? TextResponse(200, name) : next(req);
      };
    };
  };
  // The null entry in the middle must be skipped, not called.
  const AssetHandler h = Chain({named("avatar", "/avatar/"), nullptr, named("rec", "/rec/")}, PageFiles());
  AssetRequest req;

  req.Path = "/rec/1";
  EXPECT_EQ(Answer(h, req).Body, "rec\n");
  EXPECT_THAT(journal, ::testing::ElementsAre("avatar", "rec"));

  journal.clear();
  // Neither prefix matches, so the request passes both and reaches the page files, where "/" gives
  // the index document.
  req.Path = "/";
  const AssetResponse page = Answer(h, req);
  EXPECT_THAT(journal, ::testing::ElementsAre("avatar", "rec"));
  const page::Asset* index = page::Find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Body.size(), index->bytes.size());
  EXPECT_EQ(Val(page, "Content-Type"), index->content_type);
  EXPECT_EQ(Val(page, "Content-Security-Policy"), kContentSecurityPolicy);

  // The policy belongs to HTML documents, so the 404 goes out without one.
  req.Path = "/nothing-here.js";
  const AssetResponse missing = Answer(h, req);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(Val(missing, "Content-Security-Policy"), "<none>");
}

TEST(Answer, LastTouches) {
  AssetRequest req;
  // The return type is spelled out because a body that only throws would be deduced as void.
  const AssetResponse thrown = Answer([](const AssetRequest&) -> AssetResponse { throw std::runtime_error("x"); }, req);
  EXPECT_EQ(thrown.Status, 500);

  // A document that brings its own policy keeps it.
  const AssetResponse own = Answer(
      [](const AssetRequest&) {
        AssetResponse r;
        // Both the type and the policy name are in unusual case. If either were matched by exact
        // case, the document would be missed or get a second policy; the count of two below rules
        // out the latter.
        r.Headers = {{"Content-Type", "TEXT/HTML"}, {"content-security-policy", "default-src 'none'"}};
        return r;
      },
      req);
  ASSERT_EQ(own.Headers.size(), 2u);
  EXPECT_EQ(Val(own, "Content-Security-Policy"), "default-src 'none'");
}

}  // namespace
}  // namespace tovu::shell
