// The sheet in which a drive being added is signed in and then edited: a word that the browser
// is signing in, or the service's sign-in page, until the sign-in has brought its tokens; then the
// drive's editor, whose Save adds the drive and whose Cancel leaves everything as it was.
#pragma once

#include <QDialog>
#include <QPointer>

class QLabel;
class QStackedWidget;

namespace ferrymount {
class Drive;
class Store;
}  // namespace ferrymount

namespace ferrymount::preferences {

class DriveEditor;

class SignInSheet : public QDialog {
  Q_OBJECT
 public:
  enum class Page { waiting, signInPage, editor };

  SignInSheet(Store& store, QWidget* parent = nullptr);

  // While the browser signs in to the service named.
  void showWaiting(const QString& serviceName);
  // The service's sign-in page; the sheet takes the view.
  void showSignInPage(QWidget* view);
  // The drive being added, to be reviewed and saved.
  void showEditor(Drive* drive);

  Page page() const;
  DriveEditor* editor() const { return editor_; }

 signals:
  // The editor stored the drive under this drive id; its engine should start.
  void saved(const QString& driveID);

 private:
  QStackedWidget* pages_ = nullptr;
  QWidget* waiting_ = nullptr;
  QLabel* waitingText_ = nullptr;
  QPointer<QWidget> signInPage_;
  DriveEditor* editor_ = nullptr;
};

}  // namespace ferrymount::preferences
