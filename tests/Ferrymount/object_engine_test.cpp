// The application's commands against a real drive engine serving S3 drives on s3rver and
// moto_server: engine control (a "shutdown" stops the drive), a search, and setting changes
// read back through the same client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"
#include "bucket_fixture.h"
#include "engine_drive.h"
#include "cache/FilesDB.h"
#include "engine/Boldsync.h"
#include "engine/QuitFlag.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/message_port.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

using ferrymount::FmMessages;
using nlohmann::json;
using namespace std::chrono_literals;

void keep(const void* object) { keepForever(object); }

// One reply of a one-reply command, waited for; "<no answer>" when none came in time.
struct Answer {
  std::string text = "<no answer>";
  bool onMain = false;
};

// Runs one command through a fresh Calls and waits up to limit for its first completion; any later
// completions are ignored. An error becomes "<error " plus the error's text plus ">", so a test
// can tell it apart from a reply that reads "error" by checking whether the text begins with
// "<error". On timeout the default "<no answer>" is returned, with onMain false.
Answer ask(const std::function<void(FmMessages::CommandCompletion)>& call, std::chrono::seconds limit = 20s) {
  auto calls = std::make_shared<Calls>();
  call(calls->completion());
  Answer answer;
  if (!calls->waitFor(1, limit)) return answer;
  const auto got = calls->calls()[0];
  answer.text = got.error ? "<error " + got.error->text() + ">" : got.text;
  answer.onMain = got.onMain;
  return answer;
}

// Matches keys without regard to case by lowering only the key, so name must already be lower
// case: "X-Amz-Storage-Class" matches "x-amz-storage-class". A missing header gives an empty
// string; a matching value that is not a JSON string makes get throw.
std::string header(const json& headers, const std::string& name) {
  for (const auto& [key, value] : headers.items()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return value.get<std::string>();
  }
  return "";
}

// The same key serves as both access key and secret. release() takes the connection out of its
// unique_ptr, so the raw pointer handed to keep and then to EngineDrive has no other owner.
fm::S3Connection* drive(const std::string& peer, const std::string& key) {
  auto* s3 = s3_drive(peer_url(peer) + "/", key, key).release();
  keep(s3);
  return s3;
}

