// S3 replies read into items: listing pages, bucket lists, versions and multipart replies.
#include <gtest/gtest.h>

#include "connection/utils.h"
#include "objectstore/S3Xml.h"

namespace fm::s3 {
namespace {

// This truncated page lists under Contents a marker for the prefix itself, a file whose name has
// an escaped "&" and whose size needs more than 32 bits, and a "dir/marker/" key without an ETag.
// It also has two common prefixes.
const char kFolderPage[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>b</Name><Prefix>dir/</Prefix><Marker></Marker><NextMarker>dir/sub2/</NextMarker>
  <MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>
  <Contents><Key>dir/</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>
    <ETag>"d41d8cd98f00b204e9800998ecf8427e"</ETag><Size>0</Size><StorageClass>STANDARD</StorageClass></Contents>
  <Contents><Key>dir/a &amp; b.txt</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>
    <ETag>"x"</ETag><Size>12345678901</Size><StorageClass>GLACIER</StorageClass></Contents>
  <Contents><Key>dir/marker/</Key><LastModified>2024-01-02T03:04:06.000Z</LastModified>
    <Size>0</Size><StorageClass>STANDARD_IA</StorageClass></Contents>
  <CommonPrefixes><Prefix>dir/sub1/</Prefix></CommonPrefixes>
  <CommonPrefixes><Prefix>dir/sub2/</Prefix></CommonPrefixes>
</ListBucketResult>)";

// parse_list_page strips options.prefix from the keys, drops the key equal to the prefix, and
// returns the Contents entries before the common prefixes.
TEST(S3Xml, FolderPageGivesFilesThenFoldersAndSkipsTheFolderMarker) {
  PageOptions options;
  options.prefix = "dir/";
  // Common prefixes have no date of their own, so they are stamped with folder_mtime; Contents
  // entries keep their LastModified.
  options.folder_mtime = 1700000000;
  Page page = parse_list_page(kFolderPage, options);
  ASSERT_TRUE(page.parsed);
  ASSERT_EQ(page.entries.size(), 4u);

  const RepoObject& file = page.entries[0];
  EXPECT_EQ(file.name, "a & b.txt");
  EXPECT_EQ(file.isdir, 0);
  // The size 12345678901 needs more than 32 bits, so it must be read as a 64-bit value.
  EXPECT_EQ(file.size, 12345678901LL);
  EXPECT_EQ(file.mtime, parseIso8601Time("2024-01-02T03:04:05.000Z"));
  EXPECT_EQ(file.permissions, 0755);
  EXPECT_EQ(file.storage_class, 4);
  EXPECT_EQ(file.sync_state, 0);
  // Plain listing entries carry neither id nor path; only revisions mode sets an id.
  EXPECT_TRUE(file.id.empty());
  EXPECT_TRUE(file.path.empty());

  // A folder marker that the server lists under Contents is a folder named by its last part.
  EXPECT_EQ(page.entries[1].name, "marker");
  EXPECT_EQ(page.entries[1].isdir, 1);
  EXPECT_EQ(page.entries[1].storage_class, 1);

  // Common prefixes become folders of size 0 with the same 0755 permissions as files.
  for (int i : {2, 3}) {
    EXPECT_EQ(page.entries[i].isdir, 1);
    EXPECT_EQ(page.entries[i].size, 0);
    EXPECT_EQ(page.entries[i].mtime, 1700000000);
    EXPECT_EQ(page.entries[i].permissions, 0755);
  }
  EXPECT_EQ(page.entries[2].name, "sub1");
  EXPECT_EQ(page.entries[3].name, "sub2");

  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_marker, "dir/sub2/");
  // keys holds the full, entity-decoded keys of the Contents entries except the prefix's own
  // marker. Common prefixes are not included.
  EXPECT_EQ(page.keys, (std::vector<std::string>{"dir/a & b.txt", "dir/marker/"}));
}

// Without NextMarker, the next listing starts after the page's last key. A page with no Contents
// starts after its last common prefix instead.
TEST(S3Xml, MarkerFallsBackToTheLastKeyThenTheLastPrefix) {
  std::string without_next = kFolderPage;
  without_next.erase(without_next.find("<NextMarker>"), std::string("<NextMarker>dir/sub2/</NextMarker>").size());
  PageOptions options;
  options.prefix = "dir/";
  EXPECT_EQ(parse_list_page(without_next, options).next_marker, "dir/marker/");

  const char prefixes_only[] =
      "<ListBucketResult><IsTruncated>true</IsTruncated>"
      "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>q/</Prefix></CommonPrefixes>"
      "</ListBucketResult>";
  // Empty options strip no prefix, so "q/" becomes the folder "q".
  Page page = parse_list_page(prefixes_only, {});
  EXPECT_EQ(page.next_marker, "q/");
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[1].name, "q");
}

