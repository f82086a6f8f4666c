// The values in which the application holds an S3 bucket's or object's settings, with the texts S3
// uses for them on the wire (storage classes, "AES256", "aws:kms") or the application's own words
// (status words, tier words, mode names); the table of S3 regions; and the kinds of bucket edit
// that wait to be applied.
#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <utility>

namespace ferrymount {

enum class EncryptionType { s3, kms, customer, none, loading };
enum class StorageClassType { standard, standardIA, intelligentTiering, oneZoneIA, glacier, glacierDeepArchive, rrs, outposts };
enum class VersioningType { enabled, disabled, loading };
enum class AccelerationType { enabled, disabled, loading };
enum class LoggingType { enabled, disabled, loading };
enum class GlacierRestoreType { bulk, standard, expedited };
enum class ModalMode {
  encryption, versioning, storageClass, objectStorageClass, objectACL, objectURL, bucketACL, objectEncryption,
  bucketPolicy, objectGlacierRestore, advanced
};

// Each text-valued kind's cases in their fixed order, with their texts.
template <typename T>
struct RawValues;

#define FM_RAW_VALUES(Type, N, ...)                                          \
  template <>                                                                \
  struct RawValues<Type> {                                                   \
    static constexpr std::array<std::pair<Type, const char*>, N> rows{{__VA_ARGS__}}; \
  };

FM_RAW_VALUES(EncryptionType, 5, {EncryptionType::s3, "AES256"}, {EncryptionType::kms, "aws:kms"},
              {EncryptionType::customer, "CUSTOMER"}, {EncryptionType::none, "None"},
              {EncryptionType::loading, "Loading"})
FM_RAW_VALUES(StorageClassType, 8, {StorageClassType::standard, "STANDARD"},
              {StorageClassType::standardIA, "STANDARD_IA"},
              {StorageClassType::intelligentTiering, "INTELLIGENT_TIERING"},
              {StorageClassType::oneZoneIA, "ONEZONE_IA"}, {StorageClassType::glacier, "GLACIER"},
              {StorageClassType::glacierDeepArchive, "DEEP_ARCHIVE"}, {StorageClassType::rrs, "REDUCED_REDUNDANCY"},
              {StorageClassType::outposts, "OUTPOSTS"})
FM_RAW_VALUES(VersioningType, 3, {VersioningType::enabled, "ENABLED"}, {VersioningType::disabled, "DISABLED"},
              {VersioningType::loading, "Loading"})
FM_RAW_VALUES(AccelerationType, 3, {AccelerationType::enabled, "ENABLED"},
              {AccelerationType::disabled, "DISABLED"}, {AccelerationType::loading, "Loading"})
FM_RAW_VALUES(LoggingType, 3, {LoggingType::enabled, "ENABLED"}, {LoggingType::disabled, "DISABLED"},
              {LoggingType::loading, "Loading"})
FM_RAW_VALUES(GlacierRestoreType, 3, {GlacierRestoreType::bulk, "bulk"}, {GlacierRestoreType::standard, "standard"},
              {GlacierRestoreType::expedited, "expedited"})
FM_RAW_VALUES(ModalMode, 11, {ModalMode::encryption, "encryption"}, {ModalMode::versioning, "versioning"},
              {ModalMode::storageClass, "storageClass"}, {ModalMode::objectStorageClass, "objectStorageClass"},
              {ModalMode::objectACL, "objectACL"}, {ModalMode::objectURL, "objectURL"},
              {ModalMode::bucketACL, "bucketACL"}, {ModalMode::objectEncryption, "objectEncryption"},
              {ModalMode::bucketPolicy, "bucketPolicy"}, {ModalMode::objectGlacierRestore, "objectGlacierRestore"},
              {ModalMode::advanced, "advanced"})
#undef FM_RAW_VALUES

// The case's text; it is also the case's id in lists.
template <typename T>
QString rawValue(T value) {
  for (const auto& [kind, text] : RawValues<T>::rows) {
    if (kind == value) return QString::fromUtf8(text);
  }
  return {};
}

// The case whose text is exactly `text` (case counts); none for any other text.
template <typename T>
std::optional<T> fromRawValue(const QString& text) {
  for (const auto& [kind, raw] : RawValues<T>::rows) {
    if (text == QString::fromUtf8(raw)) return kind;
  }
  return std::nullopt;
}

template <typename T>
QList<T> allCases() {
  QList<T> cases;
  for (const auto& row : RawValues<T>::rows) cases.append(row.first);
  return cases;
}

// The owner of a bucket or object, or a grant's grantee.
struct S3User {
  QString displayName;
  QString ID;
};

// One entry of an access-control list; grants to the same grantee share their id.
struct S3Grant {
  QString permission;  // "FULL_CONTROL", "READ", "WRITE", "READ_ACP", "WRITE_ACP", "NONE"
  S3User user;
  QString id() const { return user.ID; }
};

// A bucket's grants; a bucket and its copies hold the same list object.
struct S3ACL {
  QList<S3Grant> ACL;
};

// Where a bucket's access logs go.
struct LoggingStatus {
  QString targetBucket;
  QString targetPrefix;
};

// A bucket setting whose edit waits to be applied.
enum class BucketChanges { versioning, storageClass, encryption, acceleration, cors, policy, logging, replication, lifecycle };

// The S3 regions in their display order, each shown as "<area> (<place>) - <code>".
enum class BucketRegion {
  us_east_2, us_east_1, us_west_1, us_west_2, af_south_1, ap_east_1, ap_south_1, ap_northeast_1, ap_northeast_2,
  ap_northeast_3, ap_southeast_1, ap_southeast_2, ca_central_1, cn_north_1, cn_northwest_1, eu_central_1, eu_west_1,
  eu_west_2, eu_south_1, eu_west_3, eu_north_1, sa_east_1, me_south_1, us_gov_east_1, us_gov_west_1
};

template <>
struct RawValues<BucketRegion> {
  static constexpr std::array<std::pair<BucketRegion, const char*>, 25> rows{{
      {BucketRegion::us_east_2, "US East (Ohio) - us-east-2"},
      {BucketRegion::us_east_1, "US East (N. Virginia) - us-east-1"},
      {BucketRegion::us_west_1, "US West (N. California) - us-west-1"},
      {BucketRegion::us_west_2, "US West (Oregon) - us-west-2"},
      {BucketRegion::af_south_1, "Africa (Cape Town) - af-south-1"},
      {BucketRegion::ap_east_1, "Asia Pacific (Hong Kong) - ap-east-1"},
      {BucketRegion::ap_south_1, "Asia Pacific (Mumbai) - ap-south-1"},
      {BucketRegion::ap_northeast_1, "Asia Pacific (Tokyo) - ap-northeast-1"},
      {BucketRegion::ap_northeast_2, "Asia Pacific (Seoul) - ap-northeast-2"},
      {BucketRegion::ap_northeast_3, "Asia Pacific (Osaka-Local) - ap-northeast-3"},
      {BucketRegion::ap_southeast_1, "Asia Pacific (Singapore) - ap-southeast-1"},
      {BucketRegion::ap_southeast_2, "Asia Pacific (Sydney) - ap-southeast-2"},
      {BucketRegion::ca_central_1, "Canada (Central) - ca-central-1"},
      {BucketRegion::cn_north_1, "China (Beijing) - cn-north-1"},
      {BucketRegion::cn_northwest_1, "China (Ningxia) - cn-northwest-1"},
      {BucketRegion::eu_central_1, "Europe (Frankfurt) - eu-central-1"},
      {BucketRegion::eu_west_1, "Europe (Ireland) - eu-west-1"},
      {BucketRegion::eu_west_2, "Europe (London) - eu-west-2"},
      {BucketRegion::eu_south_1, "Europe (Milan) - eu-south-1"},
      {BucketRegion::eu_west_3, "Europe (Paris) - eu-west-3"},
      {BucketRegion::eu_north_1, "Europe (Stockholm) - eu-north-1"},
      {BucketRegion::sa_east_1, "South America (S\xC3\xA3o Paulo) - sa-east-1"},
      {BucketRegion::me_south_1, "Middle East (Bahrain) - me-south-1"},
      {BucketRegion::us_gov_east_1, "AWS GovCloud (US-East) - us-gov-east-1"},
      {BucketRegion::us_gov_west_1, "AWS GovCloud (US-West) - us-gov-west-1"},
  }};
};

// A region code for display: "loading" while it is not known, the first table text that ends
// with the code (case counts), else the code itself.
QString friendlyRegion(const QString& region);

}  // namespace ferrymount
