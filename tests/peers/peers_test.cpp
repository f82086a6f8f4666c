// The shared peers answer on loopback, so the backends' tests find working servers.
#include <curl/curl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// status keeps its 0 when curl gets no response, so a failed transfer shows up as status 0 as well
// as a failed expectation.
struct Reply {
  long status = 0;
  std::string body;
};

// libcurl write callback: it appends each chunk to the std::string passed as CURLOPT_WRITEDATA,
// and returning size * n tells curl that every byte was taken; any other count would abort the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One easy handle per call, with any method sent through CURLOPT_CUSTOMREQUEST. Only PUT carries a
// body and a content type; GET sends neither.
Reply request(const std::string& method, const std::string& url, const std::string& body = {}) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_slist* headers = nullptr;
  if (method == "PUT") {
    // A form content type would make a server read the XML body as form fields.
    headers = curl_slist_append(headers, "Content-Type: application/xml");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // curl reads the body from body's own storage while the transfer runs, and body outlives
    // curl_easy_perform. The explicit size keeps curl from measuring the body with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << method << " " << url;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  // Freed only after the handle is cleaned up, because the handle refers to the list until then.
  curl_slist_free_all(headers);
  return r;
}

// A bucket of this run's own: a repeated run on the same peer finds the earlier one taken.
std::string own_bucket(const std::string& prefix) { return prefix + std::to_string(getpid()); }

TEST(Peers, S3rverStoresAndServesAnObject) {
  const std::string base = fmtest::peer_url("s3rver") + "/" + own_bucket("peer-check-");
  // The bucket must exist before an object can be put into it.
  EXPECT_EQ(request("PUT", base).status, 200);
  EXPECT_EQ(request("PUT", base + "/hello.txt", "hello over loopback").status, 200);
  Reply got = request("GET", base + "/hello.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello over loopback");
  EXPECT_EQ(request("GET", base + "/missing.txt").status, 404);
}

TEST(Peers, MotoServerKeepsBucketVersioning) {
  if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  const std::string base = fmtest::peer_url("moto");
  EXPECT_EQ(request("PUT", base + "/peer-versions").status, 200);
  const std::string enable =
      "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Status>Enabled</Status></VersioningConfiguration>";
  // The ?versioning subresource sets the bucket's versioning, and the GET below reads the stored
  // setting back.
  EXPECT_EQ(request("PUT", base + "/peer-versions?versioning", enable).status, 200);
  Reply got = request("GET", base + "/peer-versions?versioning");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("<Status>Enabled</Status>"), std::string::npos) << got.body;
}

}  // namespace
