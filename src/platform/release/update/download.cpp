/*
 * Downloads an artifact into a folder as "<name>.part" and gives it the final name only once size
 * and SHA-256 agree with what the artifact states. Download sets the order: a local name from the
 * URL, the folder held open as a descriptor, ResumeFrom to choose between a fresh start, a range
 * request and no request, then the HTTP sink feeding PartWriter, then CheckAt and a rename. Inside
 * Download those file steps go through the one folder descriptor, so exchanging the folder's path
 * midway does not redirect them. A transfer that breaks off leaves the partial file for the next
 * call to continue.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "platform/release/update/update.hpp"

namespace tovu::release::update {
namespace {

namespace fs = std::filesystem;

// The error number comes in as an argument, so it is taken before the formatting here can change
// errno.
base::Error SysError(std::string_view op, const fs::path& p, int err) {
  return base::Errorf("{} {}: {}", op, base::Quote(p.string()), std::strerror(err));
}

// The last element of a slash-separated path: trailing slashes removed,
// then what follows the last slash; "." for an empty path, "/" for slashes
// only.
std::string_view BaseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Unescapes the path before BaseOf splits it, so "/dl/a%2Fb" is seen as "/dl/a/b" and gives "b".
// The result is nullopt when libcurl can't parse or decode the URL.
std::optional<std::string> DecodedPath(std::string_view url) {
  struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  const std::string text(url);
  // c_str() would silently end at an embedded NUL, so such text is refused first. The non-support
  // flag lets any scheme parse, leaving its refusal to the request; the as-is flag keeps dot
  // segments, so "/dl/.." reaches PlainName as ".." instead of being folded away.
  if (!u || text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  char* path = nullptr;
  // libcurl allocates this string, so it is copied and handed back with curl_free. Decoding fails
  // on control bytes, which covers an escaped NUL as in "a%00b".
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || path == nullptr) return std::nullopt;
  std::string out(path);
  curl_free(path);
  return out;
}

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one owner closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    // The member becomes -1 before close runs, which makes a second Reset, or the destructor after
    // it, do nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

base::Error NotRegular(const fs::path& p) {
  return base::Errorf("{}: not a regular file", base::Quote(p.string()));
}

// Opens a file to read without following a link at its last element, and
// only when it is a regular file; its status goes to *st.
base::Result<Fd> OpenRegular(int dir, const fs::path& name, const fs::path& shown, struct stat* st) {
  // O_NONBLOCK: a FIFO put there must not hold the open up.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // ELOOP is how O_NOFOLLOW reports a link at the last element; it gets the same message as a
    // folder or FIFO found below.
    if (errno == ELOOP) return base::Fail(NotRegular(shown));
    return base::Fail(SysError("open", shown, errno));
  }
  // The status is taken from the open descriptor and not from the name, so type and size belong to
  // the very file that is read later.
  if (::fstat(fd.Get(), st) != 0) return base::Fail(SysError("stat", shown, errno));
  if (!S_ISREG(st->st_mode)) return base::Fail(NotRegular(shown));
  return fd;
}

// Hashes from the descriptor's current position to the end, so the caller must pass one that has
// not been read from. The result is 64 lower-case hex digits.
base::Result<std::string> Sha256Of(int fd, const fs::path& shown) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::Error("sha256: no digest context"));
  }
  constexpr std::size_t kBuf = 256 * 1024;
  auto buf = std::make_unique<unsigned char[]>(kBuf);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("read", shown, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 becomes "a" and then "7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Only the expected digest is normalized, because Sha256Of already yields bare lower-case hex: "
// AB12\r\n" is compared as "ab12".
bool SameDigest(std::string_view got, std::string_view expected) {
  return got == base::ToLowerAscii(base::TrimSpace(expected));
}

// The size and digest of the regular file `name` in `dir` against the
// artifact's.
base::Status CheckAt(int dir, const fs::path& name, const fs::path& shown, const wire::Artifact& artifact) {
  struct stat st {};
  auto fd = OpenRegular(dir, name, shown, &st);
  // The size is compared first because it costs no reading; a file that can't be opened as a
  // regular one is reported the same way.
  if (!fd || st.st_size != artifact.SizeBytes) return base::Fail(base::Errorf("{}: size", ErrStagedMismatch));
  auto got = Sha256Of(fd->Get(), shown);
  if (!got) return base::Fail(got.error());
  if (!SameDigest(*got, artifact.SHA256)) return base::Fail(base::Errorf("{}: sha256", ErrStagedMismatch));
  return {};
}

// The download folder, made when missing, opened as itself (never through
// a link) and kept private: it was made 0700, so looser modes are put
// right.
base::Result<Fd> OpenFolder(const fs::path& dir) {
  if (auto st = base::MakeDirAll(dir); !st) return base::Fail(st.error());
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A link may come back under either code when O_DIRECTORY and O_NOFOLLOW are combined; a plain
    // file gives ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return base::Fail(base::Errorf("{}: not a folder", base::Quote(dir.string())));
    return base::Fail(SysError("open", dir, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(SysError("stat", dir, errno));
  // Another owner could loosen the mode again at will, so setting it to 0700 would not keep the
  // folder private.
  if (st.st_uid != ::geteuid()) return base::Fail(base::Errorf("{}: owned by another user", base::Quote(dir.string())));
  // Only group and other bits count: 0755 & 077 is 055 and triggers the change, while 0700 & 077
  // is 0 and costs no call.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0700) != 0) return base::Fail(SysError("chmod", dir, errno));
  return fd;
}

// Removes whatever is at `name` unless it is a folder (a link goes, not
// what it names).
base::Status RemoveEntry(int dir, const fs::path& name, const fs::path& shown) {
  // A missing entry counts as removed, so callers need not look first.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) return base::Fail(NotRegular(shown));
  return base::Fail(SysError("remove", shown, errno));
}

// Where a download into the partial file starts: 0 when there is none (or
// it is longer than the artifact, of full size with the wrong digest, or
// not a regular file: each is removed), its size when it is shorter,
// nullopt when it is complete and verified.
base::Result<std::optional<std::int64_t>> ResumeFrom(int dir, const fs::path& name, const fs::path& shown,
                                                     const wire::Artifact& artifact) {
  struct stat st {};
  // Looks at the link itself, so a link fails the regular-file test below and is removed without
  // its target being touched.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::int64_t>(0);
    return base::Fail(SysError("stat", shown, errno));
  }
  const auto restart = [&]() -> base::Result<std::optional<std::int64_t>> {
    if (auto rm = RemoveEntry(dir, name, shown); !rm) return base::Fail(rm.error());
    return std::optional<std::int64_t>(0);
  };
  if (!S_ISREG(st.st_mode)) return restart();
  if (st.st_size == artifact.SizeBytes) {
    // An empty optional means nothing is left to fetch, which is different from an optional
    // holding 0. A failed check of any kind leads to a restart.
    if (CheckAt(dir, name, shown, artifact)) return std::optional<std::int64_t>();
    return restart();
  }
  // With an artifact of 5000 bytes, a file of 1000 resumes at 1000; an empty file gives 0 and so
  // counts as a fresh start.
  if (st.st_size < artifact.SizeBytes) return std::optional<std::int64_t>(st.st_size);
  return restart();
}

// The partial file being written: opened at the first piece of an answer
// that carries the file. A fresh start makes a new file (0600, failing on
// anything put in its place meanwhile); a resumed one must still be the
// regular file of the size the resume was asked for.
class PartWriter {
 public:
  // The folder descriptor and the progress callback are borrowed, so both must outlive the writer.
  PartWriter(int dir, fs::path name, fs::path shown, std::int64_t total, const Progress& progress)
      : dir_(dir), name_(std::move(name)), shown_(std::move(shown)), total_(total), progress_(progress) {}

  base::Status Open(std::int64_t offset) {
    offset_ = offset;
    if (offset <= 0) {
      offset_ = 0;
      // O_EXCL fails on an existing name, so the old entry has to go first. Anything created
      // between the two calls makes the open fail instead of receiving the data.
      if (auto rm = RemoveEntry(dir_, name_, shown_); !rm) return rm;
      fd_ = Fd(::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd_) return base::Fail(SysError("create", shown_, errno));
      return {};
    }
    // O_APPEND puts each write at the end, which is the resume offset once the size check below
    // has passed. O_NONBLOCK makes a FIFO without a reader fail at once.
    fd_ = Fd(::openat(dir_, name_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) return base::Fail(errno == ELOOP ? NotRegular(shown_) : SysError("open", shown_, errno));
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return base::Fail(SysError("stat", shown_, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(shown_));
    // The range was requested from this offset, so any other size would leave a gap or an overlap
    // in the file.
    if (st.st_size != offset) return base::Fail(base::Errorf("{}: changed while resuming", base::Quote(shown_.string())));
    if ((st.st_mode & 077) != 0 && ::fchmod(fd_.Get(), 0600) != 0) return base::Fail(SysError("chmod", shown_, errno));
    return {};
  }
  bool IsOpen() const { return static_cast<bool>(fd_); }

  base::Status Write(std::string_view piece) {
    // write may take less than it was given, so the loop goes on with the rest.
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_.Get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(SysError("write", shown_, errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      offset_ += n;
    }
    // Counts from the start of the file, not of this transfer: resuming at 1000 with a piece of
    // 500 reports 1500.
    if (progress_) progress_(offset_, total_);
    return {};
  }

  base::Status Close() {
    // Released before closing so that the destructor does not close the same number again. The
    // result matters because a delayed write error can surface at close.
    const int fd = fd_.Release();
    if (fd >= 0 && ::close(fd) != 0) return base::Fail(SysError("close", shown_, errno));
    return {};
  }

 private:
  int dir_;
  fs::path name_, shown_;
  std::int64_t total_;
  const Progress& progress_;
  Fd fd_;
  std::int64_t offset_ = 0;
};

}  // namespace

// Keeps a joined path directly inside its folder: no separators of either kind, and no "." or
// "..".
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

base::Result<std::string> LocalName(std::string_view url, std::string_view fallback) {
  auto path = DecodedPath(url);
  if (!path) return base::Fail(base::Errorf("{}: unparseable url", ErrNoFilename));
  const std::string_view name = BaseOf(*path);
  if (PlainName(name)) return std::string(name);
  if (fallback.empty()) return base::Fail(base::Error(ErrNoFilename));
  if (!PlainName(fallback)) return base::Fail(base::Errorf("{}: the fallback is not a plain filename", ErrNoFilename));
  return std::string(fallback);
}

base::Result<std::string> Sha256File(const fs::path& file) {
  struct stat st {};
  auto fd = OpenRegular(AT_FDCWD, file, file, &st);
  if (!fd) return base::Fail(fd.error());
  return Sha256Of(fd->Get(), file);
}

// False means the file was read and differs; a file that can't be read is an error instead.
base::Result<bool> DigestMatches(const fs::path& file, std::string_view expected) {
  auto got = Sha256File(file);
  if (!got) return base::Fail(got.error());
  return SameDigest(*got, expected);
}

base::Status CheckFile(const fs::path& file, const wire::Artifact& artifact) {
  return CheckAt(AT_FDCWD, file, file, artifact);
}

base::Result<fs::path> Download(const base::Context& ctx, const wire::Artifact& artifact, const fs::path& dir,
                                const HttpClient* http, const Progress& progress, std::string_view fallback) {
  if (artifact.SizeBytes <= 0 || artifact.SHA256.empty() || artifact.URL.empty()) {
    return base::Fail(base::Error(ErrArtifactIncomplete));
  }
  auto name = LocalName(artifact.URL, fallback);
  if (!name) return base::Fail(name.error());
  auto folder = OpenFolder(dir);
  if (!folder) return base::Fail(base::Errorf("release/update: {}", folder.error()));
  const int at = folder->Get();
  const fs::path final_name = *name;
  const fs::path part_name = *name + ".part";
  const fs::path final_path = dir / final_name;
  const fs::path partial = dir / part_name;

  const auto resume = ResumeFrom(at, part_name, partial, artifact);
  if (!resume) return base::Fail(base::Errorf("release/update: {}", resume.error()));
  const std::optional<std::int64_t> from = *resume;
  // Both calls come after a successful CheckAt. The rename stays within one folder, so it replaces
  // an existing final file in a single step.
  const auto promote = [&]() -> base::Result<fs::path> {
    if (::renameat(at, part_name.c_str(), at, final_name.c_str()) != 0) {
      return base::Fail(base::Errorf("release/update: {}", SysError("rename", partial, errno)));
    }
    return final_path;
  };
  if (!from) return promote();

  HttpRequest request{"GET", artifact.URL, {}, {}};
  if (*from > 0) request.Headers.emplace_back("Range", fmt::format("bytes={}-", *from));
  PartWriter writer(at, part_name, partial, artifact.SizeBytes, progress);
  std::optional<base::Error> write_error;
  const auto carries_file = [](long status) { return status == 200 || status == 206; };
  // Returning false carries no reason, so a file error is kept in write_error and looked at after
  // Do returns.
  const BodySink sink = [&](long status, std::string_view piece) {
    if (!carries_file(status)) return false;  // the status says enough
    if (!writer.IsOpen()) {
      // 206 means the server honoured the range, so the pieces continue at *from. 200 carries the
      // whole file, and appending it to the old bytes would spoil both.
      if (auto st = writer.Open(status == 206 ? *from : 0); !st) {
        write_error = st.error();
        return false;
      }
    }
    if (auto st = writer.Write(piece); !st) {
      write_error = st.error();
      return false;
    }
    return true;
  };
  const HttpClient fallback_client;
  auto status = (http != nullptr ? *http : fallback_client).Do(ctx, request, sink);
  // Returning here, or on another status below, skips the check and its removal, so the partial
  // file stays resumable.
  if (!status) return base::Fail(base::Errorf("release/update: {}", status.error()));
  if (!carries_file(*status)) return base::Fail(base::Errorf("release/update: HTTP {}", *status));
  if (write_error) return base::Fail(*write_error);
  // No piece arrived. After a 200 this replaces an older partial file with an empty one, which
  // then fails the size check.
  if (!writer.IsOpen()) {
    if (auto st = writer.Open(*status == 206 ? *from : 0); !st) return base::Fail(st.error());
  }
  if (auto st = writer.Close(); !st) return base::Fail(st.error());
  // Removed on a mismatch, since a later call would otherwise build on bytes already known to be
  // wrong.
  if (auto st = CheckAt(at, part_name, partial, artifact); !st) {
    ::unlinkat(at, part_name.c_str(), 0);
    return base::Fail(st.error());
  }
  return promote();
}

}  // namespace tovu::release::update
