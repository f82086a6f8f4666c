/*
 * Reads a bucket's settings out of the engine's replies and builds the commands that write them
 * back. readRequest names the read command for one setting, and readReply checks the reply. Region
 * replies are JSON headers and the policy is JSON; the other replies are parsed into a small
 * Element tree. readReply fills a scratch copy of the bucket and, only on success, replaces the
 * bucket with it and mirrors the setting into the clean copy. The grant list is held through a
 * shared pointer that the bucket's copies share, so it is updated in place and not replaced. On
 * the write side, setCommands turns pending changes into commands (CORS JSON becomes XML through
 * corsDocument), and applyFailure reads their replies.
 */
#include "Ferrymount/Model/BucketSettings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>
#include <iostream>
#include <map>

namespace ferrymount {

namespace {

using nlohmann::json;

// Every message here is translated under the one context "BucketSettings".
QString tr(const char* text) { return QCoreApplication::translate("BucketSettings", text); }

// Just enough of an XML document to read S3's small configuration documents.
struct Element {
  QString name;
  QString text;
  QList<Element> children;

  // Returns the first child with that name, so with duplicate names the later ones are never
  // reached; nullptr when none matches.
  const Element* child(const QString& wanted) const {
    for (const Element& e : children) {
      if (e.name == wanted) return &e;
    }
    return nullptr;
  }
  // The text of the element at the path of child names, "" when there is none.
  QString at(std::initializer_list<const char*> path) const {
    const Element* here = this;
    for (const char* step : path) {
      // Any missing step ends the walk: at({"Owner", "ID"}) on a root without Owner gives "".
      if (!(here = here->child(QString::fromLatin1(step)))) return {};
    }
    // Text gathers the whitespace between child elements too, so it is trimmed here.
    return here->text.trimmed();
  }
};

// A stack of open elements: each start tag pushes one, and each end tag pops the innermost and
// attaches it to its parent. When the stack empties, the popped element becomes the root. On a
// reader error the message goes to standard output and none is returned; if no element ever
// closes, the root stays empty.
std::optional<Element> parseXML(const std::string& text) {
  QXmlStreamReader reader(QByteArray::fromStdString(text));
  QList<Element> open;
  std::optional<Element> root;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::StartElement:
        open.append(Element{reader.name().toString(), {}, {}});
        break;
      case QXmlStreamReader::Characters:
        // Character data outside any element is dropped.
        if (!open.isEmpty()) open.last().text += reader.text();
        break;
      case QXmlStreamReader::EndElement: {
        Element done = open.takeLast();
        if (open.isEmpty()) root = std::move(done);
        else open.last().children.append(std::move(done));
        break;
      }
      default:
        break;
    }
  }
  if (reader.hasError()) {
    std::cout << reader.errorString().toStdString() << std::endl;
    return std::nullopt;
  }
  return root;
}

// The service's error document: its code, and why in its words.
struct ServiceError {
  QString code;
  QString message;
};
// Only a root named "Error" is an error document; its missing Code or Message read as "".
std::optional<ServiceError> serviceError(const Element& root) {
  if (root.name != "Error") return std::nullopt;
  return ServiceError{root.at({"Code"}), root.at({"Message"})};
}

QString failureOf(const ServiceError& error) {
  // "Access Denied" with code "AccessDenied" gives "Access Denied (AccessDenied)"; an empty
  // message gives the bare code.
  return error.message.isEmpty() ? error.code : error.message + " (" + error.code + ")";
}

// Replies that carry no setting at all.
std::optional<QString> unusable(BucketSetting setting, const std::string& reply, const std::optional<QString>& failure) {
  // A failure passed in by the caller wins over whatever the reply holds.
  if (failure) return failure;
  if (reply == "error" || reply.empty()) return tr("The drive could not read the %1").arg(settingTitle(setting));
  return std::nullopt;
}