// In revisions mode each file becomes a folder whose id is "!!!", then revisions_path, "/" and the
// name. For example, "/b/dir" with "a & b.txt" gives "!!!/b/dir/a & b.txt".
TEST(S3Xml, RevisionsModeTurnsFilesIntoVersionFolders) {
  PageOptions options;
  options.prefix = "dir/";
  options.revisions = true;
  options.revisions_path = "/b/dir";
  Page page = parse_list_page(kFolderPage, options);
  ASSERT_EQ(page.entries.size(), 4u);
  EXPECT_EQ(page.entries[0].isdir, 1);
  EXPECT_EQ(page.entries[0].id, "!!!/b/dir/a & b.txt");
  EXPECT_TRUE(page.entries[1].id.empty());  // folders stay folders
}

// storage_class_code ranks the listing classes 0 to 5. In this table, search_storage_class_code
// separates only GLACIER (1) and DEEP_ARCHIVE (2) from the rest (0). Matching is case-sensitive,
// and unknown or empty classes give 0.
TEST(S3Xml, StorageClassCodes) {
  struct Case {
    const char* storage_class;
    int listing;
    int search;
  };
  for (const Case& c : std::initializer_list<Case>{{"STANDARD", 0, 0},
                                                   {"STANDARD_IA", 1, 0},
                                                   {"INTELLIGENT_TIERING", 2, 0},
                                                   {"ONEZONE_IA", 3, 0},
                                                   {"GLACIER", 4, 1},
                                                   {"DEEP_ARCHIVE", 5, 2},
                                                   {"REDUCED_REDUNDANCY", 0, 0},
                                                   {"glacier", 0, 0},
                                                   {"", 0, 0}}) {
    EXPECT_EQ(storage_class_code(c.storage_class), c.listing) << c.storage_class;
    EXPECT_EQ(search_storage_class_code(c.storage_class), c.search) << c.storage_class;
  }
}

