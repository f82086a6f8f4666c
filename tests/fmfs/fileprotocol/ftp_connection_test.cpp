// The FTP backend's own logic without a server: drive addresses from the options, MLSD and
// LIST answers turned into entries, and the engine's factory.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "engine/BackendFactory.h"
#include "fileprotocol/FTPConnection.h"
#include "fileprotocol/FTPListParser.h"
#include "support/test_support.h"

namespace fm {
namespace {

// Feeds "secret\n" to standard input only for the length of finish_setup, which reads the password
// from it; the newline is not kept (see the http_password check). The type option is always forced
// to ftp.
std::unique_ptr<FTPConnection> set_up(const std::map<std::string, std::string>& options) {
  auto conn = std::make_unique<FTPConnection>();
  conn->options = options;
  conn->options["type"] = "ftp";
  fmtest::StdinFrom password("secret\n");
  conn->finish_setup();
  return conn;
}

// Only ENC_REQ gives the ftps scheme, and matching is case-sensitive, so enc_req stays ftp. An
// empty port is left out. remotePath gains a leading slash and loses its trailing one, "" and "/"
// add nothing, and blanks become %20.
TEST(FtpConnection, AddressesFollowTheOptions) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string base;
  } cases[] = {
      {{{"host", "h"}, {"port", "990"}, {"authMethods", "ENC_REQ"}}, "ftps://h:990"},
      {{{"host", "h"}, {"port", "21"}, {"authMethods", "ENC_WANT"}}, "ftp://h:21"},
      {{{"host", "h"}, {"port", "21"}, {"authMethods", "ENC_NONE"}}, "ftp://h:21"},
      {{{"host", "h"}, {"authMethods", "enc_req"}}, "ftp://h"},
      {{{"host", "h"}, {"port", ""}}, "ftp://h"},
      {{{"host", "h"}, {"remotePath", "/pub/x/"}}, "ftp://h/pub/x"},
      {{{"host", "h"}, {"remotePath", ""}}, "ftp://h"},
      {{{"host", "h"}, {"remotePath", "/"}}, "ftp://h"},
      {{{"host", "h"}, {"remotePath", "pub"}}, "ftp://h/pub"},
      {{{"host", "h"}, {"remotePath", "/my files"}}, "ftp://h/my%20files"},
  };
  for (const auto& c : cases) {
    auto conn = set_up(c.options);
    EXPECT_EQ(conn->server_url, c.base);
    // Both "/" and "" name the drive root, which is the base address itself; in other paths ";"
    // becomes %3B, "#" becomes %23 and a blank becomes %20.
    EXPECT_EQ(conn->full_uri_from_path("/"), c.base);
    EXPECT_EQ(conn->full_uri_from_path(""), c.base);
    EXPECT_EQ(conn->full_uri_from_path("/a b/c;d#e.txt"), c.base + "/a%20b/c%3Bd%23e.txt");
  }
  auto conn = set_up({{"host", "h"}, {"username", "u"}});
  EXPECT_EQ(conn->http_username, "u");
  EXPECT_EQ(conn->http_password, "secret");
  EXPECT_EQ(conn->auth_kind.load(), HTTPConnection::kAuthFtp);
  EXPECT_EQ(conn->root_object_id(), "0");
  // Before any listing has run, the list command starts out as MLSD.
  EXPECT_EQ(conn->list_command(), "MLSD");
}

