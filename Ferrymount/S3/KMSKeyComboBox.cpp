/*
 * Keeps an editable combo box of KMS aliases in step with a vector of alias entries from a
 * "listKMS" answer. fetchKeys asks the bucket service after a short delay, and the reply is moved
 * to the application's thread and handed to takeAliases. takeAliases refills the vector and the
 * items in one order, so item i is always entry i. That lets the activated handler and
 * indexOfAlias use one index for both.
 */
#include "Ferrymount/S3/KMSKeyComboBox.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <chrono>

#include "Ferrymount/Model/BucketService.h"

namespace ferrymount::s3 {

namespace {

using nlohmann::json;

// Gives an empty QString when the key is missing or its value is not a string, so a malformed
// entry yields "" rather than throwing.
QString textAt(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

constexpr char kAliasPrefix[] = "alias/";

}  // namespace

KMSKeyComboBox::KMSKeyComboBox(QWidget* parent) : QComboBox(parent) {
  setObjectName("kmsKeys");
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);  // a typed text names an alias; it never becomes one
  lineEdit()->setPlaceholderText({});
  setMinimumContentsLength(24);
  connect(this, &QComboBox::activated, this, [this](int index) {
    // Checks the index against aliases_, which holds exactly the items shown; -1 arrives when
    // nothing is chosen.
    if (index < 0 || std::size_t(index) >= aliases_.size()) return;
    emit keyChosen(textAt(aliases_[std::size_t(index)], "TargetKeyId"));
  });
}

void KMSKeyComboBox::fetchKeys(BucketService& service, const QString& identifier, const QString& domain) {
  using namespace std::chrono_literals;
  QTimer::singleShot(10ms, this, [this, &service, identifier, domain] {
    const json request = {{"command", "listKMS"}, {"identifier", identifier.toStdString()}};
    service.bucketCommand(domain, request,
                          [self = QPointer<KMSKeyComboBox>(this)](const std::string& reply, const std::optional<QString>&) {
                            // The answer may come on any thread; the list changes on the box's.
                            QMetaObject::invokeMethod(
                                QCoreApplication::instance(), [self, reply] { if (self) self->takeAliases(reply); }, Qt::QueuedConnection);
                          });
  });
}

bool KMSKeyComboBox::takeAliases(const std::string& reply) {
  // Parses without exceptions: bad text gives a discarded value, which is not an object, so the
  // list stays as it was.
  const json answer = json::parse(reply, nullptr, false);
  if (!answer.is_object()) return false;
  auto list = answer.find("Aliases");
  if (list == answer.end() || !list->is_array()) return false;
  aliases_.clear();
  // Predefined aliases that no key stands behind yet cannot be chosen.
  for (const json& entry : *list) {
    if (entry.is_object() && entry.contains("TargetKeyId") && entry["TargetKeyId"].is_string()) aliases_.push_back(entry);
  }
  // clear() also empties the edit text, so what the user has typed is saved here and put back
  // afterwards.
  const QString typed = currentText();
  clear();
  // sizeof counts the terminator, so 7 - 1 = 6 characters are cut: "alias/backups" shows as
  // "backups".
  for (const json& entry : aliases_) addItem(textAt(entry, "AliasName").mid(int(sizeof(kAliasPrefix)) - 1));
  // No item is selected after the refill, so no alias seems chosen until the user activates one.
  setCurrentIndex(-1);
  setEditText(typed);
  return true;
}

int KMSKeyComboBox::indexOfAlias(const QString& text) const {
  // "backups" is looked up as "alias/backups"; the index returned also addresses the matching
  // combo box item.
  const QString wanted = kAliasPrefix + text;
  for (std::size_t i = 0; i < aliases_.size(); ++i) {
    if (textAt(aliases_[i], "AliasName") == wanted) return int(i);
  }
  return -1;
}

}  // namespace ferrymount::s3
