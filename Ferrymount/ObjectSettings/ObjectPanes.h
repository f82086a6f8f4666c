// The panes of the object settings sheet: each loads what it shows from the object's drive engine
// when it is made and sends its change there. Replies reach a pane on the main thread and only
// while it lives; a reply to a request that a newer choice or request has overtaken is dropped.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Ferrymount/Model/S3Settings.h"

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace ferrymount {

class BucketService;
class FPState;
class Store;

namespace s3 {
class KMSKeyComboBox;
}

namespace objectsettings {

class ObjectPane : public QWidget {
  Q_OBJECT
 public:
  // The answer of one command as the panes read it: the reply text, or why there is none.
  using Reply = std::function<void(const std::string& reply, const std::optional<QString>& failure)>;

 protected:
  ObjectPane(FPState& state, BucketService& service, QWidget* parent);
  // Sends `request` with the object's identifier to the object's drive; `onReply` runs on the
  // main thread, once, unless the pane has gone by then.
  void send(nlohmann::json request, Reply onReply);
  // The line below the pane's controls that tells how the last request went.
  void showStatus(const QString& text);
  // Below the pane's controls: the status line, then the pane's default button at the right.
  QPushButton* addFooter(QVBoxLayout* layout, const QString& title, const QString& name);
  QLabel* statusLabel() const { return status_; }

  FPState& state_;
  BucketService& service_;

 private:
  QLabel* status_;
};

// The object's server-side encryption: none, S3-managed keys or a KMS key.
class ObjectEncryptionPane : public ObjectPane {
  Q_OBJECT
 public:
  ObjectEncryptionPane(FPState& state, BucketService& service, QWidget* parent = nullptr);

 private:
  void load();
  void apply();
  void refresh();

  QButtonGroup* choices_;
  QWidget* keyRow_;
  QLabel* keyId_;
  s3::KMSKeyComboBox* keys_;
  bool keysAsked_ = false;
  QPushButton* apply_;
  bool applying_ = false;
};

// The object's storage class.
class ObjectStorageClassPane : public ObjectPane {
  Q_OBJECT
 public:
  ObjectStorageClassPane(FPState& state, BucketService& service, QWidget* parent = nullptr);

 private:
  void load();
  void apply();
  void refresh();

  QButtonGroup* choices_;
  QPushButton* apply_;
  StorageClassType stored_;  // the class the object is in, as last read or changed
  bool applying_ = false;
  int picks_ = 0;  // the user's choices so far: a load asked before one of them is dropped
};

// Restores an archived object for five days with the chosen retrieval tier.
class ArchiveRestorePane : public ObjectPane {
  Q_OBJECT
 public:
  ArchiveRestorePane(FPState& state, BucketService& service, QWidget* parent = nullptr);

 private:
  void restore();

  QButtonGroup* tiers_;
  QPushButton* restore_;
};

// The object's grants, as the service reports them.
class ObjectPermissionsPane : public ObjectPane {
  Q_OBJECT
 public:
  ObjectPermissionsPane(FPState& state, BucketService& service, QWidget* parent = nullptr);

 private:
  QVBoxLayout* rows_;
};

// The object's public URL, or a signed URL valid for the chosen time, to copy.
class ObjectURLPane : public ObjectPane {
  Q_OBJECT
 public:
  ObjectURLPane(FPState& state, BucketService& service, QWidget* parent = nullptr);

 private:
  void fetch();

  QPlainTextEdit* url_;
  quint64 asked_ = 0;  // the newest request; only its reply is shown
};

// The pane the sheet shows for the state's mode; a label "none" for a mode without one. The bucket
// modes (versioning, the bucket's ACL and policy) show the bucket panes, which work on `store`'s
// selected bucket, not on the state's object; without a store they too show "none".
QWidget* makePane(FPState& state, BucketService& service, Store* store, QWidget* parent);

}  // namespace objectsettings
}  // namespace ferrymount
