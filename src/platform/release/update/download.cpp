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

std::optional<std::string> DecodedPath(std::string_view url) {
  struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  const std::string text(url);
  if (!u || text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  char* path = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || path == nullptr) return std::nullopt;
  std::string out(path);
  curl_free(path);
  return out;
}

// The partial file being written: opened at the first piece of an answer
// that carries the file.
class PartWriter {
 public:
  PartWriter(fs::path path, std::int64_t total, const Progress& progress)
      : path_(std::move(path)), total_(total), progress_(progress) {}
  ~PartWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Open(std::int64_t offset) {
    offset_ = offset;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset <= 0 ? O_TRUNC : O_APPEND);
    fd_ = ::open(path_.c_str(), flags, 0600);
    if (fd_ < 0) return base::Fail(SysError("open", path_, errno));
    return {};
  }
  bool IsOpen() const { return fd_ >= 0; }

  base::Status Write(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(SysError("write", path_, errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      offset_ += n;
    }
    if (progress_) progress_(offset_, total_);
    return {};
  }

  base::Status Close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return base::Fail(SysError("close", path_, errno));
    return {};
  }

 private:
  fs::path path_;
  std::int64_t total_;
  const Progress& progress_;
  int fd_ = -1;
  std::int64_t offset_ = 0;
};

}  // namespace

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
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", file, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return base::Fail(base::Error("sha256: no digest context"));
  }
  constexpr std::size_t kBuf = 256 * 1024;
  auto buf = std::make_unique<unsigned char[]>(kBuf);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(SysError("read", file, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

base::Result<bool> DigestMatches(const fs::path& file, std::string_view expected) {
  auto got = Sha256File(file);
  if (!got) return base::Fail(got.error());
  return *got == base::ToLowerAscii(base::TrimSpace(expected));
}

base::Status CheckFile(const fs::path& file, const wire::Artifact& artifact) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size != artifact.SizeBytes) {
    return base::Fail(base::Errorf("{}: size", ErrStagedMismatch));
  }
  auto match = DigestMatches(file, artifact.SHA256);
  if (!match) return base::Fail(match.error());
  if (!*match) return base::Fail(base::Errorf("{}: sha256", ErrStagedMismatch));
  return {};
}

std::optional<std::int64_t> ResumeFrom(const fs::path& partial, const wire::Artifact& artifact) {
  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0) return 0;
  if (st.st_size == artifact.SizeBytes) {
    auto match = DigestMatches(partial, artifact.SHA256);
    if (match && *match) return std::nullopt;
    ::unlink(partial.c_str());
    return 0;
  }
  if (st.st_size < artifact.SizeBytes) return static_cast<std::int64_t>(st.st_size);
  ::unlink(partial.c_str());
  return 0;
}

base::Result<fs::path> Download(const base::Context& ctx, const wire::Artifact& artifact, const fs::path& dir,
                                const HttpClient* http, const Progress& progress, std::string_view fallback) {
  if (artifact.SizeBytes <= 0 || artifact.SHA256.empty() || artifact.URL.empty()) {
    return base::Fail(base::Error(ErrArtifactIncomplete));
  }
  auto name = LocalName(artifact.URL, fallback);
  if (!name) return base::Fail(name.error());
  // The folder is private: the updater keeps its installation identity there too.
  if (auto st = base::MakeDirAll(dir); !st) return base::Fail(base::Errorf("release/update: {}", st.error()));
  const fs::path final_path = dir / *name;
  fs::path partial = final_path;
  partial += ".part";

  const auto from = ResumeFrom(partial, artifact);
  const auto promote = [&]() -> base::Result<fs::path> {
    if (::rename(partial.c_str(), final_path.c_str()) != 0) {
      return base::Fail(base::Errorf("release/update: {}", SysError("rename", partial, errno)));
    }
    return final_path;
  };
  if (!from) return promote();

  HttpRequest request{"GET", artifact.URL, {}, {}};
  if (*from > 0) request.Headers.emplace_back("Range", fmt::format("bytes={}-", *from));
  PartWriter writer(partial, artifact.SizeBytes, progress);
  std::optional<base::Error> write_error;
  const auto carries_file = [](long status) { return status == 200 || status == 206; };
  const BodySink sink = [&](long status, std::string_view piece) {
    if (!carries_file(status)) return false;  // the status says enough
    if (!writer.IsOpen()) {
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
  if (!status) return base::Fail(base::Errorf("release/update: {}", status.error()));
  if (!carries_file(*status)) return base::Fail(base::Errorf("release/update: HTTP {}", *status));
  if (write_error) return base::Fail(*write_error);
  if (!writer.IsOpen()) {
    if (auto st = writer.Open(*status == 206 ? *from : 0); !st) return base::Fail(st.error());
  }
  if (auto st = writer.Close(); !st) return base::Fail(st.error());
  if (auto st = CheckFile(partial, artifact); !st) {
    ::unlink(partial.c_str());
    return base::Fail(st.error());
  }
  return promote();
}

}  // namespace tovu::release::update
