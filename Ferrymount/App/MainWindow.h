// The application's main window: made at launch, hidden, 400 by 550, centred, with its frame
// kept between runs under "Main Window". Closing it only hides it.
#pragma once

#include <QMainWindow>

namespace ferrymount::app {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr char frameAutosaveName[] = "Main Window";

  explicit MainWindow(QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void hideEvent(QHideEvent* e) override;
};

}  // namespace ferrymount::app
