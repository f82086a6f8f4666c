/*
 * Builds the permission and link-validity pop-ups and two camel-case helpers. The permission box
 * and the second validity box share a light look: one Fusion style, created once and parented to
 * the application, and a fixed palette set on each box. PermissionsComboBox keeps each
 * permission's wire name as item data and selects the item matching its grant in the shared ACL.
 * SignatureComboBox keeps seconds as item data and emits them as text when the user picks an item.
 */
#include "Ferrymount/S3/PopUpControls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPalette>
#include <QPointer>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>

#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/S3Settings.h"
#include "Ferrymount/S3/BucketPanes.h"

namespace ferrymount::s3 {

namespace {

// Wire names paired with titles that QT_TRANSLATE_NOOP only marks for translation; tr() in the
// constructor looks them up at run time under the PermissionsComboBox context.
const std::pair<const char*, const char*> kPermissions[] = {
    {"READ", QT_TRANSLATE_NOOP("PermissionsComboBox", "Read")},
    {"WRITE", QT_TRANSLATE_NOOP("PermissionsComboBox", "Read & Write")},
    {"READ_ACP", QT_TRANSLATE_NOOP("PermissionsComboBox", "Read ACLs")},
    {"WRITE_ACP", QT_TRANSLATE_NOOP("PermissionsComboBox", "Read & Write ACLs")},
    {"FULL_CONTROL", QT_TRANSLATE_NOOP("PermissionsComboBox", "Full Control")},
    {"NONE", QT_TRANSLATE_NOOP("PermissionsComboBox", "None")},
};

// The light look these pop-ups keep whatever the desktop's theme: a style that draws from the
// palette alone, and a palette of fixed light colours in every role.
QStyle* lightStyle() {
  static QPointer<QStyle> style;
  // Created on first use; if the application deletes it later, the QPointer reads null and a new
  // one is made.
  if (!style) {
    style = QStyleFactory::create(QStringLiteral("Fusion"));
    // The application owns the style, so it outlives each box that uses it.
    style->setParent(qApp);
  }
  return style;
}

QPalette lightPalette() {
  QPalette p;
  // Active and Inactive get the same colour, so the look does not change when the window loses
  // focus; only Disabled differs.
  const auto set = [&p](QPalette::ColorRole role, QColor normal, QColor disabled) {
    p.setColor(QPalette::Active, role, normal);
    p.setColor(QPalette::Inactive, role, normal);
    p.setColor(QPalette::Disabled, role, disabled);
  };
  // window doubles as the disabled Base colour, and grey as the disabled text colour in several
  // roles.
  const QColor window(0xef, 0xef, 0xef), black(Qt::black), grey(0xbe, 0xbe, 0xbe), white(Qt::white);
  set(QPalette::Window, window, window);
  set(QPalette::WindowText, black, grey);
  set(QPalette::Base, white, window);
  set(QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xf7), QColor(0xf7, 0xf7, 0xf7));
  set(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xdc), QColor(0xff, 0xff, 0xdc));
  set(QPalette::ToolTipText, black, black);
  set(QPalette::PlaceholderText, QColor(0x7f, 0x7f, 0x7f), grey);
  set(QPalette::Text, black, grey);
  set(QPalette::Button, window, window);
  set(QPalette::ButtonText, black, grey);
  set(QPalette::BrightText, white, white);
  set(QPalette::Light, white, white);
  set(QPalette::Midlight, QColor(0xca, 0xca, 0xca), QColor(0xca, 0xca, 0xca));
  set(QPalette::Mid, QColor(0xb8, 0xb8, 0xb8), QColor(0xb8, 0xb8, 0xb8));
  set(QPalette::Dark, QColor(0x9f, 0x9f, 0x9f), QColor(0x9f, 0x9f, 0x9f));
  set(QPalette::Shadow, QColor(0x76, 0x76, 0x76), QColor(0x76, 0x76, 0x76));
  set(QPalette::Highlight, QColor(0x30, 0x8c, 0xc6), QColor(0x91, 0x91, 0x91));
  set(QPalette::HighlightedText, white, white);
  set(QPalette::Link, QColor(0x00, 0x00, 0xff), QColor(0x00, 0x00, 0xff));
  set(QPalette::LinkVisited, QColor(0xff, 0x00, 0xff), QColor(0xff, 0x00, 0xff));
  return p;
}

