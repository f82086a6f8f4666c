#include "Ferrymount/FmMessages.h"

#include <cerrno>
#include <climits>
#include <thread>
#include <utility>
#include <vector>

#include "Ferrymount/FileProviderDomain.h"
#include "Ferrymount/Logger.h"
#include "platform/dispatch.h"

namespace ferrymount {

namespace fp = fm::fileprovider;

fp::Error serverUnreachableError() { return fp::Error(fp::file_provider_error_domain, fp::fp_error::server_unreachable); }

std::string engineIdentifier(const std::string& identifier) {
  return identifier == kRootContainerIdentifier ? std::string("0") : identifier;
}

namespace {

Logger& messageLogger() { return Logger::shared(); }

std::shared_ptr<fm::DispatchQueue> replyQueue() { return fm::DispatchQueue::global(fm::DispatchPriority::background); }

// Reply ports are read on a global queue rather than on the main queue: the main queue sends
// requests, and a send waits while the engine's input is full. The engine in turn waits while its
// replies to us are not read, so replies read on the main queue could hold both sides until the
// send timeouts fail every request in flight. On a concurrent queue each engine's replies are still
// read in order, and each reply reaches the callback without a further hop.
std::shared_ptr<fm::DispatchQueue> replyPortQueue() { return fm::DispatchQueue::global(); }

// What went wrong, in the framework's words when it gave some.
std::string whatFailed(const FileProviderError& error) {
  if (const auto& cause = error.cause()) {
    return cause->localized_description.empty() ? cause->text() : cause->localized_description;
  }
  return error.description();
}

void reconnectInBackground() {
  fm::DispatchQueue::global()->async([] {
    if (auto error = reconnectDomain()) {
      messageLogger().warning("Could not mark the drives' folders as connected again", {{"error", whatFailed(*error)}});
    }
  });
}

// With no File Provider host running, or none of the application's folders registered with it,
// there are no folders to mark (so it goes while the application and the host stop together).
bool noFoldersToMark(const FileProviderError& error) {
  if (error.kind() == FileProviderError::Kind::domainNotFound) return true;
  const auto& cause = error.cause();
  return cause && cause->domain == fp::file_provider_error_domain &&
         (cause->code == fp::fp_error::provider_not_found || cause->code == fp::fp_error::provider_domain_not_found);
}

void disconnectInBackground() {
  fm::DispatchQueue::global()->async([] {
    const auto error = disconnectDomain();
    if (!error) return;
    if (noFoldersToMark(*error)) {
      messageLogger().debug("No drives' folders to mark as disconnected", {{"reason", whatFailed(*error)}});
      return;
    }
    messageLogger().warning("Could not mark the drives' folders as disconnected", {{"error", whatFailed(*error)}});
  });
}

}  // namespace

FmMessages& FmMessages::sharedInstance() {
  // Never destroyed: port callbacks and queued handlers may run while the process ends.
  static FmMessages* instance = new FmMessages();
  return *instance;
}

FmMessages::FmMessages() : fmMessagesName_(kExtensionClient) {}

std::string FmMessages::fmMessagesName() const {
  std::lock_guard lock(stateMutex_);
  return fmMessagesName_;
}

void FmMessages::setFmMessagesName(std::string name) {
  std::lock_guard lock(stateMutex_);
  fmMessagesName_ = std::move(name);
}

bool FmMessages::connected() const {
  std::lock_guard lock(stateMutex_);
  return !machPorts_.empty();
}

std::int32_t FmMessages::messageIdentifier() const {
  std::lock_guard lock(stateMutex_);
  return messageIdentifier_;
}

std::size_t FmMessages::pendingRequests() const {
  std::lock_guard lock(stateMutex_);
  return completionBlocks_.size();
}

std::shared_ptr<fm::MessagePort> FmMessages::port(const std::string& domain, bool /*canRetry*/) {
  if (domain == kNoEngineDomain) return nullptr;

  std::shared_ptr<fm::MessagePort> server;
  {
    std::lock_guard lock(stateMutex_);
    auto found = machPorts_.find(domain);
    if (found != machPorts_.end()) server = found->second;
  }
  if (server) {
    // A reply port lost since the server port was found is made again: without one, no reply
    // could reach this process and the request would never end.
    return replyPort(domain, true) ? server : nullptr;
  }

  const std::string serverName = kServerPortPrefix + domain;
  for (int attempt = 0; attempt < portAttempts && !server; ++attempt) {
    server = fm::MessagePort::create_remote(serverName);
    if (!server) {
      messageLogger().warning("failed to create fmserver port for " + serverName);
      fm::BlockingScope blocking;
      std::this_thread::sleep_for(portRetrySleep);
    }
  }
  if (!server) {
    messageLogger().error("failed to create fmserver port for " + serverName + " and exhausted retries.");
    return nullptr;
  }
  messageLogger().info("Existing fmserver port found for " + serverName + ".");
  bool stored = false;
  {
    std::lock_guard lock(stateMutex_);
    auto [at, inserted] = machPorts_.try_emplace(domain, server);
    if (inserted) {
      stored = true;
    } else {
      server = at->second;  // another caller found it first; ours is released unused
    }
  }
  if (stored) {
    server->set_invalidation_callback([this, raw = server.get()] { onServerPortInvalidated(raw); });
    reconnectInBackground();
  }
  return replyPort(domain, false) ? server : nullptr;
}

std::shared_ptr<fm::MessagePort> FmMessages::replyPort(const std::string& domain, bool quiet) {
  std::lock_guard creating(replyPortMutex_);
  std::string name;
  {
    std::lock_guard lock(stateMutex_);
    name = kPortPrefix + fmMessagesName_ + "." + domain;
    auto found = remoteMachPorts_.find(domain);
    if (found != remoteMachPorts_.end() && found->second->is_valid()) {
      // The name is the one the port was made with, not the current client name.
      if (!quiet) messageLogger().debug("Found remote port in fmmessages: " + found->second->name());
      return found->second;
    }
  }
  auto local = fm::MessagePort::create_local(
      name, [this](std::int32_t msgid, std::string&& data) { return onReply(msgid, std::move(data)); });
  if (!local) {
    messageLogger().warning("failed to find or create remote port in fmmessages: " + name);
    return nullptr;
  }
  {
    std::lock_guard lock(stateMutex_);
    remoteMachPorts_[domain] = local;
  }
  local->set_invalidation_callback([this, raw = local.get()] { onReplyPortInvalidated(raw); });
  local->set_dispatch_queue(replyPortQueue());
  messageLogger().debug("Created remote port in fmmessages: " + name);
  return local;
}

std::optional<std::string> FmMessages::writeJSON(const nlohmann::json& request) {
  try {
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool FmMessages::sendRequest(const std::string& domain, const nlohmann::json& request, ReplyHandler handler,
                             Delivery delivery, SendFailureLog onSendFailure) {
  auto server = port(domain);
  if (!server) {
    handler("", serverUnreachableError());
    return false;
  }
  auto data = writeJSON(request);
  if (!data) {
    handler("", fp::Error::posix(EINVAL));
    return true;
  }
  sendData(domain, std::move(server), std::move(*data), std::move(handler), delivery, std::move(onSendFailure));
  return true;
}

void FmMessages::sendData(const std::string& domain, std::shared_ptr<fm::MessagePort> server, std::string data,
                          ReplyHandler handler, Delivery delivery, SendFailureLog onSendFailure) {
  if (delivery == Delivery::callerThread) {
    registerAndSend(domain, server, data, std::move(handler), onSendFailure);
    return;
  }
  fm::DispatchQueue::main()->async([this, domain, server = std::move(server), data = std::move(data),
                                    handler = std::move(handler), onSendFailure = std::move(onSendFailure)]() mutable {
    registerAndSend(domain, server, data, std::move(handler), onSendFailure);
  });
}

void FmMessages::registerAndSend(const std::string& domain, const std::shared_ptr<fm::MessagePort>& server,
                                 const std::string& data, ReplyHandler handler, const SendFailureLog& onSendFailure) {
  auto pending = std::make_shared<Pending>();
  pending->handler = std::move(handler);
  pending->domain = domain;

  std::int32_t msgid = 0;
  fm::MessagePortStatus status;
  {
    std::lock_guard sending(sendMutex_);
    {
      std::lock_guard lock(stateMutex_);
      msgid = messageIdentifier_;
      // Registered before the send, so no reply can arrive for an id not yet known.
      completionBlocks_[msgid] = pending;
    }
    fm::BlockingScope blocking;
    status = server->send(msgid, data, sendTimeout, std::chrono::seconds(0));
    std::lock_guard lock(stateMutex_);
    // Every attempt uses up its id. Past the largest id the count starts again at 1, passing over
    // ids of requests still pending.
    do {
      messageIdentifier_ = messageIdentifier_ == INT32_MAX ? 1 : messageIdentifier_ + 1;
    } while (completionBlocks_.count(messageIdentifier_) != 0);
  }
  if (status == fm::MessagePortStatus::success) return;

  if (onSendFailure) onSendFailure(static_cast<std::int32_t>(status));
  bool mine = false;
  {
    std::lock_guard lock(stateMutex_);
    auto found = completionBlocks_.find(msgid);
    if (found != completionBlocks_.end() && found->second == pending) {
      completionBlocks_.erase(found);
      mine = true;
    }
  }
  if (mine) endWithError(msgid, std::move(pending), serverUnreachableError());
}

void FmMessages::endNow(const std::shared_ptr<Pending>& pending, const fp::Error& error) {
  std::lock_guard lock(pending->mutex);
  if (pending->finished) return;
  pending->finished = true;
  pending->handler("", error);
}

void FmMessages::endWithError(std::int32_t msgid, std::shared_ptr<Pending> pending, fp::Error error) {
  {
    std::lock_guard inbox(pending->inboxMutex);
    pending->ending = std::move(error);
    if (pending->draining) return;  // the running task ends it after the replies it holds
    pending->draining = true;
  }
  drain(msgid, std::move(pending));
}

void FmMessages::drain(std::int32_t msgid, std::shared_ptr<Pending> pending) {
  replyQueue()->async([this, msgid, pending = std::move(pending)] {
    for (;;) {
      std::string text;
      std::optional<fp::Error> ending;
      {
        std::lock_guard inbox(pending->inboxMutex);
        if (pending->inbox.empty()) {
          pending->draining = false;
          ending = std::exchange(pending->ending, std::nullopt);
          if (!ending) return;
        } else {
          text = std::move(pending->inbox.front());
          pending->inbox.pop_front();
        }
      }
      if (ending) {
        endNow(pending, *ending);
        return;
      }
      std::lock_guard lock(pending->mutex);
      if (pending->finished) continue;  // a reply that came after the final one
      if (pending->handler(std::move(text), std::nullopt) != 0) continue;
      pending->finished = true;
      std::lock_guard state(stateMutex_);
      auto found = completionBlocks_.find(msgid);
      if (found != completionBlocks_.end() && found->second == pending) completionBlocks_.erase(found);
    }
  });
}

std::optional<std::string> FmMessages::onReply(std::int32_t msgid, std::string data) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(stateMutex_);
    auto found = completionBlocks_.find(msgid);
    if (found != completionBlocks_.end()) pending = found->second;
  }
  // Nobody waits for this id (finished, ended, or never ours): a sender that waits for an answer
  // learns that nothing more is wanted.
  if (!pending) return std::string("canceled");
  if (pending->finished) return std::string("canceled");
  {
    std::lock_guard inbox(pending->inboxMutex);
    pending->inbox.push_back(std::move(data));  // a long listing is kept once, as it came
    if (pending->draining) return std::nullopt;  // the running task takes it in turn
    pending->draining = true;
  }
  drain(msgid, std::move(pending));
  return std::nullopt;
}

void FmMessages::onServerPortInvalidated(const fm::MessagePort* port) {
  messageLogger().debug("INVALIDATE PORT");
  std::vector<std::pair<std::int32_t, std::shared_ptr<Pending>>> ended;
  {
    std::lock_guard lock(stateMutex_);
    std::string domain;
    for (auto it = machPorts_.begin(); it != machPorts_.end();) {
      if (it->second.get() == port) {
        domain = it->first;
        it = machPorts_.erase(it);
      } else {
        ++it;
      }
    }
    // Only the requests that went to this engine end: other drives' engines still answer theirs.
    if (!domain.empty()) {
      for (auto it = completionBlocks_.begin(); it != completionBlocks_.end();) {
        if (it->second->domain == domain) {
          ended.emplace_back(it->first, it->second);
          it = completionBlocks_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& [msgid, pending] : ended) endWithError(msgid, std::move(pending), serverUnreachableError());
  disconnectInBackground();
}

void FmMessages::onReplyPortInvalidated(const fm::MessagePort* port) {
  {
    std::lock_guard lock(stateMutex_);
    for (auto it = remoteMachPorts_.begin(); it != remoteMachPorts_.end();) {
      if (it->second.get() == port) {
        it = remoteMachPorts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  disconnectInBackground();
}

}  // namespace ferrymount
