// What the windows show of a drive's contents: its buckets and the hits of a bucket search, and
// how both are read from the engine's replies.
#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>

namespace ferrymount {

// One bucket of a drive: its name, creation time and the engine id of the drive that holds it.
struct Bucket {
  QString name;
  QDateTime ctime;
  QString domain;

  friend bool operator==(const Bucket& a, const Bucket& b) { return a.name == b.name && a.domain == b.domain; }
};

// One hit of a bucket search. Hits are the same item when their path and name, joined, are the
// same text; `id` only tells the rows of a list apart.
struct SearchResult {
  SearchResult(QString path, QString name, QString identifier, QDateTime mtime, std::uint64_t size);

  QUuid id;
  QString path;
  QString name;
  QString identifier;
  QDateTime mtime;
  std::uint64_t size = 0;

  QString key() const { return path + name; }
  friend bool operator==(const SearchResult& a, const SearchResult& b) { return a.key() == b.key(); }
};

inline size_t qHash(const SearchResult& result, size_t seed = 0) { return ::qHash(result.key(), seed); }

// One page of a search reply. A page that is not JSON has no hits and no further pages; a page
// whose "status" is not "success" is a failed search (`failure` says why).
struct SearchPage {
  QList<SearchResult> results;
  bool more = false;
  std::optional<QString> failure;
};
SearchPage parseSearchPage(const std::string& text);

// The drive's buckets from a "getBuckets" reply: null is no bucket; anything but a list (the
// empty reply of a failed listing included) is none. Elements without a text name are skipped.
std::optional<QList<Bucket>> parseBucketList(const std::string& text, const QString& domain);

}  // namespace ferrymount
