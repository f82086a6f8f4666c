#include "Ferrymount/MenuBar/PassphraseSheet.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Ferrymount/Model/KeyChain.h"
#include "Ferrymount/Model/Store.h"

namespace ferrymount::menubar {

PassphraseSheet::PassphraseSheet(std::function<void(const QString&)> answer, QWidget* parent)
    : QDialog(parent), answer_(std::move(answer)) {
  setObjectName("passphraseSheet");
  setWindowTitle(tr("Key Passphrase"));
  setMinimumWidth(350);
  auto* layout = new QVBoxLayout(this);
  question_ = new QLabel(this);
  question_->setObjectName("passphraseQuestion");
  question_->setWordWrap(true);
  question_->setTextFormat(Qt::PlainText);
  question_->setMinimumWidth(330);
  passphrase_ = new QLineEdit(this);
  passphrase_->setObjectName("passphraseField");
  passphrase_->setEchoMode(QLineEdit::Password);
  passphrase_->setPlaceholderText(tr("Passphrase"));
  auto* fieldLabel = new QLabel(tr("Passphrase"), this);
  fieldLabel->setFixedWidth(80);
  fieldLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  fieldLabel->setBuddy(passphrase_);
  save_ = new QCheckBox(tr("Save in the keyring"), this);
  save_->setObjectName("saveInKeychain");
  save_->setToolTip(tr("Keep the passphrase in the desktop's keyring, so this key is not asked for again"));
  // Cancel at the left, Connect at the right, whatever the desktop's usual order.
  auto* cancel = new QPushButton(tr("Cancel"), this);
  cancel->setObjectName("passphraseCancel");
  cancel->setAutoDefault(false);
  auto* connect = new QPushButton(tr("Connect"), this);
  connect->setObjectName("passphraseConnect");
  connect->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(connect);
  auto* form = new QGridLayout;
  form->setHorizontalSpacing(8);
  form->addWidget(fieldLabel, 0, 0);
  form->addWidget(passphrase_, 0, 1);
  form->addWidget(save_, 1, 1);
  layout->addWidget(question_);
  layout->addSpacing(8);
  layout->addLayout(form);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  QObject::connect(connect, &QPushButton::clicked, this, [this] { finish(true); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
  // Closing the window is a Cancel: the engine must not wait on a question nobody sees.
  QObject::connect(this, &QDialog::finished, this, [this] {
    if (!answered_) finish(false);
  });
}

QString PassphraseSheet::questionText(const QString& keyFile) {
  // A key path has no spaces to wrap at: a line may end after any of its separators instead.
  QString breakable = keyFile;
  breakable.replace('/', QStringLiteral("/\u200B"));
  return tr("Enter the key passphrase for \"%1\"").arg(breakable);
}

void PassphraseSheet::ask(const QString& promptMessage) {
  // The same key file the keyring is searched for, so a saved passphrase is found next time.
  keyFile_ = Store::promptValue(promptMessage);
  question_->setText(questionText(keyFile_));
  question_->setAccessibleName(tr("Enter the key passphrase for \"%1\"").arg(keyFile_));
  passphrase_->clear();
  answered_ = false;
  show();
  raise();
  activateWindow();
}

void PassphraseSheet::finish(bool connect) {
  if (answered_) return;
  answered_ = true;
  const QString text = connect ? passphrase_->text() : QString();
  passphrase_->clear();
  if (connect && save_->isChecked() && !text.isEmpty()) {
    KeyChain::save(keyFile_, QStringLiteral("SSH"), text.toUtf8());
  }
  hide();
  answer_(text);
}

}  // namespace ferrymount::menubar
