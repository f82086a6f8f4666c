// Object, bucket-creation and engine-control commands: one request, one reply handed on unparsed.
// What the object settings sheet shows at once (metadata, the shareable URL, a restore, the key
// aliases) completes on the main queue; the rest on the reply queue.
#include <string>
#include <utility>

#include "Ferrymount/FmMessages.h"

namespace ferrymount {

namespace {

using Queue = FmMessages::CompletionQueue;

// Shared body of the per-object commands: the command name and the identifier turned into the
// engine's form by engineIdentifier. Callers add any further fields to the returned object.
nlohmann::json objectRequest(const char* command, const std::string& identifier) {
  return {{"command", command}, {"identifier", engineIdentifier(identifier)}};
}

}  // namespace

// Replies complete on the reply queue. The bool from sendCommand is dropped here and in each
// method below, because a request that cannot be sent still reaches the completion, with an empty
// reply and an error.
void FmMessages::signURL(const std::string& identifier, const std::string& expiration, const std::string& domain,
                         CommandCompletion completion) {
  // The engine signs only for a stated lifetime, so the request carries it.
  auto request = objectRequest("signURL", identifier);
  request["expiration"] = expiration;
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::createBucket(const std::string& name, const std::string& region, const std::string& domain,
                              CommandCompletion completion) {
  // There is no object yet, so objectRequest is not used and no identifier field is sent: only the
  // bucket's name and region.
  sendCommand(domain, {{"command", "createBucket"}, {"name", name}, {"region", region}}, Delivery::callerThread,
              Queue::reply, std::move(completion));
}

void FmMessages::getObjectMetadata(const std::string& identifier, const std::string& domain,
                                   CommandCompletion completion) {
  // sendCommand posts the completion to the main queue rather than calling it on the reply queue.
  sendCommand(domain, objectRequest("getObjectMetadata", identifier), Delivery::callerThread, Queue::main,
              std::move(completion));
}

void FmMessages::getObjectURL(const std::string& identifier, const std::string& expiration, const std::string& domain,
                              CommandCompletion completion) {
  // This builds the same request as signURL, with the expiration passed as text, but the
  // completion runs on the main queue.
  auto request = objectRequest("getObjectURL", identifier);
  request["expiration"] = expiration;
  sendCommand(domain, request, Delivery::callerThread, Queue::main, std::move(completion));
}

void FmMessages::initiateGlacierRestore(const std::string& identifier, const std::string& tier,
                                        const std::string& days, const std::string& domain,
                                        CommandCompletion completion) {
  // Tier and days go to the engine as the strings given; nothing here checks or converts them.
  auto request = objectRequest("initiateGlacierRestore", identifier);
  request["tier"] = tier;
  request["days"] = days;
  sendCommand(domain, request, Delivery::callerThread, Queue::main, std::move(completion));
}

void FmMessages::setObjectEncryption(const std::string& identifier, const std::string& encryptionType,
                                     const std::string& encryptionKeyID, const std::string& domain,
                                     CommandCompletion completion) {
  // Both encryption fields are always sent, and empty strings go as they are.
  auto request = objectRequest("setObjectEncryption", identifier);
  request["encryptionType"] = encryptionType;
  request["encryptionKeyID"] = encryptionKeyID;
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::setBucketVersioning(const std::string& identifier, bool enable, const std::string& domain,
                                     CommandCompletion completion) {
  // The identifier goes through objectRequest in the same way as an object's.
  auto request = objectRequest("setBucketVersioning", identifier);
  request["enable"] = enable;  // a JSON boolean: the engine takes no text here
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::setObjectStorageClass(const std::string& identifier, const std::string& storageClass,
                                       const std::string& domain, CommandCompletion completion) {
  auto request = objectRequest("setObjectStorageClass", identifier);
  request["storageClass"] = storageClass;
  sendCommand(domain, request, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::listKMS(const std::string& identifier, const std::string& domain, CommandCompletion completion) {
  // Unlike the object commands, the identifier is put in the request unchanged, without
  // engineIdentifier. This command completes on the main queue; listKMSKeys below completes on the
  // reply queue.
  sendCommand(domain, {{"command", "listKMS"}, {"identifier", identifier}}, Delivery::callerThread, Queue::main,
              std::move(completion));
}

void FmMessages::listKMSKeys(const std::string& identifier, const std::string& domain,
                             CommandCompletion completion) {
  sendCommand(domain, {{"command", "listKMSKeys"}, {"identifier", identifier}}, Delivery::callerThread,
              Queue::reply, std::move(completion));
}

void FmMessages::reconnect(const std::string& domain, CommandCompletion completion) {
  // The engine-control commands carry only their name; the engine they reach is chosen by domain
  // alone.
  sendCommand(domain, {{"command", "reconnect"}}, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::shutdown(const std::string& domain, CommandCompletion completion) {
  sendCommand(domain, {{"command", "shutdown"}}, Delivery::callerThread, Queue::reply, std::move(completion));
}

void FmMessages::status(const std::string& domain, CommandCompletion completion) {
  sendCommand(domain, {{"command", "status"}}, Delivery::callerThread, Queue::reply, std::move(completion));
}

}  // namespace ferrymount
