#include "update/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <boost/url.hpp>
#include <memory>

#include "base/mutex.h"

namespace tl::update {
namespace {

// libcurl, with the TLS, Kerberos and LDAP libraries it pulls in, is loaded only while a
// request runs: the program sits idle nearly all day and would otherwise keep about 3 MiB
// of their pages resident for two requests a day.
class Curl {
 public:
  // The loaded library for one request, unloaded when the last request lets go of it.
  [[nodiscard]] static Result<std::shared_ptr<Curl>> Acquire() {
    Curl& lib = instance();
    MutexLock lk(lib.mu_);
    if (lib.users_ == 0) TL_TRY(lib.load());
    ++lib.users_;
    return std::shared_ptr<Curl>(&lib, [](Curl* l) { l->release(); });
  }

  // Set by load under mu_ while no request holds the library, read by the requests holding
  // it: taking mu_ in Acquire orders the two.
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_version_info) version_info = nullptr;

 private:
  static Curl& instance() {
    static Curl lib;
    return lib;
  }

  template <class F>
  bool sym(F& f, const char* name) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    f = reinterpret_cast<F>(dlsym(handle_, name));
    return f != nullptr;
  }

  [[nodiscard]] Result<void> load() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    handle_ = dlopen(TALLOWIN_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      return Fail(std::string("http client: ") + (why ? why : "cannot load libcurl"));
    }
    decltype(&curl_global_init) global_init = nullptr;
    bool ok = sym(global_init, "curl_global_init") && sym(cleanup_, "curl_global_cleanup") &&
              sym(easy_init, "curl_easy_init") && sym(easy_setopt, "curl_easy_setopt") &&
              sym(easy_perform, "curl_easy_perform") && sym(easy_getinfo, "curl_easy_getinfo") &&
              sym(easy_cleanup, "curl_easy_cleanup") && sym(easy_strerror, "curl_easy_strerror") &&
              sym(slist_append, "curl_slist_append") &&
              sym(slist_free_all, "curl_slist_free_all") && sym(version_info, "curl_version_info");
    // curl_global_init is not thread-safe on every build of libcurl; it runs under our lock.
    if (!ok || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      dlclose(handle_);
      handle_ = nullptr;
      return Fail("http client: cannot load libcurl");
    }
    return {};
  }

  void release() {
    MutexLock lk(mu_);
    if (--users_ > 0) return;
    cleanup_();
    dlclose(handle_);
    handle_ = nullptr;
  }

  Mutex mu_;  // a leaf: loading and unloading the library, nothing else
  void* handle_ GUARDED_BY(mu_) = nullptr;
  decltype(&curl_global_cleanup) cleanup_ GUARDED_BY(mu_) = nullptr;
  int users_ GUARDED_BY(mu_) = 0;
};

struct Sink {
  std::string* body;
  size_t max;
  bool cut = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->max - sink->body->size();
  if (len > room) {
    sink->body->append(data, room);
    sink->cut = true;
    return 0;  // a short count makes libcurl stop the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, len);
  return len;
}

// A proxy from the environment must not carry requests meant for this machine elsewhere.
bool isLoopback(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  auto host = u->host_address();
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The version of the libcurl loaded, 0 when it does not say.
unsigned loadedVersion(const Curl& lib) {
  const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
  return info != nullptr ? info->version_num : 0;
}

}  // namespace

int LimitProtocols(unsigned versionNum, const std::function<int(ProtocolOption)>& set) {
  constexpr unsigned kByNameSince = 0x075500;  // 7.85.0
  if (versionNum >= kByNameSince) {
    int rc = set(ProtocolOption::kByName);
    if (rc == CURLE_OK) rc = set(ProtocolOption::kRedirectByName);
    if (rc != CURLE_UNKNOWN_OPTION) return rc;
  }
  int rc = set(ProtocolOption::kByMask);
  return rc == CURLE_OK ? set(ProtocolOption::kRedirectByMask) : rc;
}

Result<HttpResponse> Fetch(const HttpRequest& req) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  if (req.deadline <= now) return Fail("deadline exceeded");
  auto left = duration_cast<milliseconds>(req.deadline - now);
  long timeoutMs = static_cast<long>(std::max<int64_t>(1, std::min(left, req.limit).count()));

  std::shared_ptr<Curl> lib = TL_TRY(Curl::Acquire());
  auto easyCleanup = [lib](CURL* c) { lib->easy_cleanup(c); };
  std::unique_ptr<CURL, decltype(easyCleanup)> curl(lib->easy_init(), easyCleanup);
  if (!curl) return Fail("http client: out of memory");
  CURL* c = curl.get();

  curl_slist* list = nullptr;
  for (const auto& h : req.headers) {
    curl_slist* next = lib->slist_append(list, h.c_str());
    if (next == nullptr) {
      lib->slist_free_all(list);
      return Fail("http client: out of memory");
    }
    list = next;
  }
  auto listFree = [lib](curl_slist* l) { lib->slist_free_all(l); };
  std::unique_ptr<curl_slist, decltype(listFree)> headers(list, listFree);

  HttpResponse resp;
  Sink sink{&resp.body, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {};

  // The first option this libcurl refuses: the request must not run without the protocol
  // limits or the certificate checks it was asked for.
  CURLcode refused = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    CURLcode rc = lib->easy_setopt(c, option, value);
    if (refused == CURLE_OK) refused = rc;
  };
  set(CURLOPT_URL, req.url.c_str());
  int limited = LimitProtocols(loadedVersion(*lib), [&](ProtocolOption o) {
    constexpr long kHttp = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    // The bitmask options are deprecated from 7.85 on, where they are not used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    switch (o) {
      case ProtocolOption::kByName: return lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
      case ProtocolOption::kRedirectByName:
        return lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      case ProtocolOption::kByMask: return lib->easy_setopt(c, CURLOPT_PROTOCOLS, kHttp);
      case ProtocolOption::kRedirectByMask:
        return lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, kHttp);
    }
#pragma GCC diagnostic pop
    return CURLE_UNKNOWN_OPTION;
  });
  if (refused == CURLE_OK) refused = static_cast<CURLcode>(limited);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);  // timeouts must not use signals in a threaded program
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, writeBody);
  set(CURLOPT_WRITEDATA, &sink);
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (req.followRedirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
  }
  if (req.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  } else if (req.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (isLoopback(req.url)) set(CURLOPT_PROXY, "");

  if (refused != CURLE_OK) {
    return Fail("http client: " + std::string(lib->easy_strerror(refused)));
  }

  CURLcode rc = lib->easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    return Fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(lib->easy_strerror(rc)));
  }
  if (CURLcode got = lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status); got != CURLE_OK) {
    return Fail("http client: " + std::string(lib->easy_strerror(got)));
  }
  resp.cut = sink.cut;
  return resp;
}

}  // namespace tl::update
