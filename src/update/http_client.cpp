#include "update/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url.hpp>
#include <memory>
#include <mutex>

namespace tl::update {
namespace {

void globalInit() {
  // curl_global_init is not thread-safe on every build of libcurl; do it once, first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpResponse> Fetch(const HttpRequest& req) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  if (req.deadline <= now) return Fail("deadline exceeded");
  auto left = duration_cast<milliseconds>(req.deadline - now);
  long timeoutMs = static_cast<long>(std::max<int64_t>(1, std::min(left, req.limit).count()));

  globalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail("http client: out of memory");
  CURL* c = curl.get();

  curl_slist* list = nullptr;
  for (const auto& h : req.headers) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail("http client: out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(list);

  HttpResponse resp;
  Sink sink{&resp.body, req.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // timeouts must not use signals in a threaded program
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (isLoopback(req.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    return Fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.cut = sink.cut;
  return resp;
}

}  // namespace tl::update
