// How the windows reach a drive's engine for its buckets and for a bucket search. The engine's
// message port serves both; the engine control that runs the engines may put its own service in
// the store's place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include <nlohmann/json.hpp>

namespace ferrymount {

class BucketService {
 public:
  virtual ~BucketService() = default;

  // Called once per page, on any thread, with the page's text or, when the engine cannot be
  // reached, with the reason; returns true to take the next page, false to end the search.
  using PageHandler = std::function<bool(const std::string& page, const std::optional<QString>& failure)>;
  // Called once, on any thread, with the engine's reply or the reason it could not be asked.
  using ReplyHandler = std::function<void(const std::string& reply, const std::optional<QString>& failure)>;

  // Searches the drive with engine id `engine` for `text`, below the bucket (empty: the drive's
  // top). Returns at once; the pages come to `onPage`. A search whose `wanted` answers false by
  // the time it would be sent is dropped unsent, and `onPage` is never called.
  virtual void searchBucket(const QString& engine, const QString& bucket, const QString& text, PageHandler onPage,
                            std::function<bool()> wanted = {}) = 0;
  // The drive's buckets as the engine's "getBuckets" reply. Returns at once.
  virtual void getBuckets(const QString& engine, ReplyHandler onReply) = 0;
  // One bucket settings command (a read or a change), answered once. Returns at once; commands
  // go in the order they were asked for. A service without bucket settings says so.
  virtual void bucketCommand(const QString& engine, const nlohmann::json& request, ReplyHandler onReply);
  // The path the engine records for an item identifier, answered once. Returns at once.
  virtual void pathForIdentifier(const QString& engine, const QString& identifier, ReplyHandler onReply);
};

// The engines' message ports, through the message client. Finding an engine's port may take a
// while when it is not there, so each request is sent from a queue of its own, never from the
// caller's thread.
std::shared_ptr<BucketService> engineBucketService();

}  // namespace ferrymount
