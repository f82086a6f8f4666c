// The popover's root view. Without drives it holds only the kinds of connection to add. With
// drives: a header with search, the preferences menu, the drives' folder and refresh; under it the
// recent activity, the search results in search mode, or a busy sign while a search runs. In
// search mode the header holds the drive chooser, the search field and a button that leaves the
// mode (and clears the search). A damaged drive list and a failed refresh are told in words.
#pragma once

#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Ferrymount/Model/DriveType.h"

class QLabel;
class QMenu;
class QStackedWidget;
class QToolButton;

namespace fm::fileprovider {
class Manager;
}
namespace ferrymount {
class Store;
}

namespace ferrymount::menubar {

class AddConnectionView;
class BorderlessTextField;
class SearchSelectButton;

class PopoverContent : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 325;
  using ManagerSource = std::function<std::shared_ptr<fm::fileprovider::Manager>()>;

  explicit PopoverContent(Store& store, QWidget* parent = nullptr);

  // Where the refresh finds the File Provider manager; without one the refresh does nothing.
  void setManagerSource(ManagerSource source) { managerSource_ = std::move(source); }

  // The menu behind the preferences button (tests trigger its actions).
  QMenu* menu() const { return menu_; }
  AddConnectionView* addConnectionView() const { return addConnection_; }

  bool searchActive() const { return searchActive_; }
  // Leaving search mode clears the search text first.
  void setSearchActive(bool active);

  // The refresh button: signals the root container, each drive's top folder in list order and the
  // working set, one after the other. A signal that fails is logged and shown; the others still go.
  void refreshDrives();
  bool refreshing() const { return refreshing_; }
  // What the last refresh could not signal, in words; empty when all went.
  QString refreshProblem() const;

 signals:
  void preferencesRequested();
  void mainWindowRequested();
  void addConnectionRequested(ferrymount::DriveType type);
  void quitRequested();
  void refreshFinished();

 private:
  struct Signal {
    std::string container;
    QString label;  // the drive's name; empty for the root and the working set
  };
  void refresh();
  void fitHeight();
  void refreshHeader();
  void refreshPane();
  // Which drive and bucket a search looks in, in words; empty while no drive is selected.
  QString searchScopeText() const;
  void signalNext(std::shared_ptr<fm::fileprovider::Manager> manager);
  void signalled(const QString& label, const std::optional<std::string>& error,
                 std::shared_ptr<fm::fileprovider::Manager> manager);
  void openFolder();

  Store& store_;
  ManagerSource managerSource_;
  bool searchActive_ = false;
  bool refreshing_ = false;
  std::deque<Signal> pending_;
  struct Failure {
    QString error;
    QStringList drives;
    bool all = false;  // the root or the working set failed too
  };
  QList<Failure> failures_;

  QStackedWidget* pages_ = nullptr;
  AddConnectionView* addConnection_ = nullptr;
  QStackedWidget* header_ = nullptr;
  QStackedWidget* pane_ = nullptr;
  QWidget* busy_ = nullptr;
  QWidget* results_ = nullptr;
  QWidget* activity_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QMenu* menu_ = nullptr;
  SearchSelectButton* chooser_ = nullptr;
  BorderlessTextField* field_ = nullptr;
  QLabel* problem_ = nullptr;
  QLabel* refreshProblem_ = nullptr;
  QLabel* scope_ = nullptr;
};

}  // namespace ferrymount::menubar
