// The settings panes of the selected bucket: the overview, versioning, default encryption, the
// drive's storage class for the bucket, permissions, logging, transfer acceleration and the
// setting documents. The panes keep no copy of the settings: they show the store's selected
// bucket and edit it through the store.
#pragma once

#include <QList>
#include <memory>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "Ferrymount/Model/Bucket.h"
#include "Ferrymount/S3/KMSKeyComboBox.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ferrymount {
class Store;
}

namespace ferrymount::s3 {

class BucketPaneFrame;

class RadioChoices;

// The text with its first character upper-cased and the rest as it is.
QString capitalizingFirstLetter(const QString& text);

// What the bucket is: its name and, for an Amazon S3 drive, its region, ARN, creation date and the
// state of versioning, default encryption and transfer acceleration. Read only.
class OverviewPane : public QWidget {
  Q_OBJECT
 public:
  OverviewPane(Store& store, QWidget* parent);

 signals:
  // "Reveal in File Manager" was pressed: the window opens the bucket's folder.
  void revealRequested();

 private:
  void refresh();

  Store& store_;
  QGridLayout* rows_ = nullptr;
};

// Turns object versioning on for the bucket, or suspends it.
class VersioningPane : public QWidget {
  Q_OBJECT
 public:
  VersioningPane(Store& store, QWidget* parent);
  BucketPaneFrame* frame() const { return frame_; }

 private:
  void refresh();

  Store& store_;
  BucketPaneFrame* frame_ = nullptr;
  RadioChoices* choices_ = nullptr;
};

// The bucket's default server-side encryption; with a KMS key, the key and the key control.
class EncryptionPane : public QWidget {
  Q_OBJECT
 public:
  EncryptionPane(Store& store, QWidget* parent);
  BucketPaneFrame* frame() const { return frame_; }
  // The key control while the key row is shown; a fresh one each time the row comes back.
  KMSKeyComboBox* keyBox() const { return keyBox_; }

 private:
  void refresh();

  Store& store_;
  BucketPaneFrame* frame_ = nullptr;
  RadioChoices* choices_ = nullptr;
  QWidget* keyRow_ = nullptr;
  QLabel* keyId_ = nullptr;
  QPointer<KMSKeyComboBox> keyBox_;
};

// The storage class the drive uses for the bucket, kept in the drive's record of the drive list.
// Nothing goes to the service. Showing the pane or another bucket reads the kept class (Standard
// when none is kept) and leaves Apply disabled until the user picks a class.
class StorageClassPane : public QWidget {
  Q_OBJECT
 public:
  StorageClassPane(Store& store, QWidget* parent);
  QPushButton* applyButton() const { return apply_; }
  RadioChoices* choices() const { return choices_; }
  void apply();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void load();

  Store& store_;
  RadioChoices* choices_ = nullptr;
  QPushButton* apply_ = nullptr;
  QLabel* problem_ = nullptr;
  QString loadedBucket_;
};

// Turns S3 Transfer Acceleration on or off; while it is on, the bucket's accelerated endpoint with
// a button that copies it.
class AccelerationPane : public QWidget {
  Q_OBJECT
 public:
  AccelerationPane(Store& store, QWidget* parent);
  BucketPaneFrame* frame() const { return frame_; }

 private:
  void refresh();

  Store& store_;
  BucketPaneFrame* frame_ = nullptr;
  RadioChoices* choices_ = nullptr;
  QWidget* endpointRow_ = nullptr;
  QLabel* endpoint_ = nullptr;
};

// The accelerated endpoint of a bucket.
QString accelerateEndpoint(const QString& bucket);

// Server access logging: on or off and the target. The engine has no command that writes it, so
// the pane edits the bucket as shown and offers nothing to apply.
class LoggingPane : public QWidget {
  Q_OBJECT
 public:
  LoggingPane(Store& store, QWidget* parent);

 private:
  void refresh();

  Store& store_;
  RadioChoices* choices_ = nullptr;
  QWidget* target_ = nullptr;
  QLineEdit* targetField_ = nullptr;
};

// The bucket's grants, each with its permission. The grants are shown, not changed; Apply sends
// what another pane left waiting for the bucket.
class PermissionsPane : public QWidget {
  Q_OBJECT
 public:
  PermissionsPane(Store& store, QWidget* parent);
  BucketPaneFrame* frame() const { return frame_; }

 private:
  void refresh();

  Store& store_;
  BucketPaneFrame* frame_ = nullptr;
  QWidget* rows_ = nullptr;
  std::shared_ptr<S3ACL> shownList_;
  QList<S3Grant> shown_;
};

// A bucket setting that is a whole document (the policy, CORS, lifecycle or replication
// configuration), edited as text. Editing it makes its change the only one waiting for the
// bucket; a document the service refuses stays in the editor, still waiting, with the reason.
class DocumentPane : public QWidget {
  Q_OBJECT
 public:
  struct Kind {
    const char* pane;  // the pane's name in the bucket actions
    QString title;
    QString explanation;
    QString Bucket::*field;
    BucketChanges change;
  };
  static const Kind& policy();
  static const Kind& cors();
  static const Kind& lifecycle();
  static const Kind& replication();

  DocumentPane(Store& store, const Kind& kind, QWidget* parent);
  BucketPaneFrame* frame() const { return frame_; }
  QPlainTextEdit* editor() const { return editor_; }

 private:
  void refresh();
  void edited();

  Store& store_;
  const Kind& kind_;
  BucketPaneFrame* frame_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  bool editing_ = false;
};

}  // namespace ferrymount::s3
