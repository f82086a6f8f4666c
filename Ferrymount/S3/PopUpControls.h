// The pop-ups of the bucket and object permissions panes and of a shared link's validity.
#pragma once

#include <QComboBox>
#include <QString>

#include <memory>

namespace ferrymount {
class FPState;
struct S3ACL;
}

namespace ferrymount::s3 {

// The pop-up of the permissions rows: a plain pop-up that can carry the object settings' state
// (none when made).
class PPopUpButton : public QComboBox {
  Q_OBJECT
 public:
  explicit PPopUpButton(QWidget* parent = nullptr) : QComboBox(parent) {}
  FPState* fps = nullptr;
};

// The permission of one grant of an access-control list: the item of the grant's permission text
// ("READ", "WRITE", "READ_ACP", "WRITE_ACP", "FULL_CONTROL", "NONE"; letter case counts). A text
// that is none of them leaves the item shown. Choosing an item changes no grant. It keeps a light
// look whatever the desktop's theme.
class PermissionsComboBox : public PPopUpButton {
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

// A validity pop-up of fixed titles, from "Public URL" to "Signed URL - 1 Month", that chooses
// nothing: the items carry no seconds and no choice goes anywhere. It holds the state it was made
// with, and keeps a light look whatever the desktop's theme.
class SignatureComboBox2 : public PPopUpButton {
  Q_OBJECT
 public:
  explicit SignatureComboBox2(FPState* state, QWidget* parent = nullptr);
};

// "hello big world" gives "HelloBigWorld": the words (runs between blanks) lower-cased with their
// first letter upper-cased, joined. lowerCamelCased gives "helloBigWorld".
QString upperCamelCased(const QString& text);
QString lowerCamelCased(const QString& text);

}  // namespace ferrymount::s3
