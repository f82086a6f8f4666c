// The state of one object settings sheet: which setting it shows, which object of which drive it
// is about, and the object's settings as its panes load and edit them. The panes and pop-ups
// share one instance and watch its change signals; it sends nothing itself. Main thread only.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "Ferrymount/Model/S3Settings.h"

namespace ferrymount {

// Ends the action the sheet was opened for (its host closes the sheet).
class ActionContext {
 public:
  virtual ~ActionContext() = default;
  virtual void completeRequest() = 0;
};

class FPState : public QObject {
  Q_OBJECT
 public:
  // `identifier` is what the engine knows the object by (its item id, or its path in the drive);
  // `domain` is the drive's engine id.
  FPState(ModalMode mode, QString identifier, QString domain, QObject* parent = nullptr);
  FPState(ModalMode mode, QString domain, QObject* parent = nullptr);

  ModalMode mode() const { return mode_; }
  void setMode(ModalMode value);
  const QString& identifierName() const { return identifierName_; }
  void setIdentifierName(const QString& value);
  const QString& domain() const { return domain_; }
  void setDomain(const QString& value);

  StorageClassType storageClassType() const { return storageClassType_; }
  void setStorageClassType(StorageClassType value);
  EncryptionType encryptionEnabled() const { return encryptionEnabled_; }
  void setEncryptionEnabled(EncryptionType value);
  GlacierRestoreType glacierRestoreTier() const { return glacierRestoreTier_; }
  void setGlacierRestoreTier(GlacierRestoreType value);
  // Seconds of validity of the shareable URL as decimal text; "0" is the public URL.
  const QString& urlExpiration() const { return urlExpiration_; }
  void setUrlExpiration(const QString& value);
  const QString& encryptionKeyID() const { return encryptionKeyID_; }
  void setEncryptionKeyID(const QString& value);

  // Not owned; the sheet's "Close" completes it. None until the host sets one.
  ActionContext* extensionContext = nullptr;

 signals:
  // Each is sent after its field took a different value.
  void modeChanged();
  void identifierNameChanged();
  void domainChanged();
  void storageClassTypeChanged();
  void encryptionEnabledChanged();
  void glacierRestoreTierChanged();
  void urlExpirationChanged();
  void encryptionKeyIDChanged();

 private:
  ModalMode mode_;
  QString identifierName_;
  QString domain_;
  StorageClassType storageClassType_ = StorageClassType::standard;
  EncryptionType encryptionEnabled_ = EncryptionType::loading;
  GlacierRestoreType glacierRestoreTier_ = GlacierRestoreType::standard;
  QString urlExpiration_ = QStringLiteral("0");
  QString encryptionKeyID_;
};

}  // namespace ferrymount
