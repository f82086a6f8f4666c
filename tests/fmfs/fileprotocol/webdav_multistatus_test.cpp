// The text side of the WebDAV backend: drive URLs, multistatus answers in the namespace forms
// servers use, members of a listed folder, search hits, HTTP dates and the search body.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "fileprotocol/WebDAVMultistatus.h"

namespace fm::webdav {
namespace {

TEST(WebDAVUrls, BaseAndPathUrls) {
  struct Case {
    const char* host;
    const char* remote_path;
    const char* base;
  };
  const Case bases[] = {
      {"dav.example.test", "/remote.php/dav/files/ann/", "https://dav.example.test/remote.php/dav/files/ann"},
      {"http://127.0.0.1:8080/", "", "http://127.0.0.1:8080"},
      {"https://host//", "", "https://host/"},
      {"host", "share", "https://hostshare"},  // glued on as typed
  };
  for (const Case& c : bases) EXPECT_EQ(base_url(c.host, c.remote_path), c.base) << c.host << " " << c.remote_path;

  const std::string base = "https://h/dav";
  // Both "/" and "" give the base itself, with no slash added.
  EXPECT_EQ(url_of(base, "/"), base);
  EXPECT_EQ(url_of(base, ""), base);
  // Every character that is not a path separator or unreserved is percent-encoded: space as %20, +
  // as %2B, # as %23, and % itself as %25.
  EXPECT_EQ(url_of(base, "/a b/c+d#e%f"), "https://h/dav/a%20b/c%2Bd%23e%25f");
  // Each byte of the UTF-8 form is encoded separately: ü is the two bytes C3 BC.
  EXPECT_EQ(url_of(base, "/ü"), "https://h/dav/%C3%BC");
  // Runs of slashes collapse to one, and the base's trailing slash is not doubled.
  EXPECT_EQ(url_of("https://h/", "//x//y"), "https://h/x/y");
  EXPECT_EQ(url_of("http://h", "/x"), "http://h/x");
}

TEST(WebDAVUrls, PathsThatLeaveTheDriveAreTold) {
  // Names that only contain dots, such as "a..b" or "...", stay inside; any segment that is
  // exactly "." or ".." counts as leaving, even in "/./a", which points nowhere outside.
  for (const char* inside : {"/", "", "/a/b", "/a..b/.c", "/...", "/a/"}) EXPECT_TRUE(path_stays_inside(inside)) << inside;
  for (const char* outside : {"/..", "/a/../../b", "/./a", "..", "/a/."}) EXPECT_FALSE(path_stays_inside(outside)) << outside;
}

// One folder and three children, in the namespace forms that servers use.
std::string listing(const std::string& open_root, const std::string& p) {
  // p is pasted before every element name and open_root declares its namespace. The four responses
  // are the folder itself, a subfolder given as an absolute URL, a file with one 200 propstat and
  // one 404 propstat, and a file with no status and no time.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + open_root +
         "<" + p + "response><" + p + "href>/dav/dir/</" + p + "href><" + p + "propstat><" + p + "prop><" + p +
         "resourcetype><" + p + "collection/></" + p + "resourcetype></" + p + "prop><" + p +
         "status>HTTP/1.1 200 OK</" + p + "status></" + p + "propstat></" + p + "response>" +
         "<" + p + "response><" + p + "href>http://127.0.0.1:8/dav/dir/sub%20folder/</" + p + "href><" + p +
         "propstat><" + p + "prop><" + p + "resourcetype><" + p + "collection/></" + p + "resourcetype><" + p +
         "getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</" + p + "getlastmodified></" + p + "prop></" + p +
         "propstat></" + p + "response>" +
         "<" + p + "response><" + p + "href>/dav/dir/a%2Bb%20%23%25%C3%A9.txt</" + p + "href><" + p + "propstat><" +
         p + "prop><" + p + "resourcetype/><" + p + "getcontentlength>12345</" + p + "getcontentlength><" + p +
         "getlastmodified>Tue, 02 Jan 2024 10:20:30 GMT</" + p + "getlastmodified></" + p + "prop><" + p +
         "status>HTTP/1.1 200 OK</" + p + "status></" + p + "propstat><" + p + "propstat><" + p + "prop><" + p +
         "getcontentlength>999</" + p + "getcontentlength></" + p + "prop><" + p +
         "status>HTTP/1.1 404 Not Found</" + p + "status></" + p + "propstat></" + p + "response>" +
         "<" + p + "response><" + p + "href>/dav/dir/plain</" + p + "href><" + p + "propstat><" + p + "prop><" + p +
         "resourcetype></" + p + "resourcetype></" + p + "prop></" + p + "propstat></" + p + "response>" + "</" +
         p + "multistatus>";
}

TEST(WebDAVMultistatus, NamespaceFormsGiveTheSameMembers) {
  // The forms are a lowercase prefix, an uppercase prefix next to a second namespace, a default
  // namespace, and an unusual prefix declared in single quotes after another one.
  const std::vector<std::string> bodies = {
      listing("<d:multistatus xmlns:d=\"DAV:\">", "d:"),
      listing("<D:multistatus xmlns:D=\"DAV:\" xmlns:x=\"urn:other\">", "D:"),
      listing("<multistatus xmlns=\"DAV:\">", ""),
      listing("<zz:multistatus xmlns:a='urn:a' xmlns:zz='DAV:'>", "zz:"),
  };
  for (const std::string& body : bodies) {
    std::vector<DavResponse> entries;
    std::string error;
    ASSERT_TRUE(parse_multistatus(body, entries, error)) << error << "\n" << body;
    ASSERT_EQ(entries.size(), 4u);
    // The folder's own response is dropped, which leaves three members; 77 is the time given to a
    // member that reports none.
    std::vector<RepoObject> items = folder_members("http://127.0.0.1:8/dav/dir/", entries, 77);
    ASSERT_EQ(items.size(), 3u) << body;
    EXPECT_EQ(items[0].name, "sub folder");
    EXPECT_EQ(items[0].isdir, 1);
    EXPECT_EQ(items[0].size, 0);
    // mtime is the getlastmodified text read as UTC seconds since the epoch.
    EXPECT_EQ(items[0].mtime, 1704067200);
    EXPECT_EQ(items[1].name, "a+b #%é.txt");
    EXPECT_EQ(items[1].isdir, 0);
    EXPECT_EQ(items[1].size, 12345);  // the property that exists, not the one reported missing
    EXPECT_EQ(items[1].mtime, 1704190830);
    // The test expects a file's permissions to be 0755.
    EXPECT_EQ(items[1].permissions, 0755);
    EXPECT_EQ(items[2].name, "plain");
    EXPECT_EQ(items[2].isdir, 0);
    EXPECT_EQ(items[2].size, 0);
    EXPECT_EQ(items[2].mtime, 77);  // no time given: the listing's
  }
}

TEST(WebDAVMultistatus, ElementsOfOtherNamespacesAreNotTakenForDavOnes) {
  // "D:" bound to another namespace here: nothing in this body is a DAV multistatus.
  std::vector<DavResponse> entries;
  std::string error;
  // A prefix counts by the namespace it is bound to, not by its spelling: "D:" bound to another
  // URI makes no element a DAV one.
  EXPECT_FALSE(parse_multistatus(listing("<D:multistatus xmlns:D=\"urn:not-dav\">", "D:"), entries, error));
  // An Apache-style answer: properties under a second prefix bound to DAV: on each response.
  const std::string apache =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">"
      "<D:href>/s/f</D:href><D:propstat><D:prop><lp1:resourcetype/><lp1:getcontentlength>5</lp1:getcontentlength>"
      "<lp2:getcontentlength>9</lp2:getcontentlength></D:prop></D:propstat></D:response></D:multistatus>";
  // lp1 is bound to DAV: only on the response element, yet lp1:getcontentlength is read and the
  // lp2 one is ignored. entries is reused from the failed call above, and a size of 1 expects
  // nothing left over from it.
  ASSERT_TRUE(parse_multistatus(apache, entries, error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].length, "5");
  EXPECT_FALSE(entries[0].is_collection);
}

TEST(WebDAVMultistatus, UnreadableAnswersAreFailures) {
  // The bodies are empty, not XML, HTML, an unclosed root, and DAV names with no namespace; each
  // must fail and give a non-empty error.
  for (const char* body : {"", "garbage", "<html><body>Login</body></html>", "<d:multistatus xmlns:d=\"DAV:\">",
                           "<multistatus><response/></multistatus>"}) {
    std::vector<DavResponse> entries;
    std::string error;
    EXPECT_FALSE(parse_multistatus(body, entries, error)) << body;
    EXPECT_FALSE(error.empty());
  }
}

TEST(WebDAVMultistatus, OnlyDirectMembersOfTheFolderAreListed) {
  std::vector<DavResponse> entries = {
      {"/dav/dir", true, {}, {}},              // the folder itself, without its "/"
      {"", false, {}, {}},                     // no href
      {"/dav/dir/x", false, std::string("3"), {}},
      {"/dav/dir/deeper/y", false, {}, {}},    // not a direct member
      {"/dav/other/z", false, {}, {}},         // elsewhere on the server
      {"/etc/passwd", false, {}, {}},
      {"/dav/dir/%2E%2E", false, {}, {}},      // ".." once decoded
      {"/dav/dir/a%252Fb", false, {}, {}},     // decoded once only: "a%2Fb"
  };
  // Only "x" and "a%2Fb" are expected: the folder written without its slash is still taken as
  // itself, hrefs that are deeper, elsewhere or empty are dropped, and a name that decodes to ".."
  // is refused.
  std::vector<RepoObject> items = folder_members("https://h/dav/dir/", entries, 1);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "x");
  EXPECT_EQ(items[0].size, 3);
  EXPECT_EQ(items[1].name, "a%2Fb");
  // The drive's top folder.
  items = folder_members("https://h/", {{"/", true, {}, {}}, {"/top/", true, {}, {}}}, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "top");
}

TEST(WebDAVMultistatus, SearchHitsCarryTheirPathBelowTheDriveRoot) {
  const std::string base = "https://h/remote.php/dav/files/ann";
  std::vector<DavResponse> entries = {
      {"/remote.php/dav/files/ann/", true, {}, {}},
      {"/remote.php/dav/files/ann/Photos/a%20b.jpg", false, std::string("10"), {}},
      {"https://h/remote.php/dav/files/ann/Docs/", true, {}, {}},
      {"/remote.php/dav/files/bob/secret.txt", false, {}, {}},
      {"/remote.php/dav/files/annex/x", false, {}, {}},
  };
  // The drive root's own response is dropped, and the prefix must end at a segment boundary, so
  // "annex" does not match "ann". id is the decoded path below the root, and path keeps the raw
  // href.
  std::vector<RepoObject> hits = search_hits(base, entries, 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "/Photos/a b.jpg");
  EXPECT_EQ(hits[0].name, "a b.jpg");
  EXPECT_EQ(hits[0].path, "/remote.php/dav/files/ann/Photos/a%20b.jpg");
  EXPECT_EQ(hits[0].size, 10);
  // An absolute URL href is accepted, and a folder's trailing slash is dropped from its id.
  EXPECT_EQ(hits[1].id, "/Docs");
  EXPECT_EQ(hits[1].isdir, 1);
}

TEST(WebDAVNumbers, LeadingNumber) {
  // The digits at the start are read, and text with no leading digit gives 0.
  EXPECT_EQ(leading_number("123abc"), 123);
  EXPECT_EQ(leading_number("x1"), 0);
}

TEST(WebDAVSearchBody, SearchTextIsEscapedIntoWellFormedXml) {
  // The search text holds every XML special character, so the body parses only if each one is
  // escaped.
  const std::string body = search_body("files/ann", "a<b&c\"'>");
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(body.c_str()), tinyxml2::XML_SUCCESS) << body;
  // tinyxml2 does not resolve namespaces, so these lookups depend on the body using the "d:"
  // prefix literally.
  const tinyxml2::XMLElement* basic = doc.RootElement()->FirstChildElement("d:basicsearch");
  ASSERT_NE(basic, nullptr);
  const tinyxml2::XMLElement* literal =
      basic->FirstChildElement("d:where")->FirstChildElement("d:like")->FirstChildElement("d:literal");
  // The literal reads back unescaped and wrapped in % on both sides, so the like test matches the
  // text anywhere in a name.
  EXPECT_STREQ(literal->GetText(), "%a<b&c\"'>%");
  const tinyxml2::XMLElement* scope = basic->FirstChildElement("d:from")->FirstChildElement("d:scope");
  EXPECT_STREQ(scope->FirstChildElement("d:href")->GetText(), "files/ann");
  EXPECT_STREQ(scope->FirstChildElement("d:depth")->GetText(), "1");
  EXPECT_STREQ(doc.RootElement()->Attribute("xmlns:d"), "DAV:");
}

}  // namespace
}  // namespace fm::webdav