void keepLight(QComboBox* box) {
  box->setStyle(lightStyle());
  box->setPalette(lightPalette());
  // The list that opens is the box's own child and takes its palette; its style is set apart.
  box->view()->setStyle(lightStyle());
}

}  // namespace

PermissionsComboBox::PermissionsComboBox(std::shared_ptr<S3ACL> acl, int grantIndex, QWidget* parent)
    : PPopUpButton(parent), acl_(std::move(acl)), grantIndex_(grantIndex) {
  Logger::shared().debug("making view");
  setObjectName("grantPermission");
  keepLight(this);
  // The translated title is shown, and the wire name is kept as item data, which updateSelection
  // searches.
  for (const auto& [permission, title] : kPermissions) addItem(tr(title), QString(permission));
  updateSelection();
}

void PermissionsComboBox::updateSelection() {
  // Does nothing without an ACL, or with an index outside its grants.
  if (!acl_ || grantIndex_ < 0 || grantIndex_ >= acl_->ACL.size()) return;
  // Exact and case-sensitive: "read" matches no item, and the current item stays.
  const int index = findData(acl_->ACL[grantIndex_].permission, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) setCurrentIndex(index);
}

SignatureComboBox::SignatureComboBox(QWidget* parent) : QComboBox(parent) {
  Logger::shared().debug("making view");
  setObjectName("urlValidityPopUp");
  // Seconds per item: 3600 = 1 h, 28800 = 8 h, 86400 = 1 day, 604800 = 7 days, 2592000 = 30 days.
  const std::pair<QString, int> items[] = {
      {tr("Public URL"), 0},           {tr("Signed URL - 1 hour"), 3600},    {tr("Signed URL - 8 hours"), 28800},
      {tr("Signed URL - 1 day"), 86400}, {tr("Signed URL - 1 week"), 604800}, {tr("Signed URL - 30 days"), 2592000},
  };
  for (const auto& [title, seconds] : items) addItem(title, seconds);
  // activated fires only for user choices, not for setCurrentIndex.
  connect(this, &QComboBox::activated, this,
          [this](int index) {
            Logger::shared().debug("Expiration changed");
            // Choosing "Signed URL - 1 day" emits "86400".
            emit expirationChanged(QString::number(itemData(index).toInt()));
          });
}

SignatureComboBox2::SignatureComboBox2(FPState* state, QWidget* parent) : PPopUpButton(parent) {
  Logger::shared().debug("making view");
  setObjectName("urlValidityPopUp2");
  keepLight(this);
  for (const char* title : {QT_TR_NOOP("Public URL"), QT_TR_NOOP("Signed URL - 1 hour"), QT_TR_NOOP("Signed URL - 8 hours"),
                            QT_TR_NOOP("Signed URL - 1 Day"), QT_TR_NOOP("Signed URL - 1 Week"),
                            QT_TR_NOOP("Signed URL - 1 Month")}) {
    // Items carry no data, unlike SignatureComboBox's.
    addItem(tr(title));
  }
  fps = state;
}

QString upperCamelCased(const QString& text) {
  QString joined;
  // Splits only on spaces, and runs of spaces give no empty words, so "a  b" gives "AB".
  for (const QString& word : text.toLower().split(' ', Qt::SkipEmptyParts)) joined += capitalizingFirstLetter(word);
  return joined;
}

QString lowerCamelCased(const QString& text) {
  QString upper = upperCamelCased(text);
  // Only the first character is lowered; an empty text stays empty.
  if (!upper.isEmpty()) upper[0] = upper[0].toLower();
  return upper;
}

}  // namespace ferrymount::s3