// Copies one setting from the bucket into its clean copy.
void mirror(BucketSetting setting, Bucket& bucket) {
  // A bucket without a clean copy has nothing to keep in step.
  if (!bucket.cleanBucket) return;
  Bucket& clean = *bucket.cleanBucket;
  switch (setting) {
    case BucketSetting::region: clean.region = bucket.region; break;
    case BucketSetting::versioning: clean.versioningEnabled = bucket.versioningEnabled; break;
    case BucketSetting::encryption:
      clean.encryptionEnabled = bucket.encryptionEnabled;
      clean.encryptionKeyID = bucket.encryptionKeyID;
      break;
    case BucketSetting::logging:
      clean.loggingEnabled = bucket.loggingEnabled;
      clean.loggingTargetBucket = bucket.loggingTargetBucket;
      clean.loggingTargetPrefix = bucket.loggingTargetPrefix;
      break;
    case BucketSetting::policy: clean.bucketPolicy = bucket.bucketPolicy; break;
    case BucketSetting::cors: clean.cors = bucket.cors; break;
    case BucketSetting::lifecycle: clean.lifecycle = bucket.lifecycle; break;
    case BucketSetting::acl: clean.owner = bucket.owner; break;  // the grant list is shared already
    case BucketSetting::replication: clean.replication = bucket.replication; break;
    case BucketSetting::acceleration: clean.accelerationEnabled = bucket.accelerationEnabled; break;
  }
}

// Only the four document settings reach this; every other setting falls to the policy field.
QString& documentOf(BucketSetting setting, Bucket& bucket) {
  switch (setting) {
    case BucketSetting::cors: return bucket.cors;
    case BucketSetting::lifecycle: return bucket.lifecycle;
    case BucketSetting::replication: return bucket.replication;
    default: return bucket.bucketPolicy;
  }
}

// The codes with which the service says that a bucket has no such document.
bool absentDocument(const QString& code) {
  return code == "NoSuchBucketPolicy" || code == "NoSuchCORSConfiguration" || code == "NoSuchLifecycleConfiguration" ||
         code == "ReplicationConfigurationNotFoundError";
}

// Order matters. For the policy, JSON is tried first. Every setting then tries XML, which is how
// an error document for a missing policy is still recognised. An absent-document code stores
// kNoPolicySet, and any other error code is returned as the failure. Other XML is stored indented.
std::optional<QString> readDocument(BucketSetting setting, Bucket& bucket, const std::string& reply) {
  QString& field = documentOf(setting, bucket);
  // Only the bucket policy is a JSON document; the others are XML.
  if (setting == BucketSetting::policy) {
    if (std::optional<QString> pretty = prettyPrintedJSON(reply)) {
      field = *pretty;
      return std::nullopt;
    }
  }
  if (std::optional<Element> root = parseXML(reply)) {
    if (std::optional<ServiceError> error = serviceError(*root)) {
      if (!absentDocument(error->code)) return failureOf(*error);
      field = kNoPolicySet;
      return std::nullopt;
    }
    if (std::optional<QString> pretty = prettyPrintedXML(reply)) {
      field = *pretty;
      return std::nullopt;
    }
  }
  // A reply that is neither indentable JSON nor XML is kept verbatim and still counts as success.
  field = QString::fromStdString(reply);
  return std::nullopt;
}

// A Status of "Enabled" is on; "Suspended", or no status (never switched on), is off. Services
// name the document's root differently, so only its Status is read.
template <typename State>
std::optional<QString> readToggle(BucketSetting setting, State& field, const std::string& reply) {
  std::optional<Element> root = parseXML(reply);
  if (!root) return tr("The drive's answer about the %1 could not be read").arg(settingTitle(setting));
  if (std::optional<ServiceError> error = serviceError(*root)) return failureOf(*error);
  // The comparison is exact after trimming: "enabled" in lower case reads as disabled.
  field = root->at({"Status"}) == "Enabled" ? State::enabled : State::disabled;
  return std::nullopt;
}

