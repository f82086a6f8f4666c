// The popover's search results: the hits of the selected drive's search in the order the
// engine's pages brought them, or by size or date as the sort pop-up says; selecting a hit makes
// it the store's search selection, and clicking one shows it in the drive's folder.
#pragma once

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QWidget>

#include <functional>

#include "Ferrymount/Model/Bucket.h"

class QLabel;
class QListView;

namespace ferrymount {
class Store;
}

namespace ferrymount::menubar {

// "Sort by Name", "Sort by Date", "Sort by Size". A new pop-up always reads "Sort by Name"; a
// choice sets its title and hands the title to `chosen`.
class SearchSortPopup : public QToolButton {
  Q_OBJECT
 public:
  explicit SearchSortPopup(std::function<void(const QString&)> chosen, QWidget* parent = nullptr);
  static const QStringList& titles();

 private:
  std::function<void(const QString&)> chosen_;
};

// The hits in the order `order` names: containing "Name", as they arrived; "Size", largest
// first; anything else, newest first. The sorts are stable.
QList<SearchResult> orderedResults(const QList<SearchResult>& results, const QString& order);

class SearchResultsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { NameRole = Qt::UserRole + 1, PathRole, SizeTextRole, DateTextRole };

  explicit SearchResultsModel(Store& store, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  const SearchResult* result(int row) const;

  QString order() const { return order_; }
  void setOrder(const QString& order);

 private:
  void rebuild();

  Store& store_;
  QString order_ = QStringLiteral("Name");
  QList<SearchResult> rows_;
};

class SearchResultDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int rowHeight = 40;
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class SearchResultsView : public QWidget {
  Q_OBJECT
 public:
  explicit SearchResultsView(Store& store, QWidget* parent = nullptr);

  SearchResultsModel* model() const { return model_; }
  QListView* list() const { return list_; }
  // What the finished search came to when it shows no hit: "No results", or why it failed.
  QLabel* status() const { return status_; }
  SearchSortPopup* sortPopup() const { return sortPopup_; }

  // What a click on the hit does: shows it in the drive's folder, asking the drive's engine for
  // its path first when the hit came without one.
  void open(const SearchResult& hit);

 private:
  void refresh();
  void refreshStatus();
  void reveal(const QString& path);

  Store& store_;
  SearchResultsModel* model_ = nullptr;
  QWidget* header_ = nullptr;
  SearchSortPopup* sortPopup_ = nullptr;
  QListView* list_ = nullptr;
  QLabel* status_ = nullptr;
  bool hadResults_ = false;
};

}  // namespace ferrymount::menubar
