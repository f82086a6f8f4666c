/*
 * Builds the update feed request from system facts, ranks the releases a feed lists, and runs one
 * asynchronous check at a time. currentUpdateQuery gathers the distribution version, the uname
 * machine name and the build version, and updateFeedUrl turns them into the feed's query string.
 * checkInBackground refuses non-https feeds, can replace the trust roots with the settings' CA
 * bundle, then fetches. The reply handler ranks the body with newestRelease and compares the
 * result with currentVersion_ through compareVersions. Each exit goes through finish, which clears
 * checking_, stores last_ and emits finished.
 */
#include "Ferrymount/App/UpdateCheck.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTextStream>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <sys/utsname.h>

#include "Ferrymount/Logger.h"
#include "platform/settings.h"

namespace ferrymount::app {

namespace {

// The distribution's version ("12", "24.04") as major.minor.patch.
QString systemVersion() {
  // Keeps the last VERSION_ID line with its quotes removed; an unreadable file leaves id empty,
  // which gives "0.0.0".
  QString id;
  QFile release("/etc/os-release");
  if (release.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QTextStream in(&release);
    while (!in.atEnd()) {
      const QString line = in.readLine();
      if (line.startsWith("VERSION_ID=")) id = line.mid(11).remove('"');
    }
  }
  // Keeps numeric parts up to the first non-numeric one and normalises them through toInt, then
  // pads to three parts and drops any extras: "24.04" gives "24.4.0" and "12" gives "12.0.0".
  QStringList parts;
  for (const QString& p : id.split('.', Qt::SkipEmptyParts)) {
    bool ok = false;
    const int n = p.toInt(&ok);
    if (!ok) break;
    parts << QString::number(n);
  }
  while (parts.size() < 3) parts << "0";
  return parts.mid(0, 3).join('.');
}

QString errorText(QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // An HTTP status of 400 or more is reported by its number; other failures, such as timeouts or
  // TLS errors, use Qt's own text.
  if (status.isValid() && status.toInt() >= 400) return QStringLiteral("the update feed answered %1").arg(status.toInt());
  return reply->errorString();
}

}  // namespace

std::optional<QString> machineArchitecture() {
  struct utsname names {};
  (void)uname(&names);
  const QByteArray bytes(names.machine);
  const QString text = QString::fromUtf8(bytes);
  // The bytes must survive a decode and re-encode unchanged; invalid UTF-8 would decode to
  // replacement characters, so the round trip differs and the result is nullopt.
  if (text.toUtf8() != bytes) return std::nullopt;
  return text;
}

UpdateQuery currentUpdateQuery(const QString& driveTypes) {
  UpdateQuery q;
  q.driveTypes = driveTypes;
  q.os = QStringLiteral("linux");
  q.osVersion = systemVersion();
  q.arch = machineArchitecture();
  q.version = QStringLiteral(FERRYMOUNT_VERSION);
  return q;
}

QUrl updateFeedUrl(const QUrl& feed, const UpdateQuery& query) {
  QUrlQuery items;
  auto add = [&items](const QString& name, const std::optional<QString>& value) {
    // QUrlQuery writes a null value as the bare name: every value goes in as text ("c=" for no
    // drives), and a missing one becomes the bare name below.
    QString text = value ? *value : QString();
    if (text.isNull()) text = QString("");
    items.addQueryItem(name, text);
  };
  add("c", query.driveTypes);
  add("os", query.os);
  add("os_version", query.osVersion);
  add("arch", query.arch);
  add("version", query.version);
  QUrl url(feed);
  QString text = items.toString(QUrl::FullyEncoded);
  // Absent optional values were written as "name=", and this rewrites them to the bare name. The
  // anchors keep the match from landing inside another item, so "os=x&arch=&version=1" becomes
  // "os=x&arch&version=1".
  if (!query.arch) text.replace(QRegularExpression("(^|&)arch=(&|$)"), "\\1arch\\2");
  if (!query.version) text.replace(QRegularExpression("(^|&)version=(&|$)"), "\\1version\\2");
  url.setQuery(text, QUrl::StrictMode);
  return url;
}

int compareVersions(const QString& a, const QString& b) {
  const QStringList pa = a.trimmed().split('.');
  const QStringList pb = b.trimmed().split('.');
  // The pattern always matches, splitting each part into a leading digit run and a suffix; an
  // empty part gives two empty captures.
  static const QRegularExpression leading("^(\\d*)(.*)$");
  for (qsizetype i = 0; i < qMax(pa.size(), pb.size()); ++i) {
    // The shorter list is padded with "0", so "1.2" equals "1.2.0", and "1.beta" is below "1"
    // because an empty digit run is shorter than "0".
    const QString x = i < pa.size() ? pa[i] : QStringLiteral("0");
    const QString y = i < pb.size() ? pb[i] : QStringLiteral("0");
    const auto mx = leading.match(x);
    const auto my = leading.match(y);
    const QString dx = mx.captured(1), dy = my.captured(1);
    // Compare digit runs as numbers of any length: strip zeros, then by length, then by text.
    QString nx = dx, ny = dy;
    while (nx.size() > 1 && nx.startsWith('0')) nx.remove(0, 1);
    while (ny.size() > 1 && ny.startsWith('0')) ny.remove(0, 1);
    // For example, "10" against "9" has lengths 2 and 1, so it returns 1; "007" and "7" both strip
    // to "7" and go on to compare their suffixes.
    if (nx.size() != ny.size()) return nx.size() < ny.size() ? -1 : 1;
    if (const int c = nx.compare(ny); c != 0) return c < 0 ? -1 : 1;
    // "1.0" > "1.0rc1": a part with a suffix comes before the same part without one.
    const QString sx = mx.captured(2), sy = my.captured(2);
    if (sx == sy) continue;
    if (sx.isEmpty()) return 1;
    if (sy.isEmpty()) return -1;
    // Two different suffixes compare as text, so "rc2" ranks above "rc10".
    return sx.compare(sy) < 0 ? -1 : 1;
  }
  return 0;
}

std::optional<FeedRelease> newestRelease(const QByteArray& feed, QString* error) {
  QXmlStreamReader xml(feed);
  std::optional<FeedRelease> newest;
  // depthInItem is 1 on the <item> element itself and grows for each element opened inside it; 0
  // means outside any item. Names are compared by local name, so prefixes do not matter.
  int depthInItem = 0;
  FeedRelease current;
  auto finishItem = [&] {
    // An item without a version is dropped. When versions are equal, the first one listed is kept,
    // because only a strictly greater version replaces it.
    if (!current.version.isEmpty() && (!newest || compareVersions(current.version, newest->version) > 0)) {
      newest = current;
    }
    current = {};
  };
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      if (depthInItem == 0 && xml.name() == QLatin1String("item")) {
        depthInItem = 1;
        continue;
      }
      if (depthInItem > 0) {
        ++depthInItem;
        for (const QXmlStreamAttribute& a : xml.attributes()) {
          // A version attribute counts only while no version is set; a <version> element seen
          // later overwrites it.
          if (a.name() == QLatin1String("version") && current.version.isEmpty()) current.version = a.value().toString().trimmed();
        }
        if (xml.name() == QLatin1String("version")) {
          current.version = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
          // readElementText consumes the end tag, so the depth added above is taken back here
          // instead of at an end element.
          --depthInItem;
        } else if (xml.name() == QLatin1String("title") && depthInItem == 2) {
          current.title = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
          --depthInItem;
        }
      }
    } else if (xml.isEndElement() && depthInItem > 0) {
      if (--depthInItem == 0) finishItem();
    }
  }
  // A parse error discards everything found so far, including complete items that came before it.
  if (xml.hasError()) {
    if (error) *error = QStringLiteral("the update feed is not readable (%1)").arg(xml.errorString());
    return std::nullopt;
  }
  if (!newest && error) *error = QStringLiteral("the update feed lists no version");
  return newest;
}

