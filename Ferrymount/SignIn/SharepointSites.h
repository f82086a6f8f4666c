// The sites of a SharePoint tenant, fetched from the REST interface of its root site with a
// drive's access token; a refused request (400 to 499) renews the tokens with the drive's refresh
// token once and is tried again. Works on copies of the drive's credentials, so it can run off the
// main thread; the caller puts renewed tokens back into the drive.
#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "Ferrymount/Model/SharepointSite.h"

namespace ferrymount::signin {

struct SharepointCredentials {
  bool sharepoint = true;  // the drive's kind; other kinds ask Microsoft Graph
  QString username;        // the tenant's root site address
  QString refreshToken;    // the drive's password
  QString accessToken;
};

struct SharepointFetch {
  QList<SharepointSite> sites;
  // Why there are no sites; empty on success.
  QString error;
  // Set when the tokens were renewed on the way.
  std::optional<SharepointCredentials> renewed;
};

SharepointFetch fetchSharepointSites(const SharepointCredentials& credentials);

}  // namespace ferrymount::signin