TEST(ObjectEngineTest, S3rverStatusASearchToTheEndAndShutdown) {
  if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string bucket = bucket_name("objects-");
  ASSERT_EQ(aws_cli("s3rver", "S3RVER", {"s3api", "create-bucket", "--bucket", bucket}).status, 0);
  TempDir files("objects");
  // Exactly these three names must come back from the search with an empty query.
  for (const char* name : {"cat.jpg", "cat-2.jpg", "dog.jpg"}) write_file(files / name, "x");
  ASSERT_EQ(aws_cli("s3rver", "S3RVER",
                    {"s3", "cp", "--recursive", "--quiet", files.path().string(), "s3://" + bucket + "/"})
                .status,
            0);
  EngineDrive engine(drive("s3rver", "S3RVER"));
  FmMessages& messages = FmMessages::sharedInstance();

  const Answer status = ask([&](auto done) { messages.status(engine.id, done); });
  EXPECT_EQ(status.text, "active");
  EXPECT_FALSE(status.onMain);

  auto calls = std::make_shared<Calls>();
  auto record = calls->completion();
  // Returning 1 keeps the request open while a page says more is true; an error, a page without
  // "more" or with more false ends it with 0.
  messages.searchBucket(bucket, "", engine.id, [record](const std::string& page, const ferrymount::ReplyError& e) {
    record(page, e);
    return !e && json::parse(page).value("more", false) ? 1 : 0;
  });
  std::set<std::string> names;
  // Polls for up to 200 × 50 ms = 10 s. It stops early only when the last page carries an error or
  // says more is false. A last page without a "more" key keeps it polling until the limit.
  for (int i = 0; i < 200; ++i) {
    const auto got = calls->calls();
    if (!got.empty() && (got.back().error || !json::parse(got.back().text).value("more", true))) break;
    std::this_thread::sleep_for(50ms);
  }
  for (const auto& call : calls->calls()) {
    ASSERT_FALSE(call.error.has_value());
    const json page = json::parse(call.text);
    EXPECT_EQ(page["status"], "success");
    for (const json& item : page["items"]) names.insert(item["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"cat.jpg", "cat-2.jpg", "dog.jpg"}));
  // "shutdown" is answered, and the engine stops the drive: its port goes away.
  EXPECT_EQ(ask([&](auto done) { messages.shutdown(engine.id, done); }).text, "ok");
  // create_remote stops returning a port once the engine has stopped the drive.
  EXPECT_TRUE(eventually(
      [&] { return !fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine.id)); }));
  // Asked again, the stopped drive says nothing of being active: the client reports an error.
  const Answer after = ask([&](auto done) { messages.status(engine.id, done); });
  // rfind from position 0 returns 0 only when the text starts with "<error".
  EXPECT_EQ(after.text.rfind("<error", 0), 0u) << after.text;
}

TEST(ObjectEngineTest, MotoVersioningAndStorageClassChangesReadBack) {
  if (!peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  EngineDrive engine(drive("moto", "testing"));
  FmMessages& messages = FmMessages::sharedInstance();
  const std::string bucket = bucket_name("versions-");

  EXPECT_EQ(ask([&](auto done) { messages.status(engine.id, done); }).text, "active");
  EXPECT_EQ(json::parse(ask([&](auto done) { messages.createBucket(bucket, "us-east-1", engine.id, done); }).text),
            json({{"status", "success"}}));

  // Versioning: the change is made with the bare bucket name and read with "/" + name.
  for (const auto& [enable, state] : {std::pair{true, "Enabled"}, std::pair{false, "Suspended"}}) {
    SCOPED_TRACE(state);
    // Each state is set with the bare bucket name and read back with "/" plus the name. The check
    // looks for the XML Status element in the reply.
    EXPECT_EQ(ask([&](auto done) { messages.setBucketVersioning(bucket, enable, engine.id, done); }).text,
              R"({"status":"success"})");
    const Answer read = ask([&](auto done) { messages.getBucketVersioning("/" + bucket, engine.id, done); });
    EXPECT_NE(read.text.find(std::string("<Status>") + state + "</Status>"), std::string::npos) << read.text;
    EXPECT_TRUE(read.onMain);
  }

  // Storage class: a copy of the object onto itself, seen in its metadata afterwards.
  TempDir staging("object");
  write_file(staging / "body", "hello");
  ASSERT_EQ(aws_cli("moto", "testing",
                    {"s3api", "put-object", "--bucket", bucket, "--key", "a.txt", "--body", (staging / "body").string()})
                .status,
            0);
  const std::string object = "/" + bucket + "/a.txt";
  const Answer changed = ask([&](auto done) { messages.setObjectStorageClass(object, "STANDARD_IA", engine.id, done); });
  // Compared with the plain text "error", which is how the engine answers a refused change, as the
  // unknown class below shows. A completion error would read "<error ...>" instead.
  EXPECT_NE(changed.text, "error");
  EXPECT_FALSE(changed.onMain);
  const Answer metadata = ask([&](auto done) { messages.getObjectMetadata(object, engine.id, done); });
  EXPECT_TRUE(metadata.onMain);
  // With exceptions turned off, text that is not JSON parses to a discarded value. is_object then
  // fails and prints the reply instead of throwing.
  const json headers = json::parse(metadata.text, nullptr, false);
  ASSERT_TRUE(headers.is_object()) << metadata.text;
  EXPECT_EQ(header(headers, "x-amz-storage-class"), "STANDARD_IA") << metadata.text;
  // And a class the service does not know changes nothing.
  EXPECT_EQ(ask([&](auto done) { messages.setObjectStorageClass(object, "NO_SUCH_CLASS", engine.id, done); }).text,
            "error");
  // The metadata is read again to show that the refused change left the earlier STANDARD_IA class
  // in place.
  const json after = json::parse(ask([&](auto done) { messages.getObjectMetadata(object, engine.id, done); }).text,
                                 nullptr, false);
  EXPECT_EQ(header(after, "x-amz-storage-class"), "STANDARD_IA");
}

}  // namespace
}  // namespace fmtest