// With no slash, lastIndexOf gives -1 and the whole text is kept: "a/b/key" gives "key", "key"
// stays "key".
QString afterLastSlash(const QString& text) { return text.mid(text.lastIndexOf('/') + 1); }

std::optional<QString> readEncryption(Bucket& bucket, const std::string& reply) {
  std::optional<Element> root = parseXML(reply);
  if (!root) return tr("The drive's answer about the default encryption could not be read");
  if (std::optional<ServiceError> error = serviceError(*root)) {
    // This one error code means the bucket has no default encryption; that is read as none, not as
    // a failure.
    if (error->code != "ServerSideEncryptionConfigurationNotFoundError") return failureOf(*error);
    bucket.encryptionEnabled = EncryptionType::none;
    bucket.encryptionKeyID.clear();
    return std::nullopt;
  }
  const QString algorithm = root->at({"Rule", "ApplyServerSideEncryptionByDefault", "SSEAlgorithm"});
  std::optional<EncryptionType> type = fromRawValue<EncryptionType>(algorithm);
  // Only the s3 and kms types are taken; any other value, including one fromRawValue knows, is
  // refused with the algorithm's text.
  if (!type || (*type != EncryptionType::s3 && *type != EncryptionType::kms)) {
    return tr("The bucket's default encryption (%1) is not one this application knows").arg(algorithm);
  }
  bucket.encryptionEnabled = *type;
  // Without a KMSMasterKeyID the key id becomes "".
  bucket.encryptionKeyID = afterLastSlash(root->at({"Rule", "ApplyServerSideEncryptionByDefault", "KMSMasterKeyID"}));
  return std::nullopt;
}

std::optional<QString> readLogging(Bucket& bucket, const std::string& reply) {
  std::optional<Element> root = parseXML(reply);
  if (!root) return tr("The drive's answer about the access logging could not be read");
  if (std::optional<ServiceError> error = serviceError(*root)) return failureOf(*error);
  // The mere presence of LoggingEnabled switches logging on; its TargetBucket and TargetPrefix may
  // still read as "".
  const Element* enabled = root->child("LoggingEnabled");
  bucket.loggingEnabled = enabled ? LoggingType::enabled : LoggingType::disabled;
  bucket.loggingTargetBucket = enabled ? enabled->at({"TargetBucket"}) : QString();
  bucket.loggingTargetPrefix = enabled ? enabled->at({"TargetPrefix"}) : QString();
  return std::nullopt;
}

std::optional<QString> readACL(Bucket& bucket, const std::string& reply) {
  std::optional<Element> root = parseXML(reply);
  if (!root) return tr("The drive's answer about the permissions could not be read");
  if (std::optional<ServiceError> error = serviceError(*root)) return failureOf(*error);
  bucket.owner = S3User{root->at({"Owner", "DisplayName"}), root->at({"Owner", "ID"})};
  QList<S3Grant> grants;
  if (const Element* list = root->child("AccessControlList")) {
    for (const Element& grant : list->children) {
      if (grant.name != "Grant") continue;
      // A group grantee has a URI in place of an id.
      QString id = grant.at({"Grantee", "ID"});
      // When neither ID nor URI is present, the grantee id is "".
      if (id.isEmpty()) id = grant.at({"Grantee", "URI"});
      grants.append(S3Grant{grant.at({"Permission"}), S3User{grant.at({"Grantee", "DisplayName"}), id}});
    }
  }
  // Writes through bucket.ACL, replacing the list it points to; readReply hands in a fresh S3ACL,
  // so the shared list is untouched until the read succeeds.
  bucket.ACL->ACL = grants;
  return std::nullopt;
}

