/*
 * Builds the address of one S3 request from the connection's endpoint, the mount point and an
 * item's path. The constructor joins the trimmed mount point and the path, splits the result into
 * bucket and key, and picks the host. For endpoints in the AWS or Wasabi domains it reads the
 * bucket's region from a process-wide map guarded by one mutex, which learn_region fills and every
 * later request for that bucket reads. Domain labels and hosts come from the settings service
 * table.
 */
#include "objectstore/S3Request.h"

#include <map>
#include <mutex>

#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

// An empty label matches nothing, so an endpoint is never put in a domain whose label is unset.
bool contains(const std::string& text, const std::string& label) {
  return !label.empty() && text.find(label) != std::string::npos;
}

// Appending the bucket after the "/" gives a path-style URL.
std::string with_slash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

struct RegionMap {
  std::mutex mutex;
  std::map<std::string, std::string> regions;
};

// The map is created on first use and lives for the whole process.
RegionMap& container_regions() {
  static RegionMap map;
  return map;
}

}  // namespace

namespace s3 {

bool in_aws_domain(const std::string& endpoint) {
  return contains(endpoint, settings::service("aws.domain"));
}

bool in_wasabi_domain(const std::string& endpoint) {
  return contains(endpoint, settings::service("wasabi.domain"));
}

bool signs_with_v4(const std::string& endpoint) {
  return in_aws_domain(endpoint) || contains(endpoint, settings::service("oracle.domain")) ||
         contains(endpoint, settings::service("b2.domain"));
}

std::string aws_global_endpoint() { return with_slash(settings::service("aws.s3")); }

std::string aws_regional_endpoint(const std::string& region) {
  return with_slash(settings::service("aws.s3_regional", {{"region", region}}));
}

std::string wasabi_global_endpoint() { return with_slash(settings::service("wasabi.s3")); }

std::string wasabi_regional_endpoint(const std::string& region) {
  return with_slash(settings::service("wasabi.s3_regional", {{"region", region}}));
}

}  // namespace s3

std::string S3Request::container_from_path(const std::string& path) {
  if (path.find('/') == std::string::npos) return path;
  return fm::container_from_path(path);
}

std::optional<std::string> S3Request::known_region(const std::string& bucket) {
  RegionMap& map = container_regions();
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.regions.find(bucket);
  if (it == map.regions.end()) return std::nullopt;
  return it->second;
}

void S3Request::learn_region(const std::string& bucket, const std::string& region) {
  RegionMap& map = container_regions();
  std::lock_guard<std::mutex> lock(map.mutex);
  map.regions[bucket] = region;
}

S3Request::S3Request(std::string endpoint_url, std::string mountpoint, std::string path) {
  // The path is a key: white space at either end is part of the name a program gave.
  if (path == mountpoint || path + "/" == mountpoint) path.assign(1, '/');
  trim(mountpoint);
  root = mountpoint;
  trim(endpoint_url);

  std::string full;
  if (root.empty()) {
    full = path;
  } else {
    // Root "/b" with path "/x" gives "/b/x", while path "/" gives "/b".
    full = path == "/" ? root : root + path;
  }

  container = container_from_path(full);
  // With nothing after the bucket, key stays empty.
  if (full.size() > container.size() + 1) key = full.substr(container.size() + 1);

  is_aws = s3::in_aws_domain(endpoint_url);
  const bool is_wasabi = !is_aws && s3::in_wasabi_domain(endpoint_url);
  if (is_aws || is_wasabi) {
    std::optional<std::string> learned = known_region(container);
    // An empty learned region is ignored, so the default region stays.
    if (learned && !learned->empty()) region = *learned;
  }

  if (is_aws) {
    // The default region takes the global host and any other region takes its regional host.
    endpoint = (region == s3::kDefaultRegion ? s3::aws_global_endpoint()
                                              : s3::aws_regional_endpoint(region)) +
               container;
  } else if (is_wasabi) {
    endpoint = (region == s3::kDefaultRegion ? s3::wasabi_global_endpoint()
                                              : s3::wasabi_regional_endpoint(region)) +
               container;
  } else {
    endpoint = endpoint_url + container;
  }
  trim(endpoint);
}

}  // namespace fm
