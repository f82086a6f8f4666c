#include "Ferrymount/Model/SharepointSite.h"

#include <QStringList>

namespace ferrymount {

// Whole entries are compared: a site whose entry begins another's ("…^Alpha" and "…^Alpha Team")
// is a site of its own, and switching it must leave the other as it is.
bool siteListContains(const QString& list, const QString& entry) {
  return list.split('|', Qt::SkipEmptyParts).contains(entry);
}

QString siteListWith(const QString& list, const QString& entry, bool on) {
  QStringList entries = list.split('|', Qt::SkipEmptyParts);
  if (on) {
    if (!entries.contains(entry)) entries.append(entry);
  } else {
    entries.removeAll(entry);
  }
  return entries.join('|');
}

}  // namespace ferrymount
