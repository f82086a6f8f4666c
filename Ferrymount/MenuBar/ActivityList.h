// The popover's recent activity: every download, upload and folder refresh of the drives, newest
// transfers first as the store orders them, or "Your files are up to date" while there is none.
//
// The list only ever grows (tens of thousands of entries in a long session), so it is a model and
// a painting delegate over the store's entries, not a widget per row: only the rows on screen
// cost anything. A row shows its icon, name, what happened, a bar and spinner while its transfer
// runs, and how long ago it happened. Clicking a folder refresh shows that folder.
#pragma once

#include <QAbstractListModel>
#include <QDateTime>
#include <QStackedWidget>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>
#include <vector>

class QListView;
class QTimer;

namespace ferrymount {
class DriveActivity;
class Store;
}  // namespace ferrymount

namespace ferrymount::menubar {

class ActivityModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    DescriptionRole,
    RunningRole,   // bool: bar and spinner shown
    ProgressRole,  // double 0..1
    TimeRole,      // the relative time text
    IconNameRole,  // "folder" or the icon name of the file's type
  };

  explicit ActivityModel(Store& store, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  std::shared_ptr<DriveActivity> entry(int row) const;

  // The time the rows count from (the clock unless a test sets one).
  void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }
  bool anyRunning() const { return running_ > 0; }

  // Catches up with the store now rather than on the next turn of the event loop.
  void sync();

 private:
  void scheduleSync();

  Store& store_;
  std::vector<std::shared_ptr<DriveActivity>> rows_;
  std::function<QDateTime()> now_;
  bool syncPending_ = false;
  int running_ = 0;
};

// The icon name of an entry: "folder" for a folder path (trailing "/"), else the icon name of the
// file type its name suggests.
QString activityIconName(const DriveActivity& entry);

class ActivityDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int rowHeight = 48;
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ActivityListView : public QStackedWidget {
  Q_OBJECT
 public:
  explicit ActivityListView(Store& store, QWidget* parent = nullptr);

  ActivityModel* model() const { return model_; }
  QListView* list() const { return list_; }

  // Where a click on a row shows its folder: the drive's folder and the path below it; empty
  // for entries without a drive (transfers) and for a path that would leave the drive's folder.
  static QString revealPath(const DriveActivity& entry);

 private:
  void refresh();
  void activate(const QModelIndex& index);

  Store& store_;
  ActivityModel* model_ = nullptr;
  QListView* list_ = nullptr;
  QTimer* spinner_ = nullptr;
};

}  // namespace ferrymount::menubar