UpdateChecker::UpdateChecker(QString currentVersion, QObject* parent)
    : QObject(parent), currentVersion_(std::move(currentVersion)), network_(new QNetworkAccessManager(this)) {
  // Redirects may only keep or raise security, so an https feed is never followed to http.
  network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  network_->setTransferTimeout(30000);
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::setFeedUrl(const QUrl& url) { feedUrl_ = url; }

void UpdateChecker::checkInBackground() {
  // A repeat call emits neither started nor a second finished; the caller gets the running check's
  // result instead.
  if (checking_) return;
  checking_ = true;
  emit started();
  Logger::shared().info("Checking for updates", {{"feed", feedUrl_.toString(QUrl::RemoveQuery).toStdString()}});
  if (!feedUrl_.isValid() || feedUrl_.scheme() != QLatin1String("https")) {
    // The feed says which version to trust: it is fetched over TLS or not at all.
    finish({UpdateResult::Kind::failed, {}, QStringLiteral("the update feed address is not an https address"), {}});
    return;
  }
  QNetworkRequest request(feedUrl_);
  request.setMaximumRedirectsAllowed(10);
  QString bundle;
  try {
    // An empty bundle path keeps Qt's default trust roots. A settings error ends the check as
    // failed.
    bundle = QString::fromStdString(fm::settings::ca_bundle());
  } catch (const fm::settings::Error& e) {
    finish({UpdateResult::Kind::failed, {}, QString::fromStdString(e.what()), {}});
    return;
  }
  if (!bundle.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> cas = QSslCertificate::fromPath(bundle, QSsl::Pem);
    // The bundle's certificates replace the default roots rather than adding to them. A bundle
    // that yields no certificate fails the check instead of falling back to the defaults.
    if (cas.isEmpty()) {
      finish({UpdateResult::Kind::failed, {}, QStringLiteral("the CA bundle %1 holds no certificate").arg(bundle), {}});
      return;
    }
    tls.setCaCertificates(cas);
    request.setSslConfiguration(tls);
  }
  QNetworkReply* reply = network_->get(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    // deleteLater keeps the reply usable for the rest of this handler.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      finish({UpdateResult::Kind::failed, {}, errorText(reply), {}});
      return;
    }
    QString error;
    const auto newest = newestRelease(reply->readAll(), &error);
    if (!newest) {
      finish({UpdateResult::Kind::failed, {}, error, {}});
      return;
    }
    // A feed version equal to or older than the current one counts as up to date.
    if (compareVersions(newest->version, currentVersion_) > 0) {
      finish({UpdateResult::Kind::available, newest->version,
              QStringLiteral("Ferrymount %1 is available. You have version %2.").arg(newest->version, currentVersion_), {}});
    } else {
      finish({UpdateResult::Kind::upToDate, newest->version,
              QStringLiteral("Ferrymount %1 is the newest version.").arg(currentVersion_), {}});
    }
  });
}

void UpdateChecker::finish(UpdateResult result) {
  if (result.kind == UpdateResult::Kind::failed) result.message = "Could not check for updates: " + result.message;
  result.checkedAt = QDateTime::currentDateTime();
  // checking_ is cleared before finished is emitted, so a slot connected to finished can start a
  // new check.
  checking_ = false;
  last_ = result;
  (result.kind == UpdateResult::Kind::failed ? Logger::shared().warning(result.message.toStdString())
                                              : Logger::shared().info(result.message.toStdString()));
  emit finished(result);
}

}  // namespace ferrymount::app
