// Outline trees and the bucket window's outline pane. A `Node` is one item of an outline tree: a
// data item or a group heading, with the items below it in display order. `PaneView` is a pane
// that holds one `PaneViewOutline`, an outline view that fills it and starts empty.
#pragma once

#include <QString>
#include <QTreeView>
#include <QWidget>

#include <optional>
#include <vector>

namespace ferrymount::app {

struct Node {
  Node(int id_, QString title_, std::optional<QString> symbolName_ = std::nullopt, std::vector<Node> children_ = {},
       bool isGroup_ = false)
      : id(id_), title(std::move(title_)), symbolName(std::move(symbolName_)), children(std::move(children_)),
        isGroup(isGroup_) {}
  // A group heading: no symbol.
  static Node group(int groupId, QString title, std::vector<Node> children) {
    return Node(groupId, std::move(title), std::nullopt, std::move(children), true);
  }

  // The kind of cell that shows the node.
  QString cellIdentifier() const { return isGroup ? QStringLiteral("GroupCell") : QStringLiteral("DataCell"); }

  int id;
  QString title;
  std::optional<QString> symbolName;
  std::vector<Node> children;
  bool isGroup;
};

// Depth first, in order: each node before its children, its children before the next node.
// Null when no node matches; an exception of the predicate ends the search and reaches the caller.
template <typename Predicate>
const Node* firstNode(const std::vector<Node>& nodes, Predicate&& where) {
  for (const Node& node : nodes) {
    if (where(node)) return &node;
    if (const Node* below = firstNode(node.children, where)) return below;
  }
  return nullptr;
}

class PaneViewOutline : public QTreeView {
  Q_OBJECT
 public:
  explicit PaneViewOutline(QWidget* parent = nullptr);
};

class PaneView : public QWidget {
  Q_OBJECT
 public:
  explicit PaneView(QWidget* parent = nullptr);
  PaneViewOutline* outline() const { return outline_; }

 private:
  PaneViewOutline* outline_ = nullptr;
};

}  // namespace ferrymount::app
