// Addressing of S3 requests: which host a request goes to, how a drive path splits into bucket
// and key, and which signature version an endpoint takes.
//
// Requests are always path-style (the bucket is the first segment of the URL path). For
// endpoints in the AWS and Wasabi domains the host follows the bucket's region, which the
// process learns from "x-amz-bucket-region" replies and keeps for every drive.
//
// The service hosts and domain labels come from the service-address table (platform/settings:
// service.aws.*, service.wasabi.*, service.oracle.domain, service.b2.domain), so tests point
// them at loopback peers.
#pragma once

#include <optional>
#include <string>

#include "connection/utils.h"

namespace fm {

namespace s3 {

inline constexpr char kDefaultRegion[] = "us-east-1";

// Plain substring tests of the configured endpoint against the domain labels of the table.
bool in_aws_domain(const std::string& endpoint);
bool in_wasabi_domain(const std::string& endpoint);
// AWS, Oracle Cloud and Backblaze B2 endpoints sign with Signature V4; every other endpoint
// (Wasabi, IDrive e2, any S3-compatible server) with Signature V2.
bool signs_with_v4(const std::string& endpoint);

// Base URLs with a trailing "/".
std::string aws_global_endpoint();
std::string aws_regional_endpoint(const std::string& region);
std::string wasabi_global_endpoint();
std::string wasabi_regional_endpoint(const std::string& region);

}  // namespace s3

// One S3 request's address, built from the connection's endpoint, its mount point and the
// drive path of the item.
struct S3Request {
  S3Request(std::string endpoint, std::string mountpoint, std::string path);

  std::string region = s3::kDefaultRegion;  // the bucket's learned region (AWS and Wasabi only)
  std::string container;                     // the bucket
  std::string endpoint;                      // bucket URL; callers append quote_uri(key)
  std::string key;                           // rest of the path after the bucket, from its "/"
  std::string root;                          // the mount point, trimmed
  bool is_aws = false;                       // the connection's endpoint lies in the AWS domain

  // As the free function, except that a path holding no "/" is the bucket itself.
  static std::string container_from_path(const std::string& path);

  // The process-wide map of bucket regions, shared by every S3 drive (keyed by bucket name
  // alone). Reads and writes take one lock.
  static std::optional<std::string> known_region(const std::string& bucket);
  static void learn_region(const std::string& bucket, const std::string& region);
};

}  // namespace fm
