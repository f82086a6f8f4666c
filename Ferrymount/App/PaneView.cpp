/*
 * Builds the outline pane: a tree view without a header, in a margin-free layout, filling a pane
 * that expands both ways.
 */
#include "Ferrymount/App/PaneView.h"

#include <QVBoxLayout>

namespace ferrymount::app {

PaneViewOutline::PaneViewOutline(QWidget* parent) : QTreeView(parent) {
  setObjectName("paneViewOutline");
  setHeaderHidden(true);
}

PaneView::PaneView(QWidget* parent) : QWidget(parent) {
  setObjectName("paneView");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The pane parents the outline, so deleting the pane deletes it.
  outline_ = new PaneViewOutline(this);
  layout->addWidget(outline_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

}  // namespace ferrymount::app