// A header of the metadata reply by name, whatever its case.
std::optional<QString> header(const json& headers, const char* name) {
  // A linear scan: the first key matching case-insensitively whose value is a string wins;
  // non-string values are skipped.
  for (const auto& [key, value] : headers.items()) {
    if (QString::fromStdString(key).compare(QLatin1String(name), Qt::CaseInsensitive) == 0 && value.is_string()) {
      return QString::fromStdString(value.get<std::string>());
    }
  }
  return std::nullopt;
}

std::optional<QString> readRegion(Bucket& bucket, const std::string& reply) {
  // Parsing without exceptions; bad JSON gives a discarded value, which fails the object check
  // below.
  const json headers = json::parse(reply, nullptr, false);
  if (!headers.is_object()) return tr("The drive's answer about the region could not be read");
  // A bucket whose answer names no region is in the first region.
  bucket.region = header(headers, "x-amz-bucket-region").value_or(QStringLiteral("us-east-1"));
  return std::nullopt;
}

}  // namespace

QString settingTitle(BucketSetting setting) {
  switch (setting) {
    case BucketSetting::region: return tr("region");
    case BucketSetting::versioning: return tr("versioning");
    case BucketSetting::encryption: return tr("default encryption");
    case BucketSetting::logging: return tr("access logging");
    case BucketSetting::policy: return tr("bucket policy");
    case BucketSetting::cors: return tr("CORS configuration");
    case BucketSetting::lifecycle: return tr("lifecycle configuration");
    case BucketSetting::acl: return tr("permissions");
    case BucketSetting::replication: return tr("replication configuration");
    case BucketSetting::acceleration: return tr("transfer acceleration");
  }
  // Reached only for a value outside the enumeration.
  return {};
}

// The region is read from the bucket's metadata headers (parsed by readRegion), not from a
// bucket-setting command. map::at throws for an unmapped setting, but all ten are mapped.
json readRequest(BucketSetting setting, const Bucket& bucket) {
  static const std::map<BucketSetting, const char*> commands = {
      {BucketSetting::region, "getObjectMetadata"},      {BucketSetting::versioning, "getBucketVersioning"},
      {BucketSetting::encryption, "getBucketEncryption"}, {BucketSetting::logging, "getBucketLogging"},
      {BucketSetting::policy, "getBucketPolicy"},         {BucketSetting::cors, "getBucketCORS"},
      {BucketSetting::lifecycle, "getBucketLifecycle"},   {BucketSetting::acl, "getACL"},
      {BucketSetting::replication, "getBucketReplication"}, {BucketSetting::acceleration, "getBucketAcceleration"}};
  return {{"command", commands.at(setting)}, {"identifier", bucket.path().toStdString()}};
}

std::optional<QString> readReply(BucketSetting setting, Bucket& bucket, const std::string& reply,
                                 const std::optional<QString>& failure) {
  // A caller failure, an empty reply or the reply "error" ends the read before anything is parsed.
  if (std::optional<QString> why = unusable(setting, reply, failure)) return why;
  // Read into a scratch copy: a reply that fails halfway leaves the bucket as it was.
  Bucket read = bucket;
  // The scratch copy gets its own grant list, so a parse that fails cannot write into the list the
  // bucket shares.
  read.ACL = std::make_shared<S3ACL>();
  std::optional<QString> why;
  switch (setting) {
    case BucketSetting::region: why = readRegion(read, reply); break;
    case BucketSetting::versioning:
      why = readToggle(setting, read.versioningEnabled, reply);
      break;
    case BucketSetting::acceleration:
      why = readToggle(setting, read.accelerationEnabled, reply);
      break;
    case BucketSetting::encryption: why = readEncryption(read, reply); break;
    case BucketSetting::logging: why = readLogging(read, reply); break;
    case BucketSetting::acl: why = readACL(read, reply); break;
    case BucketSetting::policy:
    case BucketSetting::cors:
    case BucketSetting::lifecycle:
    case BucketSetting::replication: why = readDocument(setting, read, reply); break;
  }
  if (why) return why;
  // On success the shared list goes back into the copy. For ACL reads its contents are overwritten
  // in place, so every holder of the pointer sees the new grants.
  const std::shared_ptr<S3ACL> grants = bucket.ACL;
  if (setting == BucketSetting::acl) *grants = *read.ACL;  // the list the bucket's copies share
  read.ACL = grants;
  // The whole scratch copy replaces the bucket; it began as a copy of the bucket, so only the
  // parsed setting differs.
  bucket = read;
  mirror(setting, bucket);
  return std::nullopt;
}

