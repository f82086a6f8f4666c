// Upload content types by extension.
#include <gtest/gtest.h>


#include "connection/MimeTypes.h"

namespace fm {
namespace {

// The keys come out sorted, so begin() and rbegin() give the smallest and the largest extension,
// and 817 is the number of entries the table holds.
TEST(MimeTypes, TableShape) {
  EXPECT_EQ(mime_types_by_extension.size(), 817u);
  EXPECT_EQ(mime_types_by_extension.begin()->first, ".123");
  EXPECT_EQ(mime_types_by_extension.rbegin()->first, ".zmm");
  for (const auto& [k, type] : mime_types_by_extension) {
    // Every key is a dot followed by 1 to 11 lowercase letters, digits, '-' or '_'. The search
    // starts at index 1 so the dot itself is skipped. No key has capitals, which is why the
    // upper-case extensions below miss.
    EXPECT_TRUE(k.size() >= 2 && k.size() <= 12 && k[0] == '.' &&
                k.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_", 1) == std::string::npos)
        << k;
    // A type without a '/' would not be a type/subtype pair.
    EXPECT_NE(type.find('/'), std::string::npos) << k;
  }
}

// The extension is the text from the last '.' in the whole path, matched exactly. A path with no
// dot, or no matching key, gets the default passed in.
TEST(MimeTypes, LookupByLastExtension) {
  const std::string dflt = "application/octet-stream";
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"photo.jpeg", "image/jpeg"},
      {"photo.jpg", "image/jpeg"},
      {"/a/b/photo.jpe", "image/jpeg"},
      {"photo.JPEG", nullptr},          // case matters
      {"report.Pdf", nullptr},
      {"report.pdf", "application/pdf"},
      {"archive.tar.gz", "application/x-gzip"},  // only the last extension counts
      {"x.d/README", nullptr},          // the "." of a folder name gives ".d/README"
      {".bashrc", nullptr},
      {"name.", nullptr},
      {"README", nullptr},
      {"notes.md", nullptr},
      {"clip.mkv", nullptr},
      {"pic.webp", nullptr},
      {"pic.heic", nullptr},
      {"a.7z", nullptr},
      {"s.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"s.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"s.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"m.mp3", "audio/mpeg"},
      {"m.wav", "audio/x-wav"},
      {"v.mp4", "video/mp4"},
      {"v.m4v", "video/x-m4v"},
      {"v.mov", "video/quicktime"},
      {"x.exe", "application/x-msdownload"},
      {"x.dmg", "application/octet-stream"},
      {"x.cpp", "text/x-c"},
      {"x.js", "application/javascript"},
      {"x.ico", "image/x-icon"},
      {"x.vcf", "text/x-vcard"},
      {"x.asc", "application/pgp-signature"},
      {"x.123", "application/vnd.lotus-1-2-3"},
      {"x.zmm", "application/vnd.handheld-entertainment+xml"},
      {"x.log", "text/plain"},
      {"x.json", "application/json"},
  };
  for (const Case& c : cases) {
    // A null type in a case stands for the default string, so those rows check that nothing in the
    // table matched.
    EXPECT_EQ(mime_type_for(c.path, dflt), c.type ? c.type : dflt) << c.path;
  }
}

}  // namespace
}  // namespace fm
