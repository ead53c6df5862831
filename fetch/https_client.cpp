#include "fetch/https_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fdio.h"
#include "common/version.h"
#include "fetch/file_text.h"

namespace norv::fetch {
namespace {

constexpr size_t kMaxPemSize = 1 << 20;
constexpr size_t kMaxChildError = 4096;

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  CURL* handle = nullptr;
  int fd = -1;
  uint64_t offset = 0;
  uint64_t limit = 0;
  uint64_t written = 0;
  bool started = false;
  bool tooLarge = false;
  bool writeFailed = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  if (!sink.started) {
    sink.started = true;
    curl_off_t announced = -1;
    curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0 && sink.offset + static_cast<uint64_t>(announced) > sink.limit) {
      sink.tooLarge = true;
      return 0;
    }
  }
  if (sink.offset + sink.written + bytes > sink.limit) {
    sink.tooLarge = true;
    return 0;
  }
  if (!io::WriteFull(sink.fd, data, bytes)) {
    sink.writeFailed = true;
    return 0;
  }
  sink.written += bytes;
  return bytes;
}

size_t DropBody(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

// libcurl copies the bytes (CURL_BLOB_COPY) before setopt returns.
curl_blob Blob(std::string& text) { return curl_blob{text.data(), text.size(), CURL_BLOB_COPY}; }

bool Configure(CURL* handle, const FetchConfig& config, TlsMaterial tls, const std::string& url) {
  curl_blob ca = Blob(tls.ca);
  const std::string agent = std::string("fwfetch/") + kProductVersion;
  bool ok = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &ca) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.connectTimeout)) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.lowSpeedTime)) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(config.lowSpeedLimit)) == CURLE_OK;
  if (ok && !tls.clientCert.empty()) {
    curl_blob cert = Blob(tls.clientCert);
    curl_blob key = Blob(tls.clientKey);
    ok = curl_easy_setopt(handle, CURLOPT_SSLCERT_BLOB, &cert) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM") == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_SSLKEY_BLOB, &key) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM") == CURLE_OK;
  }
  return ok;
}

bool Resumable(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_OPERATION_TIMEDOUT ||
         code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR;
}

bool DropRights(const std::string& user, std::string& error) {
  if (::geteuid() != 0) {
    return true;
  }
  passwd record{};
  passwd* entry = nullptr;
  std::vector<char> strings(16384);
  if (::getpwnam_r(user.c_str(), &record, strings.data(), strings.size(), &entry) != 0 || entry == nullptr ||
      entry->pw_uid == 0) {
    error = "the transfer user '" + user + "' does not exist or is root";
    return false;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(entry->pw_gid) != 0 || ::setuid(entry->pw_uid) != 0 ||
      ::setuid(0) == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    error = "cannot become the transfer user '" + user + "'";
    return false;
  }
  return true;
}

}  // namespace

bool LoadTlsMaterial(const FetchConfig& config, TlsMaterial& tls, std::string& error) {
  TlsMaterial read;
  if (!ReadSmallFile(config.caFile, kMaxPemSize, read.ca, error) ||
      (!config.clientCert.empty() && (!ReadSmallFile(config.clientCert, kMaxPemSize, read.clientCert, error) ||
                                      !ReadSmallFile(config.clientKey, kMaxPemSize, read.clientKey, error)))) {
    return false;
  }
  tls = std::move(read);
  return true;
}

TransferResult RunTransfer(const FetchConfig& config, const TlsMaterial& tls, const Transfer& transfer,
                           std::string& error) {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle || !IsHttpsUrl(transfer.url) || !Configure(handle.get(), config, tls, transfer.url)) {
    error = transfer.url + ": cannot be requested (only https URLs are)";
    return TransferResult::kFailed;
  }
  Sink sink{handle.get(), transfer.fd, transfer.offset, transfer.limit};
  std::unique_ptr<curl_slist, SlistFree> headers;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, errorText);
  if (!transfer.postBody.empty()) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, transfer.postBody.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.postBody.size()));
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, DropBody);
  } else {
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
    if (transfer.offset > 0) {
      curl_easy_setopt(handle.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(transfer.offset));
    }
  }
  const CURLcode code = curl_easy_perform(handle.get());
  if (code == CURLE_OK) {
    return TransferResult::kDone;
  }
  if (sink.tooLarge) {
    error = transfer.url + ": the server sends more than the index's " + std::to_string(transfer.limit) + " bytes";
    return TransferResult::kTooLarge;
  }
  error = transfer.url + ": " + (errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
  // A server that ignores ranges answers a resumption with the whole body,
  // which libcurl refuses before a byte of it: the next try starts afresh,
  // or the partial file would be resumed in vain on every poll.
  if (code == CURLE_RANGE_ERROR && transfer.offset > 0) {
    return ::ftruncate(transfer.fd, 0) == 0 ? TransferResult::kCut : TransferResult::kFailed;
  }
  return Resumable(code) && !sink.writeFailed ? TransferResult::kCut : TransferResult::kFailed;
}

bool RunUnprivileged(const std::string& user, const std::function<bool(std::string& error)>& work, std::string& error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  io::UniqueFd readEnd(ends[0]);
  io::UniqueFd writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    readEnd.Reset();
    std::string childError;
    const bool ok = DropRights(user, childError) && work(childError);
    if (!ok) {
      (void)io::WriteFull(writeEnd.Get(), childError.data(), std::min(childError.size(), kMaxChildError));
    }
    ::_exit(ok ? 0 : 1);
  }
  writeEnd.Reset();
  std::string message(kMaxChildError, '\0');
  const ssize_t got = io::ReadFull(readEnd.Get(), message.data(), message.size());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  error = got > 0 ? message.substr(0, static_cast<size_t>(got)) : "the transfer process failed";
  return false;
}

bool IsHttpsUrl(const std::string& url) { return url.compare(0, 8, "https://") == 0 && url.size() > 8; }

bool ResolvePackageUrl(const std::string& indexUrl, const std::string& url, std::string& resolved) {
  if (IsHttpsUrl(url)) {
    resolved = url;
    return true;
  }
  const bool plainName =
      !url.empty() && url != "." && url != ".." &&
      url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos;
  const size_t slash = indexUrl.rfind('/');
  if (!plainName || !IsHttpsUrl(indexUrl) || slash < 8) {
    return false;
  }
  resolved = indexUrl.substr(0, slash + 1) + url;
  return true;
}

}  // namespace norv::fetch
