// The popover's search header: the drive chooser (the selected drive's kind and a chevron; a
// menu of the drives that can be searched) and the search field, whose every keystroke searches
// the selected drive, with a button that clears it.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace ferrymount {
class Drive;
class Store;
}  // namespace ferrymount

namespace ferrymount::menubar {

// A plain field without frame or background. Every edit the user makes is handed to `edited` at
// once; refresh() shows the text `current` gives and the placeholder names the selected drive.
// The field asks for the keyboard 300 ms after it is made, so the user can type at once.
class BorderlessTextField : public QLineEdit {
  Q_OBJECT
 public:
  BorderlessTextField(Store& store, std::function<QString()> current, std::function<void(const QString&)> edited,
                      QWidget* parent = nullptr);
  void refresh();

 private:
  Store& store_;
  std::function<QString()> current_;
};

// A BorderlessTextField at most 25 high on a stack of its own, with a focus flag of its own that
// the field does not read. It shows `placeholder` until there is a drive to name, and follows the
// store's drives and search text from then on.
class MaterialTextField : public QWidget {
  Q_OBJECT
 public:
  MaterialTextField(Store& store, const QString& placeholder, std::function<QString()> current,
                    std::function<void(const QString&)> edited, QWidget* parent = nullptr);
  BorderlessTextField* field() const { return field_; }
  bool isFocus() const { return isFocus_; }
  void setFocusFlag(bool focus) { isFocus_ = focus; }

 private:
  BorderlessTextField* field_ = nullptr;
  bool isFocus_ = false;
};

// A text view that carries a placeholder (rich text; none when made), shown while it is empty.
class CustomTextView : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit CustomTextView(QWidget* parent = nullptr);
  const std::optional<QString>& placeholderAttributedString() const { return placeholder_; }
  void setPlaceholderAttributedString(std::optional<QString> placeholder);

 private:
  std::optional<QString> placeholder_;
};

// A text field that never shows that it has the focus: its frame is drawn as unfocused.
class FocusAwareTextField : public QLineEdit {
  Q_OBJECT
 public:
  explicit FocusAwareTextField(QWidget* parent = nullptr);

 protected:
  void initStyleOption(QStyleOptionFrame* option) const override;
};

// The drive chooser: its icon is the selected drive's kind with a chevron (none while no drive is
// selected); a click lists the drives of the kinds that can be searched, and choosing one selects
// it and clears the search.
class SearchSelectButton : public QToolButton {
  Q_OBJECT
 public:
  explicit SearchSelectButton(Store& store, QWidget* parent = nullptr);

  static bool isSearchable(const Drive& drive);
  // True when the menu would offer a searchable drive other than the selected one.
  bool hasChoice() const;
  // The menu of the last click (tests trigger its actions).
  class QMenu* lastMenu() const { return menu_; }
  void showMenu();
  void refresh();

 private:
  void choose(const QString& stableId);

  Store& store_;
  QMenu* menu_ = nullptr;
};

// The magnifier, the field and, while there is a search text, the clear button; empty while no
// drive is selected.
class SearchBar : public QWidget {
  Q_OBJECT
 public:
  explicit SearchBar(Store& store, QWidget* parent = nullptr);
  BorderlessTextField* field() const { return field_; }
  QToolButton* clearButton() const { return clear_; }

 private:
  void refresh();

  Store& store_;
  QWidget* content_ = nullptr;
  BorderlessTextField* field_ = nullptr;
  QToolButton* clear_ = nullptr;
};

}  // namespace ferrymount::menubar
