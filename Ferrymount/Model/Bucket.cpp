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
