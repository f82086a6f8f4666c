#include "Ferrymount/App/SearchRevealButton.h"

#include <QCoreApplication>
#include <QMenu>
#include <QTimer>

#include <chrono>

#include "Ferrymount/App/BucketWindow.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Icons.h"
#include "Ferrymount/UI/Workspace.h"

namespace ferrymount::app {

namespace {
constexpr auto kFinderDelay = std::chrono::milliseconds(200);
}

SearchRevealButton::SearchRevealButton(const SearchResult& item, Store& store, QWidget* parent)
    : QToolButton(parent), item_(item), store_(store) {
  setObjectName("searchRevealButton");
  setIcon(ui::symbol("folder"));
  setToolTip(tr("reveal"));
  setAutoRaise(true);  // borderless
  connect(this, &QToolButton::clicked, this, &SearchRevealButton::popUp);
}

void SearchRevealButton::popUp() {
  // Built anew for every click.
  menu_ = new QMenu(this);
  menu_->setObjectName("searchRevealMenu");
  menu_->setAttribute(Qt::WA_DeleteOnClose);
  menu_->addAction(tr("Reveal in File Manager..."), this, &SearchRevealButton::revealItem)->setObjectName("revealItem");
  menu_->addAction(tr("Open..."), this, &SearchRevealButton::openSelection)->setObjectName("openSelection");
  menu_->popup(mapToGlobal(QPoint(0, height())));
}

void SearchRevealButton::revealItem() {
  const Drive* drive = store_.selectedDrive();
  if (!drive) return;
  QPointer<SearchRevealButton> self = this;
  auto reveal = [self](const QString& path) {
    if (!self) return;
    QTimer::singleShot(kFinderDelay, self, [self, path] {
      const QString location = hitLocation(self->store_, path);
      if (!location.isEmpty()) ui::Workspace::shared().revealItems({location});
    });
  };
  // An identifier that is a path needs no answer from the engine.
  if (item_.identifier.startsWith('/')) {
    reveal(item_.identifier);
    return;
  }
  store_.bucketService().pathForIdentifier(
      drive->stableIdText(), item_.identifier,
      [reveal](const std::string& reply, const std::optional<QString>& failure) {
        // The answer may come on the engine's reply thread: the button is looked at only on the
        // main thread. Without an answer the drive's folder is shown.
        const QString path = failure ? QString() : QString::fromStdString(reply);
        QMetaObject::invokeMethod(qApp, [reveal, path] { reveal(path); }, Qt::QueuedConnection);
      });
}

void SearchRevealButton::openSelection() {
  QTimer::singleShot(kFinderDelay, this, [this] {
    const QString location = hitLocation(store_, store_.searchSelection());
    if (!location.isEmpty()) ui::Workspace::shared().showFolder(location);
  });
}

}  // namespace ferrymount::app
