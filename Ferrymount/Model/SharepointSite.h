// One SharePoint site of a tenant as the site list offers it, and the SharePoint site list a
// SharePoint drive keeps in its region: entries "<site address>^<site name>" joined with "|".
#pragma once

#include <QString>

namespace ferrymount {

struct SharepointSite {
  QString name;
  QString displayName;
  QString url;
  QString id;

  // The site's entry in a drive's site list.
  QString regionString() const { return url + '^' + name; }
};

// Whether the list holds the entry as one of its entries (not merely as part of another).
bool siteListContains(const QString& list, const QString& entry);
// The list with the entry switched on (added at the end, once) or off (every copy removed); the
// other entries stay as they were, in their order, and empty entries are dropped.
QString siteListWith(const QString& list, const QString& entry, bool on);

}  // namespace ferrymount
