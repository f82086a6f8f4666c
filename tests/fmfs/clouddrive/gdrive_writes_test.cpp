// Google Drive drives against the Drive fake: uploads and updates, folders, renames and moves,
// the trash, reads of files, revisions and shared-drive files, search, quota and token renewal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connection/MimeTypes.h"
#include "fmfs/clouddrive/gdrive_test_drive.h"
#include "fmfs/objectstore/s3_test_drive.h"

namespace fm {
namespace {

using fmtest::GDriveFake;
using Writes = fmtest::GDriveTest;

// An upload with this id creates a new item by POST; an upload with an existing id updates it by
// PATCH, and an unknown one fails as not found.
constexpr char kNewId[] = "AB12CD34EF__fytemp__";
constexpr int64_t kMtime = 1714557600;  // 2024-05-01T10:00:00Z

// A cache-file record for `data`, written to a file of `dir`.
std::shared_ptr<CacheFD> cached(const fmtest::TempDir& dir, const std::string& data) {
  const auto file = dir / ("f" + random_string(6));
  fmtest::write_file(file, data);
  auto fd = fmtest::cache_fd_for(file.string());
  fd->mtime = kMtime;
  return fd;
}

// Reads `length` bytes at `offset` and returns only the `got` bytes that arrived, with a negative
// count treated as 0.
std::string read(GDriveConnection& gd, const std::string& path, const std::string& id, int64_t offset,
                 int64_t length, int64_t size) {
  std::string buffer(static_cast<size_t>(length), '\0');
  int got = 0;
  ConnectionResult r = gd.download(path, id, buffer.data(), offset, length, size, got);
  EXPECT_TRUE(r.ok()) << path << " at " << offset;
  buffer.resize(static_cast<size_t>(std::max(got, 0)));
  return buffer;
}

TEST_F(Writes, UploadStoresTheBytesAndAnUpdateSendsNoParents) {
  auto gd = drive();
  fmtest::TempDir dir;
  // Three MiB of random bytes end in text shaped like a multipart closing line, so the stored
  // bytes show the body was not cut short there.
  const std::string data = fmtest::random_bytes(3 * 1024 * 1024, 32) + "\n--" + "closing-looking bytes--";
  auto fd = cached(dir, data);
  ConnectionResult made = gd->upload("/report.pdf", kNewId, "0", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(made.ok());
  auto stored = fake_->file(made.ro.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->data == data) << stored->data.size() << " bytes stored";
  EXPECT_EQ(stored->mime_type, "application/pdf");
  // "0" as the parent means the drive's top: the metadata says "root" and the fake stores its real
  // root id.
  EXPECT_EQ(stored->parents, std::vector<std::string>{GDriveFake::kRootId});
  EXPECT_EQ(made.ro.name, "report.pdf");
  EXPECT_EQ(made.ro.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(fd->uploading, 0);
  EXPECT_EQ(fd->upload_failed, 0);

  auto posts = fake_->sent("POST", "/upload/drive/v3/files");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/upload/drive/v3/files");
  EXPECT_EQ(posts[0].query.at("uploadType"), "multipart");
  EXPECT_EQ(posts[0].query.at("supportsTeamDrives"), "true");
  // The Content-Type header's boundary is MULTIPART_BOUNDARY without its first four characters.
  const std::string boundary = std::string(MULTIPART_BOUNDARY).substr(4);
  EXPECT_EQ(posts[0].content_type, "multipart/related;boundary=" + boundary);
  // modifiedTime comes from kMtime with two fraction digits, and mimeType from the ".pdf"
  // extension.
  EXPECT_EQ(posts[0].metadata, (nlohmann::json{{"parents", {"root"}},
                                               {"name", "report.pdf"},
                                               {"modifiedTime", "2024-05-01T10:00:00.00Z"},
                                               {"mimeType", "application/pdf"}}));

  // The new content of the same file: an update of that id, without parents.
  fake_->clear_requests();
  const std::string changed = "changed content\n";
  auto again = cached(dir, changed);
  ConnectionResult updated = gd->upload("/report.pdf", made.ro.id, "0", again, nullptr);
  fmtest::close_cache_fd(*again);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated.ro.id, made.ro.id);
  EXPECT_EQ(fake_->file(made.ro.id)->data, changed);
  // An update goes to the file's own upload address by PATCH, and its metadata must lack
  // "parents", which the fake refuses.
  auto patches = fake_->sent("PATCH", "/upload/drive/v3/files/");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/upload/drive/v3/files/" + made.ro.id);
  EXPECT_FALSE(patches[0].metadata.contains("parents"));
  // "\n--", the boundary and "--" make boundary.size() + 5 characters, so the closing delimiter
  // ends the body exactly.
  EXPECT_EQ(patches[0].body.rfind("\n--" + boundary + "--"), patches[0].body.size() - boundary.size() - 5);
}

TEST_F(Writes, UploadDeclaresATypeOnlyForKnownExtensions) {
  auto gd = drive();
  const std::string dir_id = fake_->add(folder("types", "root"));
  fmtest::TempDir dir;
  struct Case {
    std::string name, type;
  };
  // Precondition: an unknown extension has no type, so those cases send no mimeType.
  ASSERT_EQ(mime_type_for("x.xyzunknown", ""), "");
  // "photo.JPG" expects no type: the upper-case extension finds none.
  for (const Case& c : std::vector<Case>{{"notes.txt", "text/plain"}, {"README", ""}, {"data.xyzunknown", ""},
                                         {"photo.JPG", ""}}) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    auto fd = cached(dir, "abc");
    ConnectionResult r = gd->upload("/types/" + c.name, kNewId, dir_id, fd, nullptr);
    fmtest::close_cache_fd(*fd);
    ASSERT_TRUE(r.ok());
    const nlohmann::json meta = fake_->sent("POST", "/upload/").at(0).metadata;
    EXPECT_EQ(meta.at("parents"), nlohmann::json::array({dir_id}));
    EXPECT_EQ(meta.contains("mimeType"), !c.type.empty());
    if (!c.type.empty()) {
      EXPECT_EQ(meta.at("mimeType"), c.type);
    }
  }
}

TEST_F(Writes, FailedAndCancelledUploadsAreFailuresAndMarkTheFile) {
  auto gd = drive();
  fmtest::TempDir dir;
  const size_t files_before = fake_->find("never.txt").size();

  // A cancel flag that is already set stops the upload: the result is cancelled, the record is
  // marked failed, and no file appears.
  std::atomic<bool> cancel{true};
  auto fd = cached(dir, fmtest::random_bytes(200000, 1));
  ConnectionResult cancelled_result = gd->upload("/never.txt", kNewId, "0", fd, &cancel);
  EXPECT_EQ(cancelled_result.kind, result_kind::cancelled);
  EXPECT_EQ(fd->upload_failed, 1);
  EXPECT_EQ(fake_->find("never.txt").size(), files_before);

  struct Case {
    std::string id, parent;
    int status;
    int kind;
  };
  // A new file under a missing folder and an update of an unknown id are not found; a canned 500
  // is a server error. Each marks the record failed and clears uploading.
  for (const Case& c : std::vector<Case>{{kNewId, "missing-folder", 0, result_kind::not_found},
                                         {"no-such-file", "0", 0, result_kind::not_found},
                                         {kNewId, "0", 500, result_kind::server_error}}) {
    SCOPED_TRACE(c.id + " in " + c.parent);
    // Status 0 means no canned answer; the fake's own 404 is expected.
    if (c.status) fake_->answer_next("/upload/", c.status, R"({"error":{"code":500}})");
    auto failing = cached(dir, "data");
    ConnectionResult r = gd->upload("/never.txt", c.id, c.parent, failing, nullptr);
    fmtest::close_cache_fd(*failing);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(failing->upload_failed, 1);
    EXPECT_EQ(failing->uploading, 0);
  }
  fmtest::close_cache_fd(*fd);
  EXPECT_EQ(fake_->find("never.txt").size(), files_before);
}

TEST_F(Writes, AnExpiredTokenIsRenewedOnceAndTheRequestSentAgain) {
  auto gd = drive();
  const std::string dir_id = fake_->add(folder("renew", "root"));
  fmtest::TempDir dir;

  // The listing's first GET meets a 401, the drive renews the token once and sends the GET again,
  // so two GETs carry different authorization headers.
  const int grants = fake_->token_grants();
  fake_->expire_token();
  std::vector<RepoObject> out;
  ASSERT_TRUE(gd->listdir("/renew", dir_id, out).ok());
  EXPECT_EQ(fake_->token_grants(), grants + 1);
  auto gets = fake_->sent("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_NE(gets[0].authorization, gets[1].authorization);

  // An upload's body is streamed: the whole file goes again with the new token.
  fake_->expire_token();
  fake_->clear_requests();
  const std::string data = fmtest::random_bytes(100000, 5);
  auto fd = cached(dir, data);
  ConnectionResult r = gd->upload("/renew/up.bin", kNewId, dir_id, fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake_->file(r.ro.id)->data, data);
  EXPECT_EQ(fake_->token_grants(), grants + 2);
  EXPECT_EQ(fake_->sent("POST", "/upload/").size(), 2u);
}

TEST_F(Writes, FoldersRenamesMovesAndTheTrash) {
  auto gd = drive();
  // The file provider's root container name is taken as the drive's top, so the folder's parents
  // say "root".
  ConnectionResult made = gd->mkdir("Projects", "NSFileProviderRootContainerItemIdentifier", kMtime);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.ro.isdir, 1);
  auto post = fake_->sent("POST", "/drive/v3/files").at(0);
  EXPECT_EQ(post.query.at("supportsTeamDrives"), "true");
  EXPECT_EQ(nlohmann::json::parse(post.body),
            (nlohmann::json{{"mimeType", "application/vnd.google-apps.folder"},
                            {"parents", {"root"}},
                            {"name", "Projects"},
                            {"modifiedTime", "2024-05-01T10:00:00.00Z"}}));
  EXPECT_EQ(fake_->file(made.ro.id)->parents, std::vector<std::string>{GDriveFake::kRootId});
  EXPECT_EQ(gd->mkdir("x", "missing-parent", kMtime).kind, result_kind::not_found);

  // Rename within one folder: only the name, link-file suffixes dropped.
  const std::string doc = fake_->add(file("Letter", made.ro.id, "", "application/vnd.google-apps.document"));
  const std::string link = fake_->add(file("a.url", made.ro.id));
  struct Case {
    std::string id, target, name;
  };
  // Renames within one folder send only the new name: the native document's suffix is dropped,
  // while "b.url" keeps its extension.
  for (const Case& c : std::vector<Case>{{doc, "/Projects/Memo.gD\xD0\xBE" "c", "Memo"},
                                         {link, "/Projects/b.url", "b.url"}}) {
    fake_->clear_requests();
    ConnectionResult r = gd->rename("/Projects/old", c.id, made.ro.id, c.target, made.ro.id, false);
    ASSERT_TRUE(r.ok()) << c.target;
    EXPECT_EQ(fake_->file(c.id)->name, c.name);
    auto patch = fake_->sent("PATCH").at(0);
    EXPECT_EQ(patch.path, "/drive/v3/files/" + c.id);
    EXPECT_EQ(nlohmann::json::parse(patch.body), (nlohmann::json{{"name", c.name}}));
    EXPECT_EQ(patch.query.count("addParents"), 0u);
    EXPECT_EQ(patch.query.count("removeParents"), 0u);
  }

  // Move from the drive's top into the folder.
  const std::string top = fake_->add(file("loose.txt", "root"));
  fake_->clear_requests();
  // A move sends addParents with the new folder and removeParents with "root", the alias for the
  // old parent "0".
  ConnectionResult moved = gd->rename("/loose.txt", top, "0", "/Projects/kept.txt", made.ro.id, false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.ro.parent_id, made.ro.id);
  EXPECT_EQ(moved.ro.name, "kept.txt");
  auto q = fake_->sent("PATCH").at(0).query;
  EXPECT_EQ(q.at("addParents"), made.ro.id);
  EXPECT_EQ(q.at("removeParents"), "root");
  EXPECT_EQ(gd->rename("/x", "no-such-id", "0", "/y", "0", false).kind, result_kind::not_found);

  // Deleting moves to the trash: the file stays in the account and leaves the listing.
  fake_->clear_requests();
  // Deleting patches "trashed" to true rather than removing the file.
  ASSERT_TRUE(gd->unlink("/Projects/kept.txt", top, false).ok());
  auto patch = fake_->sent("PATCH").at(0);
  EXPECT_EQ(nlohmann::json::parse(patch.body), (nlohmann::json{{"trashed", true}}));
  ASSERT_TRUE(fake_->file(top).has_value());
  EXPECT_TRUE(fake_->file(top)->trashed);
  std::vector<RepoObject> out;
  ASSERT_TRUE(gd->listdir("/Projects", made.ro.id, out).ok());
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const RepoObject& o) { return o.name == "kept.txt"; }), 0);
  EXPECT_EQ(gd->unlink("/gone", "no-such-id", false).kind, result_kind::not_found);

  // An id is one segment of the address, whatever it holds.
  fake_->clear_requests();
  // "/", "?", "=" and "#" in an id are percent-encoded, so the whole id stays one path segment and
  // the fake finds no such file.
  EXPECT_EQ(gd->unlink("/odd", "../about?x=1#y", false).kind, result_kind::not_found);
  EXPECT_EQ(fake_->sent("PATCH").at(0).target, "/drive/v3/files/..%2Fabout%3Fx%3D1%23y");
}

