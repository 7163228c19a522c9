/*
 * Makes one blocking HTTPS request to a node with libcurl and returns its status, content type and
 * body. CallNode reads the pinned certificate, sets up a handle used for this call alone, and lets
 * collect fill the answer through a Sink. Nothing is shared between calls.
 */
#include "nodelink.h"

#include <curl/curl.h>

#include <memory>

#include "fsatomic/read.h"

namespace quorvex::devcp {

namespace {

struct Sink {
  std::string* body;
  std::size_t max;
  bool overflow = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer. With max 10 and 8
// bytes held, a chunk of 2 fits and one of 3 is refused whole.
size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (s->body->size() + size * n > s->max) {
    s->overflow = true;
    return 0;
  }
  s->body->append(p, size * n);
  return size * n;
}

}  // namespace

base::Result<NodeAnswer> CallNode(const NodeEndpoint& ep, const std::string& method,
                                  const std::string& path, std::size_t maxBody,
                                  std::chrono::milliseconds timeout) {
  if (ep.url.empty()) return base::Failf("the node has no endpoint in the configuration");
  auto pem = fsatomic::ReadFile(ep.certPath, fsatomic::kSmallFileLimit);
  if (!pem) return base::Failf("the node's certificate: {}", pem.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Failf("curl: no handle");
  std::string url = ep.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  std::string auth = "Authorization: Bearer " + ep.secret;
  // libcurl does not copy this list, so it has to outlive the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, auth.c_str()), curl_slist_free_all);
  curl_blob ca{pem->data(), pem->size(), CURL_BLOB_COPY};
  NodeAnswer a;
  Sink sink{&a.body, maxBody};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // Keeps libcurl from using signals for timeouts, which is unsuited to a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because an overflow also shows up there as a plain write error.
  if (sink.overflow)
    return base::Failf("{} {}: answer larger than {} bytes", method, path, maxBody);
  // Only transport failures end here; a 404 from the node is returned as an answer with status
  // 404.
  if (rc != CURLE_OK) return base::Failf("{} {}: {}", method, path, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  a.status = static_cast<int>(status);
  // The string belongs to the handle, so it is copied before the handle is freed.
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
    a.contentType = ct;
  }
  return a;
}

}  // namespace quorvex::devcp
