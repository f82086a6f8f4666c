// The pop-ups of the bucket and object permissions panes and of a shared link's validity.
#pragma once

#include <QComboBox>
#include <QString>

#include <memory>

namespace ferrymount {
struct S3ACL;
}

namespace ferrymount::s3 {

// The permission of one grant of an access-control list: the item of the grant's permission text
// ("READ", "WRITE", "READ_ACP", "WRITE_ACP", "FULL_CONTROL", "NONE"; letter case counts). A text
// that is none of them leaves the item shown. Choosing an item changes no grant.
class PermissionsComboBox : public QComboBox {
  Q_OBJECT
 public:
  PermissionsComboBox(std::shared_ptr<S3ACL> acl, int grantIndex, QWidget* parent = nullptr);
  // Shows the grant's permission as the list holds it now.
  void updateSelection();

 private:
  std::shared_ptr<S3ACL> acl_;
  int grantIndex_;
};

// How long a shared link stays valid: "Public URL" (0) or a signed link of an hour up to 30 days,
// each item carrying its seconds. A new pop-up starts on "Public URL", whatever validity its owner
// holds: the owner takes the choice from expirationChanged.
class SignatureComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit SignatureComboBox(QWidget* parent = nullptr);

 signals:
  // The user chose a validity: its seconds as decimal digits ("0" for a public link).
  void expirationChanged(const QString& seconds);
};

}  // namespace ferrymount::s3
