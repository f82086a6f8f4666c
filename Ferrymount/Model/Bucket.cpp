#include "Ferrymount/Model/Bucket.h"

#include <nlohmann/json.hpp>

namespace ferrymount {

namespace {

using nlohmann::json;

// A key's value as text: a string as it is, a number or a boolean in its text form, else "".
QString textOf(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  if (it->is_number() || it->is_boolean()) return QString::fromStdString(it->dump());
  return {};
}

// Whole seconds since 1970 as a date; the fraction is dropped. Anything but a number is 1970.
QDateTime secondsOf(const json& object, const char* key) {
  auto it = object.find(key);
  std::int64_t seconds = 0;
  if (it != object.end() && it->is_number()) {
    const double value = it->get<double>();
    if (value > 0 && value < 253402300800.0) seconds = static_cast<std::int64_t>(value);  // up to year 9999
  }
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

std::uint64_t sizeOf(const json& object) {
  auto it = object.find("size");
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return it->get<std::int64_t>() < 0 ? 0 : it->get<std::uint64_t>();
  if (it->is_number_float()) return it->get<double>() < 0 ? 0 : static_cast<std::uint64_t>(it->get<double>());
  return 0;
}

}  // namespace

SearchResult::SearchResult(QString path_, QString name_, QString identifier_, QDateTime mtime_, std::uint64_t size_)
    : id(QUuid::createUuid()),
      path(std::move(path_)),
      name(std::move(name_)),
      identifier(std::move(identifier_)),
      mtime(std::move(mtime_)),
      size(size_) {}

SearchPage parseSearchPage(const std::string& text) {
  SearchPage page;
  const json reply = json::parse(text, nullptr, false);
  if (!reply.is_object()) return page;
  auto status = reply.find("status");
  if (status != reply.end() && !(status->is_string() && status->get<std::string>() == "success")) {
    const QString why = textOf(reply, "message");
    page.failure = why.isEmpty() ? QStringLiteral("The search failed") : why;
  }
  auto items = reply.find("items");
  if (items != reply.end() && items->is_array()) {
    for (const json& item : *items) {
      if (!item.is_object()) continue;
      page.results.append(SearchResult(textOf(item, "path"), textOf(item, "name"), textOf(item, "itemID"),
                                       secondsOf(item, "mtime"), sizeOf(item)));
    }
  }
  auto more = reply.find("more");
  page.more = !page.failure && more != reply.end() && more->is_boolean() && more->get<bool>();
  return page;
}

std::optional<QList<Bucket>> parseBucketList(const std::string& text, const QString& domain) {
  const json reply = json::parse(text, nullptr, false);
  if (reply.is_null()) return QList<Bucket>{};
  if (!reply.is_array()) return std::nullopt;
  QList<Bucket> buckets;
  for (const json& element : reply) {
    if (!element.is_object() || !element.contains("name") || !element["name"].is_string()) continue;
    buckets.append(Bucket{textOf(element, "name"), secondsOf(element, "ctime"), domain});
  }
  return buckets;
}

}  // namespace ferrymount

namespace ferrymount {

QString friendlyRegion(const QString& region) {
  if (region.isEmpty()) return QStringLiteral("loading");
  for (const auto& [kind, text] : RawValues<BucketRegion>::rows) {
    const QString shown = QString::fromUtf8(text);
    if (shown.endsWith(region)) return shown;
  }
  return region;
}

Bucket Bucket::copy() const {
  Bucket twin = *this;
  twin.cleanBucket.reset();  // a copy is never tracked against a clean copy of its own
  return twin;
}

namespace {

// The tracked settings in the order their changes are sent, each with how it compares.
struct Tracked {
  BucketChanges change;
  bool (*differs)(const Bucket&, const Bucket&);
  void (*take)(Bucket& to, const Bucket& from);
};

// A document waits to be applied when its text differs from the clean copy's, unless it is the
// text shown for a bucket without that document: that text is no document and is never sent.
bool editedDocument(const QString& text, const QString& clean) { return text != clean && text != kNoPolicySet; }

#define FM_TRACKED(change, ...)                                                                  \
  Tracked {                                                                                     \
    BucketChanges::change, [](const Bucket& a, const Bucket& b) { return __VA_ARGS__; },        \
        [](Bucket& to, const Bucket& from) { FM_TAKE_##change; }                                \
  }
#define FM_TAKE_versioning to.versioningEnabled = from.versioningEnabled
#define FM_TAKE_encryption \
  to.encryptionEnabled = from.encryptionEnabled; \
  to.encryptionKeyID = from.encryptionKeyID
#define FM_TAKE_acceleration to.accelerationEnabled = from.accelerationEnabled
#define FM_TAKE_policy to.bucketPolicy = from.bucketPolicy
#define FM_TAKE_lifecycle to.lifecycle = from.lifecycle
#define FM_TAKE_replication to.replication = from.replication
#define FM_TAKE_cors to.cors = from.cors

const std::array<Tracked, 7>& tracked() {
  static const std::array<Tracked, 7> rows = {
      FM_TRACKED(versioning, a.versioningEnabled != b.versioningEnabled),
      FM_TRACKED(encryption, a.encryptionEnabled != b.encryptionEnabled || a.encryptionKeyID != b.encryptionKeyID),
      FM_TRACKED(acceleration, a.accelerationEnabled != b.accelerationEnabled),
      FM_TRACKED(policy, editedDocument(a.bucketPolicy, b.bucketPolicy)),
      FM_TRACKED(lifecycle, editedDocument(a.lifecycle, b.lifecycle)),
      FM_TRACKED(replication, editedDocument(a.replication, b.replication)),
      FM_TRACKED(cors, editedDocument(a.cors, b.cors)),
  };
  return rows;
}

#undef FM_TRACKED

}  // namespace

void Bucket::trackEdits() {
  bucketChanges.clear();
  if (cleanBucket) {
    // Every setting is compared, not only the one just edited: an edit on one pane never
    // drops an earlier edit on another from what waits to be applied.
    for (const Tracked& row : tracked()) {
      if (row.differs(*this, *cleanBucket)) bucketChanges.append(row.change);
    }
  }
  dirty = !bucketChanges.isEmpty();
}

void Bucket::refused(BucketChanges change) {
  for (const Tracked& row : tracked()) {
    if (row.change == change && cleanBucket) row.take(*this, *cleanBucket);
  }
  trackEdits();
}

void Bucket::applied(BucketChanges change, const Bucket& sent) {
  for (const Tracked& row : tracked()) {
    if (row.change != change) continue;
    // An edit made while the change was on its way stays in the bucket and still waits.
    if (cleanBucket) row.take(*cleanBucket, sent);
  }
  trackEdits();
}

}  // namespace ferrymount
