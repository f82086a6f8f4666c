// The question an engine asks when a drive's SSH key is locked: the key file, a passphrase field
// and a checkbox that keeps the passphrase in the desktop's keyring. "Connect" hands the passphrase to the waiting engine (and keeps it under
// service "SSH", the key file as account, when asked); "Cancel" hands it the empty text, which
// ends the attempt. Either way the engine stops waiting.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace ferrymount::menubar {

class PassphraseSheet : public QDialog {
  Q_OBJECT
 public:
  // `answer` gets the passphrase, or the empty text for Cancel (also when the window is closed).
  PassphraseSheet(std::function<void(const QString&)> answer, QWidget* parent = nullptr);
  // Shows the question of a prompt message ("ENGINE-ID:key_passphrase:/path/to/key").
  void ask(const QString& promptMessage);
  QString keyFile() const { return keyFile_; }
  // The question's text for a key file; it may wrap after each "/" of the path.
  static QString questionText(const QString& keyFile);

 private:
  void finish(bool connect);

  std::function<void(const QString&)> answer_;
  QString keyFile_;
  QLabel* question_ = nullptr;
  QLineEdit* passphrase_ = nullptr;
  QCheckBox* save_ = nullptr;
  bool answered_ = true;
};

}  // namespace ferrymount::menubar
