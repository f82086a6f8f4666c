#include "Ferrymount/App/MainWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include "Ferrymount/UI/Icons.h"

namespace ferrymount::app {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("mainWindow");
  setWindowTitle(tr("Ferrymount"));
  setWindowIcon(ui::applicationIcon());
  resize(400, 550);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  // A frame saved by an earlier run replaces the centred one.
  const QByteArray saved = QSettings().value(frameAutosaveName).toByteArray();
  if (!saved.isEmpty()) restoreGeometry(saved);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  e->ignore();
  hide();
}

void MainWindow::hideEvent(QHideEvent* e) {
  QSettings().setValue(frameAutosaveName, saveGeometry());
  QMainWindow::hideEvent(e);
}

}  // namespace ferrymount::app