// Exposes the case-insensitive header lookup to other callers.
std::optional<QString> metadataHeader(const json& headers, const char* name) { return header(headers, name); }

// Parses into a throwaway bucket, so no bucket or clean copy is touched; owner and grants are
// written only on success.
std::optional<QString> readGrants(const std::string& reply, const std::optional<QString>& failure, S3User& owner,
                                  QList<S3Grant>& grants) {
  if (failure) return failure;
  Bucket read;
  if (std::optional<QString> unread = readACL(read, reply)) return unread;
  owner = read.owner;
  grants = read.ACL->ACL;
  return std::nullopt;
}

// Each header is applied only when present and known. The key id is looked at only when the
// encryption header is there. Unlike readReply, no value goes into the clean copy.
std::optional<QString> readMetaData(Bucket& bucket, const std::string& reply, const std::optional<QString>& failure) {
  if (failure) return failure;
  const json headers = json::parse(reply, nullptr, false);
  if (!headers.is_object()) return tr("The drive could not read the metadata");
  if (std::optional<QString> text = header(headers, "x-amz-server-side-encryption")) {
    if (std::optional<EncryptionType> type = fromRawValue<EncryptionType>(*text)) bucket.encryptionEnabled = *type;
    if (std::optional<QString> key = header(headers, "x-amz-server-side-encryption-aws-kms-key-id")) {
      bucket.encryptionKeyID = afterLastSlash(*key);
    }
  }
  if (std::optional<QString> text = header(headers, "x-amz-storage-class")) {
    if (std::optional<StorageClassType> type = fromRawValue<StorageClassType>(*text)) bucket.storageClassType = *type;
  }
  return std::nullopt;
}

std::optional<QString> prettyPrintedJSON(const std::string& text) {
  // The service's order of members is kept.
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
  // A parse failure, or a bare string or number, gives none; only an object or array is taken.
  if (!(value.is_object() || value.is_array())) return std::nullopt;
  // Two-space indent; invalid UTF-8 is replaced rather than thrown on.
  return QString::fromStdString(value.dump(2, ' ', false, json::error_handler_t::replace));
}

// Re-emits each token of the reader through a formatting writer, so the output is the same
// document, indented by two spaces.
std::optional<QString> prettyPrintedXML(const std::string& text) {
  QXmlStreamReader reader(QByteArray::fromStdString(text));
  QString out;
  QXmlStreamWriter writer(&out);
  writer.setAutoFormatting(true);
  writer.setAutoFormattingIndent(2);
  bool sawElement = false;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isWhitespace()) continue;  // the writer indents on its own
    if (reader.isStartElement()) sawElement = true;
    writer.writeCurrentToken(reader);
  }
  // Text with no element at all gives none, even when the reader raised no error.
  if (reader.hasError() || !sawElement) return std::nullopt;
  return out.trimmed();
}