TEST(S3Xml, ObjectFromTheHeadersOfAHeadReply) {
  using Headers = std::map<std::string, std::string>;
  // last-modified is read as UTC and then shifted by time_offset(), so the expected value adds the
  // same offset.
  const int32_t when = 1704164645 + time_offset();  // 2024-01-02 03:04:05 UTC
  const auto head = [](Headers headers) { return object_from_head("a b.txt", headers); };
  const auto object = head({{"content-length", "12345678901"},
                            {"last-modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
                            {"x-amz-storage-class", "GLACIER"}});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->name, "a b.txt");
  EXPECT_EQ(object->size, 12345678901);
  EXPECT_EQ(object->mtime, when);
  EXPECT_EQ(object->storage_class, 4);
  EXPECT_EQ(object->isdir, 0);
  EXPECT_EQ(object->permissions, 0755);
  // Header names match regardless of case, so "Content-Length" works as well as "content-length".
  const auto standard = head({{"Content-Length", "0"}, {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}});
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->storage_class, 0);
  EXPECT_EQ(standard->size, 0);
  // object_from_head refuses the reply unless both headers are present, the length is a
  // non-negative whole number, and the date is in HTTP date format. An empty length or an ISO 8601
  // date is refused.
  for (const Headers& broken : std::initializer_list<Headers>{
           {{"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}},
           {{"Content-Length", "12"}},
           {{"Content-Length", "12x"}, {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}},
           {{"Content-Length", "-1"}, {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}},
           {{"Content-Length", ""}, {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}},
           {{"Content-Length", "12"}, {"Last-Modified", "2024-01-02T03:04:05Z"}}}) {
    EXPECT_FALSE(head(broken)) << broken.size();
  }
}

// None of these bodies is a complete listing: an empty body, non-XML, an error, another root
// element and an unclosed element. Both parsers refuse them all.
TEST(S3Xml, RepliesThatAreNoListingAreRecognised) {
  for (const char* body : {"", "not xml", "<Error><Code>NoSuchBucket</Code></Error>",
                           "<ListAllMyBucketsResult/>", "<ListBucketResult>"}) {
    EXPECT_FALSE(parse_list_page(body, {}).parsed) << body;
    EXPECT_FALSE(parse_versions(body, "k").has_value()) << body;
  }
  EXPECT_FALSE(parse_bucket_list("<ListBucketResult/>").has_value());
  // An empty, non-truncated page still parses, which tells a real last page apart from a refused
  // reply.
  Page last = parse_list_page("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", {});
  EXPECT_TRUE(last.parsed);
  EXPECT_FALSE(last.truncated);
  EXPECT_TRUE(last.entries.empty());
}

// Each bucket becomes a folder with 0755 permissions and its CreationDate as mtime; the Owner
// element plays no part.
TEST(S3Xml, BucketList) {
  auto buckets = parse_bucket_list(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Owner><ID>123</ID><DisplayName>S3rver</DisplayName></Owner>
  <Buckets>
    <Bucket><Name>alpha</Name><CreationDate>2023-05-06T07:08:09.000Z</CreationDate></Bucket>
    <Bucket><Name>beta</Name><CreationDate>2023-05-06T07:08:10.000Z</CreationDate></Bucket>
  </Buckets>
</ListAllMyBucketsResult>)");
  ASSERT_TRUE(buckets.has_value());
  ASSERT_EQ(buckets->size(), 2u);
  EXPECT_EQ((*buckets)[0].name, "alpha");
  EXPECT_EQ((*buckets)[1].name, "beta");
  EXPECT_EQ((*buckets)[1].isdir, 1);
  EXPECT_EQ((*buckets)[1].permissions, 0755);
  EXPECT_EQ((*buckets)[1].mtime, parseIso8601Time("2023-05-06T07:08:10.000Z"));
}

// parse_versions keeps only Version elements whose Key equals the given key exactly, so the delete
// marker and "dir/f.txt.bak" are dropped. Each kept version is named by the key's last part, " - "
// and its version id, and keeps document order.
TEST(S3Xml, VersionsOfOneKey) {
  auto versions = parse_versions(R"(<ListVersionsResult>
  <Name>b</Name><Prefix>dir/f.txt</Prefix>
  <Version><Key>dir/f.txt</Key><VersionId>v2</VersionId><IsLatest>true</IsLatest>
    <LastModified>2024-02-01T00:00:00.000Z</LastModified><Size>20</Size></Version>
  <DeleteMarker><Key>dir/f.txt</Key><VersionId>dm</VersionId></DeleteMarker>
  <Version><Key>dir/f.txt</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest>
    <LastModified>2024-01-01T00:00:00.000Z</LastModified><Size>10</Size></Version>
  <Version><Key>dir/f.txt.bak</Key><VersionId>other</VersionId>
    <LastModified>2024-01-01T00:00:00.000Z</LastModified><Size>1</Size></Version>
</ListVersionsResult>)",
                                 "dir/f.txt");
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].name, "f.txt - v2");
  EXPECT_EQ((*versions)[0].id, "v2");
  EXPECT_EQ((*versions)[0].size, 20);
  EXPECT_EQ((*versions)[0].isdir, 0);
  EXPECT_EQ((*versions)[0].mtime, parseIso8601Time("2024-02-01T00:00:00.000Z"));
  EXPECT_EQ((*versions)[1].name, "f.txt - v1");

  // A key without "/" keeps its whole name, and a version missing LastModified and Size is still
  // kept.
  auto top = parse_versions(
      "<ListVersionsResult><Version><Key>top</Key><VersionId>x</VersionId></Version></ListVersionsResult>",
      "top");
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "top - x");
}

TEST(S3Xml, MultipartReplies) {
  EXPECT_EQ(parse_upload_id(R"(<?xml version="1.0"?>
<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>abc-123</UploadId></InitiateMultipartUploadResult>)"),
            "abc-123");
  // A reply without an UploadId, or an error reply, gives an empty id.
  EXPECT_EQ(parse_upload_id("<InitiateMultipartUploadResult/>"), "");
  EXPECT_EQ(parse_upload_id("<Error/>"), "");

  // is_error_document looks at the root element after the XML declaration; an empty body is not an
  // error.
  EXPECT_TRUE(is_error_document("<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>"));
  EXPECT_FALSE(is_error_document("<CompleteMultipartUploadResult/>"));
  EXPECT_FALSE(is_error_document(""));

  // Parts are numbered from 1 in the given order, and each ETag is written as given, quotes
  // included, even when it is empty.
  EXPECT_EQ(complete_multipart_body({"\"e1\"", "\"e2\"", ""}),
            "<CompleteMultipartUpload>\n"
            "<Part>\n<PartNumber>1</PartNumber>\n<ETag>\"e1\"</ETag>\n</Part>\n"
            "<Part>\n<PartNumber>2</PartNumber>\n<ETag>\"e2\"</ETag>\n</Part>\n"
            "<Part>\n<PartNumber>3</PartNumber>\n<ETag></ETag>\n</Part>\n"
            "</CompleteMultipartUpload>\n");
}

}  // namespace
}  // namespace fm::s3
