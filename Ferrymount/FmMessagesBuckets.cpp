// Bucket settings commands: each sends one request with the bucket identifier (the root container
// read as "0") and hands the engine's one reply to its caller unparsed. Reads, and the encryption
// change the panes show at once, complete on the main queue; the other changes on the reply queue.
#include <string>
#include <utility>

#include "Ferrymount/FmMessages.h"

namespace ferrymount {

namespace {

using Queue = FmMessages::CompletionQueue;

// Builds the shared request body: the command name plus the bucket identifier, with the root
// container identifier going out as "0". Setters add their own field to the returned object before
// sending it.
nlohmann::json bucketRequest(const char* command, const std::string& identifier) {
  return {{"command", command}, {"identifier", engineIdentifier(identifier)}};
}

}  // namespace

// Delivery::callerThread means the port lookup, registration and send all happen before this
// returns, so the call can block for up to ten port attempts 0.25 s apart. Queue::main keeps the
// completion out of the call, except when there is no server port: then it runs here, at once,
// with the server-unreachable error.
void FmMessages::getACL(const std::string& identifier, const std::string& domain, CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getACL", identifier), Delivery::callerThread, Queue::main, std::move(completion));
}

// The return value of sendCommand is dropped by every member here except getBuckets. Callers learn
// that nothing was sent only through the completion's error.
void FmMessages::getBucketPolicy(const std::string& identifier, const std::string& domain,
                                 CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getBucketPolicy", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

// The policy goes as a JSON string field and is not parsed or checked here. Text that is not UTF-8
// makes sendCommand end the request without sending it. The change completes on the reply queue,
// not the main queue.
void FmMessages::setBucketPolicy(const std::string& identifier, const std::string& policy, const std::string& domain,
                                 CommandCompletion completion) {
  auto request = bucketRequest("setBucketPolicy", identifier);
  request["policy"] = policy;
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::getBucketReplication(const std::string& identifier, const std::string& domain,
                                      CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getBucketReplication", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

// Same shape as setBucketPolicy: one extra string field, completion on the reply queue.
void FmMessages::setBucketReplication(const std::string& identifier, const std::string& replication,
                                      const std::string& domain, CommandCompletion completion) {
  auto request = bucketRequest("setBucketReplication", identifier);
  request["replication"] = replication;
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::getBucketCORS(const std::string& identifier, const std::string& domain, CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getBucketCORS", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

// The CORS text goes unparsed as the "cors" field.
void FmMessages::setBucketCORS(const std::string& identifier, const std::string& cors, const std::string& domain,
                               CommandCompletion completion) {
  auto request = bucketRequest("setBucketCORS", identifier);
  request["cors"] = cors;
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::getBucketLifecycle(const std::string& identifier, const std::string& domain,
                                    CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getBucketLifecycle", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

// The lifecycle text goes unparsed as the "lifecycle" field. Completion is on the reply queue.
void FmMessages::setBucketLifecycle(const std::string& identifier, const std::string& lifecycle,
                                    const std::string& domain, CommandCompletion completion) {
  auto request = bucketRequest("setBucketLifecycle", identifier);
  request["lifecycle"] = lifecycle;
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::getBucketVersioning(const std::string& identifier, const std::string& domain,
                                     CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getBucketVersioning", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

void FmMessages::getBucketAcceleration(const std::string& identifier, const std::string& domain,
                                       CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getBucketAcceleration", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

// Unlike the other setters, the flag is a JSON boolean rather than text. So this request never
// fails the UTF-8 check over its own field.
void FmMessages::setBucketAcceleration(const std::string& identifier, bool enable, const std::string& domain,
                                       CommandCompletion completion) {
  auto request = bucketRequest("setBucketAcceleration", identifier);
  request["enable"] = enable;  // a JSON boolean: the engine takes no text here
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::getBucketEncryption(const std::string& identifier, const std::string& domain,
                                     CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getBucketEncryption", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

// This is the one bucket change that completes on the main queue. Both fields are always present,
// even when one of them is an empty string.
void FmMessages::setBucketEncryption(const std::string& identifier, const std::string& encryptionType,
                                     const std::string& encryptionKeyID, const std::string& domain,
                                     CommandCompletion completion) {
  auto request = bucketRequest("setBucketEncryption", identifier);
  request["encryptionType"] = encryptionType;
  request["encryptionKeyID"] = encryptionKeyID;
  sendCommand(domain, request, Delivery::callerThread, Queue::main, std::move(completion));
}

void FmMessages::getBucketLogging(const std::string& identifier, const std::string& domain,
                                  CommandCompletion completion) {
  sendCommand(domain, bucketRequest("getBucketLogging", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

// The request is fixed ASCII, so sendCommand returns false only when no server port was found. A
// nullopt return means the request was sent, not that the listing succeeded: the answer still
// arrives later through the completion.
ReplyError FmMessages::getBuckets(const std::string& domain, CommandCompletion completion) {
  // Nothing sent: the completion has already run, on this thread, with the error returned here.
  if (!sendCommand(domain, {{"command", "getBuckets"}}, Delivery::callerThread, Queue::main, std::move(completion))) {
    return serverUnreachableError();
  }
  return std::nullopt;
}

}  // namespace ferrymount
