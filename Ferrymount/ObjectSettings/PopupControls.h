// The pop-ups of the settings panes: the permission of one grant of an access-control list, and
// how long a shared object URL stays valid.
#pragma once

#include <QComboBox>

namespace ferrymount {

class FPState;

namespace objectsettings {

// Shows a grant's permission ("READ", "WRITE", "READ_ACP", "WRITE_ACP", "FULL_CONTROL", "NONE").
// A choice here changes neither the grant nor what waits to be applied.
class PermissionsComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit PermissionsComboBox(QWidget* parent = nullptr);
  // Selects the item of that exact permission; any other text keeps the item shown.
  void showPermission(const QString& permission);
};

// The URL's validity; the chosen item's seconds go into the state's URL expiration as decimal text
// ("0" for the public URL). It opens on "Public URL" whatever the state holds.
class SignatureComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit SignatureComboBox(FPState& state, QWidget* parent = nullptr);
};

}  // namespace objectsettings
}  // namespace ferrymount