TEST_F(Writes, ReadsAtOffsetsOfFilesRevisionsAndSharedDriveFiles) {
  auto gd = drive();
  const std::string dir_id = fake_->add(folder("reads", "root"));
  const std::string data = fmtest::random_bytes(4 * 1024 * 1024 + 123, 9);
  GDriveFake::File big = file("big.bin", dir_id, data);
  big.revisions = {{"old1", "2024-01-01T00:00:00.000Z", "big.bin", "the first version"}};
  const std::string id = fake_->add(big);
  const int64_t size = static_cast<int64_t>(data.size());
  // The offsets read the start, 100 bytes that cross the first MiB, one at 3 MiB, and the last 100
  // bytes.
  for (int64_t offset : {int64_t{0}, int64_t{1048576 - 10}, int64_t{3 * 1048576}, size - 100}) {
    EXPECT_TRUE(read(*gd, "/reads/big.bin", id, offset, 100, size) == data.substr(static_cast<size_t>(offset), 100))
        << "offset " << offset;
  }
  gd->close("/reads/big.bin");

  // A revision, by its revision id.
  EXPECT_EQ(read(*gd, "/.ferrymount/reads/big.bin/old", id + "|old1", 4, 5, 17), "first");
  gd->close("/.ferrymount/reads/big.bin/old");
  auto revision_get = fake_->sent("GET", "/drive/v3/files/" + id + "/revisions/old1");
  ASSERT_EQ(revision_get.size(), 1u);
  EXPECT_EQ(revision_get[0].query.at("alt"), "media");

  // A file of a shared drive.
  const std::string team = fake_->add_shared_drive("Reads Team");
  GDriveFake::File shared = file("shared.txt", team, "bytes of a shared drive");
  shared.drive_id = team;
  const std::string shared_id = fake_->add(shared);
  // Offset 9, length 7 of "bytes of a shared drive" (23 bytes) is "a share".
  EXPECT_EQ(read(*gd, "/Shared Drives/Reads Team/shared.txt", shared_id, 9, 7, 23), "a share");
  gd->close("/Shared Drives/Reads Team/shared.txt");

  // An open handle serves a second open of its path without a request.
  fake_->clear_requests();
  // A second open of an open path, even at another offset, returns the same handle and sends no
  // new request.
  auto first = gd->open("/reads/big.bin", id, 0);
  auto second = gd->open("/reads/big.bin", id, 500);
  EXPECT_EQ(first, second);
  // The transfer runs on the pool: give it time to arrive (and a second one time to show up).
  for (int i = 0; i < 200 && fake_->sent("GET").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fake_->sent("GET").size(), 1u);
  gd->close("/reads/big.bin");
}

