// The settings panes of the selected bucket: the overview, versioning, default encryption and the
// drive's storage class for the bucket. The panes keep no copy of the settings: they show the
// store's selected bucket and edit it through the store.
#pragma once

#include <QPointer>

#include "Ferrymount/S3/KMSKeyComboBox.h"
#include <QString>
#include <QWidget>

class QGridLayout;
class QLabel;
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

}  // namespace ferrymount::s3
