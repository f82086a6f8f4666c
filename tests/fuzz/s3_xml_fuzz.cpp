// Feeds arbitrary bytes to the readers of S3's XML replies (listing pages, bucket lists,
// versions, multipart replies, error documents) and checks what they report against the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "objectstore/S3Xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);

  fm::s3::PageOptions options;
  options.prefix = "dir/";
  fm::s3::Page page = fm::s3::parse_list_page(xml, options);
  if (!page.parsed && (!page.entries.empty() || page.truncated)) std::abort();
  if (page.keys.size() > page.entries.size()) std::abort();

  options.search = true;
  options.prefix.clear();
  fm::s3::parse_list_page(xml, options);
  options.search = false;
  options.revisions = true;
  options.revisions_path = "/bucket/dir";
  fm::s3::parse_list_page(xml, options);

  fm::s3::parse_bucket_list(xml);
  if (auto versions = fm::s3::parse_versions(xml, "dir/file")) {
    for (const auto& v : *versions) {
      if (v.name.rfind("file - ", 0) != 0) std::abort();
    }
  }
  fm::s3::parse_upload_id(xml);
  fm::s3::is_error_document(xml);
  return 0;
}