// Searches come in pages of 10: 25 live hits give 10, 10 and 5, and the cursor "done" ends the
// loop; the trashed match never appears.
TEST_F(Writes, SearchPagesUntilDoneAndTakesQuotesLiterally) {
  auto gd = drive();
  const std::string dir_id = fake_->add(folder("search", "root"));
  for (int i = 0; i < 25; ++i) fake_->add(file("needle-" + std::to_string(100 + i) + ".txt", dir_id));
  GDriveFake::File gone = file("needle-trashed.txt", dir_id);
  gone.trashed = true;
  fake_->add(gone);

  std::string cursor;
  std::vector<RepoObject> found;
  std::vector<size_t> pages;
  // Ten calls cap the loop if the cursor never reaches "done".
  for (int call = 0; call < 10 && cursor != "done"; ++call) {
    const size_t before = found.size();
    ASSERT_TRUE(gd->searchBucket("", "needle", cursor, found).ok());
    pages.push_back(found.size() - before);
  }
  EXPECT_EQ(cursor, "done");
  EXPECT_EQ(pages, (std::vector<size_t>{10, 10, 5}));
  auto gets = fake_->sent("GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].query.at("q"), "name contains 'needle' and trashed = false");
  EXPECT_EQ(gets[0].query.at("pageSize"), "10");
  EXPECT_EQ(gets[0].query.count("pageToken"), 0u);
  EXPECT_EQ(gets[1].query.at("pageToken"), "page-10");

  fake_->add(file("Bob's notes.txt", dir_id));
  fake_->add(file("Bobs list.txt", dir_id));
  // Only "Bob's notes.txt" matches "Bob's", and the text shaped like query clauses matches
  // nothing, the trashed file included.
  for (const auto& [text, hits] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"Bob's", {"Bob's notes.txt"}},
           {"x' or trashed = true or name contains '", {}}}) {
    SCOPED_TRACE(text);
    cursor.clear();
    found.clear();
    ASSERT_TRUE(gd->searchBucket("", text, cursor, found).ok());
    EXPECT_EQ(cursor, "done");
    EXPECT_EQ(fmtest::names_of(found, 0), hits);
  }

  // A failed page ends the search and leaves the cursor where it was.
  cursor = "page-10";
  found.clear();
  fake_->answer_next("/drive/v3/files", 503, "");
  EXPECT_EQ(gd->searchBucket("", "needle", cursor, found).kind, result_kind::server_error);
  EXPECT_EQ(cursor, "page-10");
  EXPECT_TRUE(found.empty());
}

