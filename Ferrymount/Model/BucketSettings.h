// How a bucket's settings are read from the engine's replies and written back with its set
// commands. Plain functions of a reply: the store sends the commands (BucketService) and hands the
// replies here.
//
// A read that fails (no engine, the reply "error", an empty reply, the service's error document)
// changes nothing and says why: the panes never show a default as if it were the bucket's setting.
// A read that succeeds writes the setting into the bucket and into its clean copy, so the two
// agree on it. A setting the service reports as absent reads as "No policy set", versioning,
// acceleration and logging as disabled, default encryption as none.
#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Ferrymount/Model/Bucket.h"

namespace ferrymount {

// The settings read when a bucket is shown, in the order they are asked for.
enum class BucketSetting { region, versioning, encryption, logging, policy, cors, lifecycle, acl, replication, acceleration };
inline constexpr BucketSetting kBucketSettings[] = {
    BucketSetting::region, BucketSetting::versioning, BucketSetting::encryption, BucketSetting::logging,
    BucketSetting::policy, BucketSetting::cors,       BucketSetting::lifecycle,  BucketSetting::acl,
    BucketSetting::replication, BucketSetting::acceleration};

// The read command for a setting, addressed to the bucket as "/" + name.
nlohmann::json readRequest(BucketSetting setting, const Bucket& bucket);
// A word for the setting in messages ("bucket policy").
QString settingTitle(BucketSetting setting);

// Applies a read reply (or the reason it could not be had) to the bucket. Returns why it failed,
// none when the bucket took the setting.
std::optional<QString> readReply(BucketSetting setting, Bucket& bucket, const std::string& reply,
                                 const std::optional<QString>& failure);

// Encryption and storage class from an object's or bucket's metadata reply; absent or unknown
// values leave the fields as they were. Nothing goes into the clean copy.
std::optional<QString> readMetaData(Bucket& bucket, const std::string& reply, const std::optional<QString>& failure);

// A header of an object's or bucket's metadata reply by name, whatever its case.
std::optional<QString> metadataHeader(const nlohmann::json& headers, const char* name);
// The owner and grants of an access-control-policy reply; why not, when it holds none.
std::optional<QString> readGrants(const std::string& reply, const std::optional<QString>& failure, S3User& owner,
                                  QList<S3Grant>& grants);

// A JSON array or object, indented; none for anything else.
std::optional<QString> prettyPrintedJSON(const std::string& text);
// An XML document, one element per line, indented; none when it does not parse.
std::optional<QString> prettyPrintedXML(const std::string& text);

// The CORS configuration the service takes, from the text the user wrote: XML (text that opens
// with "<") as it stands, for the service to judge; the rules in JSON, as an array or as an object
// holding the array under "CORSRules", as the XML document with the same rules. For any other
// text, or JSON that is no set of CORS rules, why it cannot be sent.
struct CORSDocument {
  QString xml;
  QString refusal;  // empty when `xml` is the document to send
};
CORSDocument corsDocument(const QString& text);

// One set command per change waiting to be applied, in the order they are sent (versioning,
// encryption, acceleration, policy, lifecycle, replication, CORS), addressed to the bare bucket
// name. Storage class and logging have no command. A document still reading "No policy set" is
// never sent. A command that cannot be sent as it stands carries why (`refusal`) and is answered
// with it without being sent.
struct SetCommand {
  BucketChanges change;
  nlohmann::json request;
  QString refusal;
};
QList<SetCommand> setCommands(const Bucket& bucket);

// Why a set command's reply is not a success; none for {"status":"success"}.
std::optional<QString> applyFailure(const std::string& reply, const std::optional<QString>& failure);

}  // namespace ferrymount
