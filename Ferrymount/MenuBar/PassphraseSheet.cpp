#include "Ferrymount/MenuBar/PassphraseSheet.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Ferrymount/Model/KeyChain.h"

namespace ferrymount::menubar {

PassphraseSheet::PassphraseSheet(std::function<void(const QString&)> answer, QWidget* parent)
    : QDialog(parent), answer_(std::move(answer)) {
  setObjectName("passphraseSheet");
  setWindowTitle(tr("Key Passphrase"));
  auto* layout = new QVBoxLayout(this);
  question_ = new QLabel(this);
  question_->setObjectName("passphraseQuestion");
  question_->setWordWrap(true);
  passphrase_ = new QLineEdit(this);
  passphrase_->setObjectName("passphraseField");
  passphrase_->setEchoMode(QLineEdit::Password);
  save_ = new QCheckBox(tr("Save in Keychain"), this);
  save_->setObjectName("saveInKeychain");
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName("passphraseCancel");
  QPushButton* connect = buttons->addButton(tr("Connect"), QDialogButtonBox::AcceptRole);
  connect->setObjectName("passphraseConnect");
  connect->setDefault(true);
  layout->addWidget(question_);
  layout->addWidget(passphrase_);
  layout->addWidget(save_);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, this, [this] { finish(true); });
  QObject::connect(buttons, &QDialogButtonBox::rejected, this, [this] { finish(false); });
  // Closing the window is a Cancel: the engine must not wait on a question nobody sees.
  QObject::connect(this, &QDialog::finished, this, [this] {
    if (!answered_) finish(false);
  });
}

void PassphraseSheet::ask(const QString& promptMessage) {
  const QStringList pieces = promptMessage.split(':', Qt::SkipEmptyParts);
  keyFile_ = pieces.size() > 2 ? pieces[2] : QString();
  question_->setText(tr("Enter the passphrase of the key %1").arg(keyFile_));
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