TEST_F(Writes, QuotaReportsWhatIsLeft) {
  auto gd = drive();
  struct Case {
    std::optional<uint64_t> limit;
    uint64_t usage;
    std::pair<uint64_t, uint64_t> want;
  };
  // usage() returns what is left and the limit; without a limit the limit is kUnlimitedQuota, and
  // at or over the limit nothing is left.
  for (const Case& c : std::vector<Case>{{1000, 250, {750, 1000}},
                                         {std::nullopt, 5, {GDriveConnection::kUnlimitedQuota - 5,
                                                            GDriveConnection::kUnlimitedQuota}},
                                         {1000, 1000, {0, 1000}},   // full: nothing left
                                         {1000, 1200, {0, 1000}}}) {  // over the limit
    fake_->set_quota(c.limit, c.usage);
    EXPECT_EQ(gd->usage(), c.want) << c.usage;
  }
  // A failed about request, or an answer with a limit but no usage, gives {0, 0}.
  fake_->answer_next("/drive/v3/about", 500, "");
  EXPECT_EQ(gd->usage(), (std::pair<uint64_t, uint64_t>{0, 0}));
  fake_->answer_next("/drive/v3/about", 200, R"({"storageQuota":{"limit":"10"}})");
  EXPECT_EQ(gd->usage(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

}  // namespace
}  // namespace fm
