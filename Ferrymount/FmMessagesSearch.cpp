// The application's commands: how each is sent and completed, the paged bucket search and the
// item path.
#include <cerrno>
#include <string>
#include <utility>

#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"
#include "platform/dispatch.h"

namespace ferrymount {

namespace fp = fm::fileprovider;

namespace {

// Finds the server port, writes the request and hands it to the generic send. When nothing can be
// sent, `failNow` is told why on the caller's thread and the handler is never called.
bool sendApplicationRequest(FmMessages& messages, const std::string& domain, const nlohmann::json& request,
                            Delivery delivery, const std::function<void(const fp::Error&)>& failNow,
                            ReplyHandler handler, SendFailureLog onSendFailure) {
  auto server = messages.port(domain);
  if (!server) {
    failNow(serverUnreachableError());
    return false;
  }
  std::string data;
  try {
    data = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 cannot go into the request. The caller still hears of it, so no
    // window waits for an answer that cannot come.
    Logger::shared().error(e.what());
    failNow(fp::Error::posix(EINVAL));
    return false;
  }
  messages.sendData(domain, std::move(server), std::move(data), std::move(handler), delivery,
                    std::move(onSendFailure));
  return true;
}

}  // namespace

bool FmMessages::sendCommand(const std::string& domain, const nlohmann::json& request, Delivery delivery,
                             CompletionQueue queue, CommandCompletion completion, SendFailureLog onSendFailure) {
  ReplyHandler handler;
  if (queue == CompletionQueue::main) {
    handler = [completion](const std::string& reply, const ReplyError& error) {
      fm::DispatchQueue::main()->async([completion, reply, error] { completion(reply, error); });
      return 0;
    };
  } else {
    handler = [completion](const std::string& reply, const ReplyError& error) {
      completion(reply, error);
      return 0;
    };
  }
  return sendApplicationRequest(
      *this, domain, request, delivery, [&completion](const fp::Error& error) { completion("", error); },
      std::move(handler), std::move(onSendFailure));
}

void FmMessages::searchBucket(const std::string& bucket, const std::string& searchString, const std::string& domain,
                              SearchCompletion completion) {
  const nlohmann::json request = {{"command", "searchBucket"}, {"identifier", bucket}, {"searchString", searchString}};
  // Each page goes to the completion as it is; once the completion returns 0 the next page finds
  // no handler, is answered "canceled", and the engine stops.
  sendApplicationRequest(
      *this, domain, request, Delivery::mainQueue, [&completion](const fp::Error& error) { completion("", error); },
      [completion](const std::string& page, const ReplyError& error) { return completion(page, error); }, {});
}

void FmMessages::pathForIdentifier(const std::string& identifier, const std::string& domain,
                                   CommandCompletion completion) {
  sendCommand(domain, {{"command", "pathForIdentifier"}, {"identifier", engineIdentifier(identifier)}},
              Delivery::mainQueue, CompletionQueue::reply, std::move(completion), [](std::int32_t status) {
                Logger::shared().warning("pathForIdentifier couldn't send " + std::to_string(status));
              });
}

}  // namespace ferrymount