namespace {

// A JSON CORS rule's lists, each with the element that carries one of its texts.
constexpr std::pair<const char*, const char*> kCORSLists[] = {{"AllowedHeaders", "AllowedHeader"},
                                                              {"AllowedMethods", "AllowedMethod"},
                                                              {"AllowedOrigins", "AllowedOrigin"},
                                                              {"ExposeHeaders", "ExposeHeader"}};

// One JSON rule as a CORSRule element; why not, when it is no CORS rule.
std::optional<QString> writeCORSRule(const QJsonValue& value, qsizetype number, QXmlStreamWriter& xml) {
  // Rules are numbered from 1 in messages.
  const QString which = tr("CORS rule %1").arg(number);
  if (!value.isObject()) return tr("%1 is not an object").arg(which);
  const QJsonObject rule = value.toObject();
  // Unknown keys are refused before anything is written for the rule.
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    bool known = it.key() == QLatin1String("ID") || it.key() == QLatin1String("MaxAgeSeconds");
    for (const auto& [list, element] : kCORSLists) known = known || it.key() == QLatin1String(list);
    if (!known) return tr("%1 has \"%2\", which is not a field of a CORS rule").arg(which, it.key());
  }
  // A key whose value is not an array also gives an empty array here, so it fails with the same
  // message.
  for (const char* required : {"AllowedMethods", "AllowedOrigins"}) {
    if (rule.value(QLatin1String(required)).toArray().isEmpty()) {
      return tr("%1 has no \"%2\": a rule needs at least one").arg(which, QLatin1String(required));
    }
  }
  // An error after this point leaves the element unclosed, but corsDocument then returns only the
  // refusal and drops the output.
  xml.writeStartElement(QStringLiteral("CORSRule"));
  if (rule.contains(QLatin1String("ID"))) {
    if (!rule.value(QLatin1String("ID")).isString()) return tr("%1: \"ID\" is not a text").arg(which);
    xml.writeTextElement(QStringLiteral("ID"), rule.value(QLatin1String("ID")).toString());
  }
  // Lists are written in kCORSLists order, after the ID and before MaxAgeSeconds, whatever order
  // the JSON used.
  for (const auto& [list, element] : kCORSLists) {
    if (!rule.contains(QLatin1String(list))) continue;
    const QJsonValue texts = rule.value(QLatin1String(list));
    if (!texts.isArray()) return tr("%1: \"%2\" is not a list of texts").arg(which, QLatin1String(list));
    for (const QJsonValue& text : texts.toArray()) {
      if (!text.isString()) return tr("%1: \"%2\" is not a list of texts").arg(which, QLatin1String(list));
      xml.writeTextElement(QLatin1String(element), text.toString());
    }
  }
  if (rule.contains(QLatin1String("MaxAgeSeconds"))) {
    const QJsonValue age = rule.value(QLatin1String("MaxAgeSeconds"));
    // A non-number reads as -1, so it fails the range check: 3000 is written as "3000", 1.5 and -5
    // are refused.
    const double seconds = age.toDouble(-1);
    if (!age.isDouble() || seconds < 0 || seconds != std::floor(seconds) || seconds > 2147483647.0) {
      return tr("%1: \"MaxAgeSeconds\" is not a whole number of seconds").arg(which);
    }
    xml.writeTextElement(QStringLiteral("MaxAgeSeconds"), QString::number(qint64(seconds)));
  }
  xml.writeEndElement();
  return std::nullopt;
}

}  // namespace

CORSDocument corsDocument(const QString& text) {
  const QString trimmed = text.trimmed();
  // XML is returned untrimmed and unchecked; the service judges it.
  if (trimmed.startsWith('<')) return {text, {}};
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) {
    // The offset is 0-based, so 1 is added for the message.
    return {{}, tr("The CORS configuration is neither XML nor JSON (%1 at character %2).")
                    .arg(error.errorString())
                    .arg(error.offset + 1)};
  }
  QJsonArray rules;
  if (document.isArray()) {
    rules = document.array();
  } else if (document.object().value(QLatin1String("CORSRules")).isArray() && document.object().size() == 1) {
    rules = document.object().value(QLatin1String("CORSRules")).toArray();
  } else {
    return {{}, tr("A CORS configuration in JSON is a list of rules, or an object holding that list under "
                   "\"CORSRules\".")};
  }
  if (rules.isEmpty()) return {{}, tr("The CORS configuration holds no rule.")};
  QString out;
  QXmlStreamWriter xml(&out);
  xml.writeStartElement(QStringLiteral("CORSConfiguration"));
  // Sets the default namespace on the CORSConfiguration element.
  xml.writeDefaultNamespace(QStringLiteral("http://s3.amazonaws.com/doc/2006-03-01/"));
  for (qsizetype i = 0; i < rules.size(); ++i) {
    // The first bad rule ends the conversion; its reason gets a closing full stop.
    if (std::optional<QString> why = writeCORSRule(rules[i], i + 1, xml)) return {{}, *why + '.'};
  }
  xml.writeEndElement();
  return {out, {}};
}

