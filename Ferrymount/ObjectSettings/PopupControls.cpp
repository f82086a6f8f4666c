/*
 * Fills the two pop-ups from fixed tables: the title is shown translated, and the value becomes
 * each item's data.
 */
#include "Ferrymount/ObjectSettings/PopupControls.h"

#include <QPointer>

#include "Ferrymount/Model/FPState.h"

namespace ferrymount::objectsettings {

namespace {

struct Row {
  const char* title;
  const char* value;
};

// Each value is the item's data under Qt::UserRole, which showPermission matches.
constexpr Row kPermissions[] = {
    {"Read", "READ"},         {"Read & Write", "WRITE"},         {"Read ACLs", "READ_ACP"},
    {"Read & Write ACLs", "WRITE_ACP"}, {"Full Control", "FULL_CONTROL"}, {"None", "NONE"},
};

struct Validity {
  const char* title;
  int seconds;
};

// Seconds of validity: for example, 8 hours is 8 × 3600 = 28800, and 0 marks the public URL.
constexpr Validity kValidities[] = {
    {"Public URL", 0},           {"Signed URL - 1 hour", 3600},     {"Signed URL - 8 hours", 28800},
    {"Signed URL - 1 day", 86400}, {"Signed URL - 1 week", 604800}, {"Signed URL - 30 days", 2592000},
};

}  // namespace

PermissionsComboBox::PermissionsComboBox(QWidget* parent) : QComboBox(parent) {
  setObjectName(QStringLiteral("permissionPopUp"));
  for (const Row& row : kPermissions) addItem(tr(row.title), QString::fromLatin1(row.value));
}

void PermissionsComboBox::showPermission(const QString& permission) {
  // Exact and case-sensitive, so "read" finds nothing: the index is -1 and the current item stays.
  const int index = findData(permission, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) setCurrentIndex(index);
}

SignatureComboBox::SignatureComboBox(FPState& state, QWidget* parent) : QComboBox(parent) {
  setObjectName(QStringLiteral("urlValidityPopUp"));
  for (const Validity& row : kValidities) addItem(tr(row.title), row.seconds);
  // If the state is destroyed before the combo box, the lambda then does nothing.
  QPointer<FPState> target(&state);
  connect(this, &QComboBox::activated, this, [this, target](int index) {
    // For example, "Signed URL - 1 day" gives the data 86400 and stores the text "86400".
    if (target) target->setUrlExpiration(QString::number(itemData(index).toInt()));
  });
}

}  // namespace ferrymount::objectsettings
