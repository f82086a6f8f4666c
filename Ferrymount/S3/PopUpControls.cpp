#include "Ferrymount/S3/PopUpControls.h"

#include "Ferrymount/Model/S3Settings.h"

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
    : QComboBox(parent), acl_(std::move(acl)), grantIndex_(grantIndex) {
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
  setObjectName("urlValidityPopUp");
  const std::pair<QString, int> items[] = {
      {tr("Public URL"), 0},           {tr("Signed URL - 1 hour"), 3600},    {tr("Signed URL - 8 hours"), 28800},
      {tr("Signed URL - 1 day"), 86400}, {tr("Signed URL - 1 week"), 604800}, {tr("Signed URL - 30 days"), 2592000},
  };
  for (const auto& [title, seconds] : items) addItem(title, seconds);
  connect(this, &QComboBox::activated, this,
          [this](int index) { emit expirationChanged(QString::number(itemData(index).toInt())); });
}

}  // namespace ferrymount::s3
