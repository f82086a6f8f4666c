// A small S3 service of our own, over HTTPS with the test CA, for the two things the real peers
// cannot show: buckets that live in another region (answers 301 or 400 naming the region in
// "x-amz-bucket-region", as the service documents for requests sent to the wrong regional
// endpoint), multipart uploads whose parts fail on purpose, and objects whose HEAD fails.
//
// The region of a request is read from its host name: "global.s3.localhost" is us-east-1,
// "<region>.s3.localhost" and "wasabi.s3.<region>.localhost" are <region> (names the test
// certificate covers). Every request is recorded.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace fmtest {

class S3Fake {
 public:
  struct Request {
    std::string method, host, path;
    std::map<std::string, std::string> query;
    std::string authorization, bucket_region_header, content_type;
    uint64_t body_size = 0;
    std::string body;  // bodies up to 64 KiB, else empty
  };
  // How a bucket answers requests that reach another region's endpoint.
  struct Bucket {
    std::string region = "us-east-1";
    int wrong_region_status = 301;
    bool names_region = true;        // the reply carries "x-amz-bucket-region"
    bool redirects_always = false;   // also at its own region's endpoint (a broken service)
  };

  S3Fake();
  S3Fake(const S3Fake&) = delete;
  S3Fake& operator=(const S3Fake&) = delete;

  int port() const { return server_.port(); }
  // The AWS service addresses lead here ("global.s3.localhost" and "<region>.s3.localhost", which
  // libcurl resolves to the loopback address) and the test CA is trusted; `extra` sets more.
  void route_aws_here(const std::map<std::string, std::string>& extra = {}) const;
  void add_bucket(const std::string& name, Bucket bucket);
  // Part `part` of every multipart upload fails `times` times (negative: always) with a 500.
  void fail_part(int part, int times);
  // The HEAD of every object answers `status` without headers (0: 404, the fake holds no objects).
  void answer_heads(int status);

  std::vector<Request> requests();
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  static std::string region_of_host(const std::string& host);

  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  std::vector<Request> requests_;
  std::map<int, int> part_failures_;
  int head_status_ = 0;
  int uploads_ = 0;
  LoopbackServer server_{"the S3 fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
