// A small folder button for one bucket-search hit. Its menu reveals the hit in the file manager
// (asking the drive's engine for the item's path when its identifier is not a path) or opens a
// file manager window on the hit selected in the results. Both steps run 200 ms later, inside the
// selected drive's folder as the store holds it then.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QToolButton>

#include "Ferrymount/Model/Bucket.h"


namespace ferrymount {
class Store;
}

namespace ferrymount::app {

class SearchRevealButton : public QToolButton {
  Q_OBJECT
 public:
  SearchRevealButton(const SearchResult& item, Store& store, QWidget* parent = nullptr);

  // The menu of the last click, while it is open.
  QMenu* lastMenu() const { return menu_; }
  void revealItem();
  void openSelection();

 private:
  void popUp();

  SearchResult item_;  // the hit as it was when the button was made
  Store& store_;
  QPointer<QMenu> menu_;
};

}  // namespace ferrymount::app