// add appends a command only when its change is pending, so the call order below is the sending
// order.
QList<SetCommand> setCommands(const Bucket& bucket) {
  const std::string name = bucket.name.toStdString();
  QList<SetCommand> commands;
  auto add = [&](BucketChanges change, const char* command, const char* key, json value) {
    if (!bucket.bucketChanges.contains(change)) return;
    commands.append({change, {{"command", command}, {"identifier", name}, {key, std::move(value)}}});
  };
  add(BucketChanges::versioning, "setBucketVersioning", "enable", bucket.versioningEnabled == VersioningType::enabled);
  // Encryption carries two keys, so it is built here rather than through add.
  if (bucket.bucketChanges.contains(BucketChanges::encryption)) {
    commands.append({BucketChanges::encryption,
                     {{"command", "setBucketEncryption"},
                      {"identifier", name},
                      {"encryptionType", rawValue(bucket.encryptionEnabled).toStdString()},
                      {"encryptionKeyID", bucket.encryptionKeyID.toStdString()}}});
  }
  add(BucketChanges::acceleration, "setBucketAcceleration", "enable",
      bucket.accelerationEnabled == AccelerationType::enabled);
  // A document showing that the bucket has none is no document.
  auto addDocument = [&](BucketChanges change, const char* command, const char* key, const QString& text) {
    // The placeholder text from a read is never sent as a document.
    if (text != QLatin1String(kNoPolicySet)) add(change, command, key, text.toStdString());
  };
  addDocument(BucketChanges::policy, "setBucketPolicy", "policy", bucket.bucketPolicy);
  addDocument(BucketChanges::lifecycle, "setBucketLifecycle", "lifecycle", bucket.lifecycle);
  addDocument(BucketChanges::replication, "setBucketReplication", "replication", bucket.replication);
  // The CORS command is appended even when the conversion refused it; then its XML is "" and
  // refusal says why.
  if (bucket.bucketChanges.contains(BucketChanges::cors) && bucket.cors != QLatin1String(kNoPolicySet)) {
    const CORSDocument cors = corsDocument(bucket.cors);
    commands.append({BucketChanges::cors,
                     {{"command", "setBucketCORS"}, {"identifier", name}, {"cors", cors.xml.toStdString()}},
                     cors.refusal});
  }
  return commands;
}

// Order of checks: the caller's failure first, then a JSON "status" of "success". After that a
// non-empty "message", then a non-empty "code": {"status":"error","code":"X"} gives "X". Then a
// generic refusal for an empty or "error" reply. Any other reply text is itself the reason.
std::optional<QString> applyFailure(const std::string& reply, const std::optional<QString>& failure) {
  if (failure) return failure;
  const json answer = json::parse(reply, nullptr, false);
  if (answer.is_object()) {
    auto status = answer.find("status");
    if (status != answer.end() && status->is_string() && status->get<std::string>() == "success") return std::nullopt;
    for (const char* key : {"message", "code"}) {
      auto it = answer.find(key);
      if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
        return QString::fromStdString(it->get<std::string>());
      }
    }
  }
  if (reply.empty() || reply == "error") return tr("The service refused the change");
  return QString::fromStdString(reply);
}

}  // namespace ferrymount