TEST(FtpConnection, ReadsMlsdAnswers) {
  const std::string body =
      "type=cdir;modify=20240131235959; .\r\n"
      "type=pdir;modify=20240131235959; ..\r\n"
      "Type=dir;Modify=20240131235959;UNIX.mode=0755; Photos\r\n"
      "type=file;size=5242880;modify=20240131235959.123; big.bin\r\n"
      "size=12; no type\r\n"
      "type=file;size=3;modify=20240101000000; a;b  c.txt\r\n"
      "type=file;size=3;   two blanks first\r\n"
      "type=DIR; upper-case type value\r\n"
      "type=OS.unix=slink:/etc; link\r\n"
      "type=file;size=12x;modify=2024; bad facts\r\n"
      "type=file;size=1; sub/dir\r\n"
      "\r\n"
      "no-facts-line\r\n"
      "-rw-r--r-- 1 0 0 3 Dec 13 17:25 a LIST line\r\n";
  bool readable = false;
  // readable reports whether the body looked like an MLSD answer, independent of how many entries
  // came out.
  const auto entries = FTPConnection::parse_mlsd(body, &readable);
  EXPECT_TRUE(readable);
  struct Expected {
    std::string name;
    int isdir;
    int64_t size;
    int32_t mtime;
  };
  // Six entries survive. cdir, pdir, "DIR", slink, names with a slash, empty lines, lines without
  // facts and LIST lines are dropped. Fact names match in any case, and a missing type counts as a
  // file. The name is everything after the first "; ", so later ";" and leading blanks stay.
  // 20240131235959 becomes 1706745599, the .123 fraction is ignored, and facts that fail to parse
  // leave 0.
  const std::vector<Expected> expected = {
      {"Photos", 1, 0, 1706745599},
      {"big.bin", 0, 5242880, 1706745599},
      {"no type", 0, 12, 0},
      {"a;b  c.txt", 0, 3, 1704067200},
      {"  two blanks first", 0, 3, 0},
      {"bad facts", 0, 0, 0},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].isdir, expected[i].isdir);
    EXPECT_EQ(entries[i].size, expected[i].size);
    EXPECT_EQ(entries[i].mtime, expected[i].mtime);
    // Every entry gets 0755, whatever its UNIX.mode fact says.
    EXPECT_EQ(entries[i].permissions, 0755);
  }

  // An empty folder, and an answer that is no MLSD listing at all.
  EXPECT_TRUE(FTPConnection::parse_mlsd("", &readable).empty());
  EXPECT_TRUE(readable);
  EXPECT_TRUE(FTPConnection::parse_mlsd("\r\n", &readable).empty());
  EXPECT_TRUE(readable);
  // A body of LIST lines gives no entries and clears readable, unlike the empty answers above.
  EXPECT_TRUE(FTPConnection::parse_mlsd("-rw-r--r-- 1 0 0 3 Dec 13 17:25 x.txt\r\ntotal 1\r\n", &readable).empty());
  EXPECT_FALSE(readable);
}

TEST(FtpConnection, ReadsListAnswers) {
  const std::string body =
      "total 8\r\n"
      "drwxr-xr-x    2 0        0            4096 Jan 31  2024 .\r\n"
      "drwxr-xr-x    3 0        0            4096 Jan 31  2024 ..\r\n"
      "-rw-r--r--    1 0        0            2048 Jan 31  2024 notes.txt\r\n"
      "drwxr-xr-x    2 0        0            4096 Jan 31  2024 my folder\r\n"
      "garbage\r\n";
  // The clock 1718452800 is 2024-06-15 12:00 UTC. "total 8" and "garbage" are skipped, while "."
  // and ".." are kept, unlike with MLSD. "Jan 31 2024" carries no time, so it becomes midnight,
  // 1706659200.
  const auto entries = FTPConnection::parse_list(body, 1718452800);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, ".");
  EXPECT_EQ(entries[1].name, "..");
  EXPECT_EQ(entries[2].name, "notes.txt");
  EXPECT_EQ(entries[2].size, 2048);
  EXPECT_EQ(entries[2].isdir, 0);
  EXPECT_EQ(entries[2].mtime, 1706659200);
  EXPECT_EQ(entries[3].name, "my folder");
  EXPECT_EQ(entries[3].isdir, 1);
  for (const auto& e : entries) EXPECT_EQ(e.permissions, 0755);
}

TEST(FtpConnection, RefusesPathsThatWouldLeaveTheDriveOrSplitACommand) {
  auto conn = set_up({{"host", "127.0.0.1"}, {"port", "1"}});
  conn->authorized = 1;  // nothing may be sent anyway
  std::vector<RepoObject> out;
  // The length constructor keeps the embedded NUL; a plain C string would end at "/nul".
  for (const std::string& bad : {std::string("/a\r\nDELE b"), std::string("/../etc"), std::string("/x/./y"),
                                 std::string("/nul\0x", 6)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(conn->listdir(bad, "", out).ok());
    EXPECT_FALSE(conn->mkdir("n", bad, 0).ok());
    EXPECT_FALSE(conn->unlink(bad, "", false).ok());
    EXPECT_FALSE(conn->rename("/ok", "", "", bad, "", false).ok());
    // open has no result code to return, so a refused path shows up as status 404 on the returned
    // object.
    EXPECT_EQ(conn->open(bad, "", 0)->status.load(), 404);
  }
  // A new folder named ".." is refused even when the parent path itself is fine.
  EXPECT_FALSE(conn->mkdir("..", "/", 0).ok());
  EXPECT_TRUE(out.empty());
}

TEST(FtpConnection, IsTheBackendOfFtpDrives) {
  // The factory is asked for the "ftp" type with a null second argument, and must return an
  // FTPConnection.
  auto backend = create_backend("ftp", nullptr);
  ASSERT_NE(backend, nullptr);
  EXPECT_NE(dynamic_cast<FTPConnection*>(backend.get()), nullptr);
}

}  // namespace
}  // namespace fm
