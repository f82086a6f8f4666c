#include "Ferrymount/S3/PopUpControls.h"

#include <QStringList>

#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/S3Settings.h"
#include "Ferrymount/S3/BucketPanes.h"

namespace ferrymount::s3 {

namespace {

const std::pair<const char*, const char*> kPermissions[] = {
    {"READ", QT_TRANSLATE_NOOP("PermissionsComboBox", "Read")},
    {"WRITE", QT_TRANSLATE_NOOP("PermissionsComboBox", "Read & Write")},
    {"READ_ACP", QT_TRANSLATE_NOOP("PermissionsComboBox", "Read ACLs")},
    {"WRITE_ACP", QT_TRANSLATE_NOOP("PermissionsComboBox", "Read & Write ACLs")},
    {"FULL_CONTROL", QT_TRANSLATE_NOOP("PermissionsComboBox", "Full Control")},
    {"NONE", QT_TRANSLATE_NOOP("PermissionsComboBox", "None")},
};

}  // namespace

PermissionsComboBox::PermissionsComboBox(std::shared_ptr<S3ACL> acl, int grantIndex, QWidget* parent)
    : PPopUpButton(parent), acl_(std::move(acl)), grantIndex_(grantIndex) {
  Logger::shared().debug("making view");
  setObjectName("grantPermission");
  for (const auto& [permission, title] : kPermissions) addItem(tr(title), QString(permission));
  updateSelection();
}

void PermissionsComboBox::updateSelection() {
  if (!acl_ || grantIndex_ < 0 || grantIndex_ >= acl_->ACL.size()) return;
  const int index = findData(acl_->ACL[grantIndex_].permission, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) setCurrentIndex(index);
}

SignatureComboBox::SignatureComboBox(QWidget* parent) : QComboBox(parent) {
  Logger::shared().debug("making view");
  setObjectName("urlValidityPopUp");
  const std::pair<QString, int> items[] = {
      {tr("Public URL"), 0},           {tr("Signed URL - 1 hour"), 3600},    {tr("Signed URL - 8 hours"), 28800},
      {tr("Signed URL - 1 day"), 86400}, {tr("Signed URL - 1 week"), 604800}, {tr("Signed URL - 30 days"), 2592000},
  };
  for (const auto& [title, seconds] : items) addItem(title, seconds);
  connect(this, &QComboBox::activated, this,
          [this](int index) {
            Logger::shared().debug("Expiration changed");
            emit expirationChanged(QString::number(itemData(index).toInt()));
          });
}

SignatureComboBox2::SignatureComboBox2(FPState* state, QWidget* parent) : PPopUpButton(parent) {
  Logger::shared().debug("making view");
  setObjectName("urlValidityPopUp2");
  for (const char* title : {QT_TR_NOOP("Public URL"), QT_TR_NOOP("Signed URL - 1 hour"), QT_TR_NOOP("Signed URL - 8 hours"),
                            QT_TR_NOOP("Signed URL - 1 Day"), QT_TR_NOOP("Signed URL - 1 Week"),
                            QT_TR_NOOP("Signed URL - 1 Month")}) {
    addItem(tr(title));
  }
  fps = state;
}

QString upperCamelCased(const QString& text) {
  QString joined;
  for (const QString& word : text.toLower().split(' ', Qt::SkipEmptyParts)) joined += capitalizingFirstLetter(word);
  return joined;
}

QString lowerCamelCased(const QString& text) {
  QString upper = upperCamelCased(text);
  if (!upper.isEmpty()) upper[0] = upper[0].toLower();
  return upper;
}

}  // namespace ferrymount::s3
