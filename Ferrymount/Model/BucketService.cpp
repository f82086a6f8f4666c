/*
 * Gives the base service's answers for drives without bucket settings or item paths, and an engine
 * service that puts every request on one serial queue. Each queued block calls the message client
 * from that queue, so the caller returns at once. Every reply error becomes a reason text before
 * it reaches the caller's handler.
 */
#include "Ferrymount/Model/BucketService.h"

#include "Ferrymount/FmMessages.h"
#include "platform/dispatch.h"

namespace ferrymount {

// The base answer comes at once on the caller's thread, with an empty reply and a failure text.
void BucketService::bucketCommand(const QString&, const nlohmann::json&, ReplyHandler onReply) {
  onReply("", QStringLiteral("This drive has no bucket settings"));
}

void BucketService::pathForIdentifier(const QString&, const QString&, ReplyHandler onReply) {
  onReply("", QStringLiteral("This drive has no item paths"));
}

namespace {

// An unreachable engine gets a fixed sentence; any other error is shown in the error's own text.
QString reasonOf(const fm::fileprovider::Error& error) {
  if (error == serverUnreachableError()) return QStringLiteral("The drive's engine cannot be reached");
  return QString::fromStdString(error.text());
}

class EngineBucketService : public BucketService {
 public:
  void searchBucket(const QString& engine, const QString& bucket, const QString& text, PageHandler onPage,
                    std::function<bool()> wanted) override {
    // The arguments are turned into std::string copies, so the queued block keeps nothing of the
    // caller's QStrings.
    queue_->async([engine = engine.toStdString(), bucket = bucket.toStdString(), text = text.toStdString(),
                   onPage = std::move(onPage), wanted = std::move(wanted)] {
      // Keystrokes typed while an engine that is not there is looked for would each wait for it
      // in turn: only the search still wanted goes.
      if (wanted && !wanted()) return;
      FmMessages::sharedInstance().searchBucket(
          bucket, text, engine, [onPage](const std::string& page, const ReplyError& error) {
            // An error ends the search: the page handler hears the reason with an empty page, and
            // no further page is asked for.
            if (error) {
              onPage("", reasonOf(*error));
              return 0;
            }
            // The page handler's answer decides whether the message client goes on to the next
            // page.
            return onPage(page, std::nullopt) ? 1 : 0;
          });
    });
  }

  void getBuckets(const QString& engine, ReplyHandler onReply) override {
    queue_->async([engine = engine.toStdString(), onReply = std::move(onReply)] {
      FmMessages::sharedInstance().getBuckets(engine, [onReply](const std::string& reply, const ReplyError& error) {
        onReply(reply, error ? std::optional<QString>(reasonOf(*error)) : std::nullopt);
      });
    });
  }

  void bucketCommand(const QString& engine, const nlohmann::json& request, ReplyHandler onReply) override {
    // The JSON request is copied into the block, so the caller's object may change or go away once
    // this returns.
    queue_->async([engine = engine.toStdString(), request, onReply = std::move(onReply)] {
      FmMessages::sharedInstance().sendCommand(
          engine, request, Delivery::callerThread, FmMessages::CompletionQueue::reply,
          [onReply](const std::string& reply, const ReplyError& error) {
            onReply(reply, error ? std::optional<QString>(reasonOf(*error)) : std::nullopt);
          });
    });
  }

  void pathForIdentifier(const QString& engine, const QString& identifier, ReplyHandler onReply) override {
    queue_->async([engine = engine.toStdString(), identifier = identifier.toStdString(), onReply = std::move(onReply)] {
      FmMessages::sharedInstance().pathForIdentifier(identifier, engine,
                                                     [onReply](const std::string& reply, const ReplyError& error) {
                                                       onReply(reply, error ? std::optional<QString>(reasonOf(*error))
                                                                            : std::nullopt);
                                                     });
    });
  }

 private:
  // One queue keeps the requests in the order they were asked for.
  std::shared_ptr<fm::DispatchQueue> queue_ = fm::DispatchQueue::serial("com.ferrymount.buckets");
};

}  // namespace

// Each call builds a new engine service with its own queue member.
std::shared_ptr<BucketService> engineBucketService() { return std::make_shared<EngineBucketService>(); }

}  // namespace ferrymount
