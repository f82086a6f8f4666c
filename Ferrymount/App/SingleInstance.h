// One running copy per user. The running copy serves a local socket in the runtime folder; a copy
// that starts ends the one it finds there and serves the socket itself (the newest copy wins), and
// `ferrymount --show` asks the running copy to show its popover through the same socket, and
// `ferrymount --object-settings` to show an object's settings.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

namespace ferrymount::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // The socket's path in the runtime folder.
  static QString defaultSocketPath();

  explicit SingleInstance(QString socketPath, QObject* parent = nullptr);

  // Ends the copy that serves the socket when it is this user's and runs this same program
  // (nothing is asked; it quits as its Quit does and is waited for, 30 s at most), then serves
  // the socket. False when the socket
  // cannot be served; the application runs on regardless. `ended` gets the ended copy's pid.
  bool takeOver(pid_t* ended = nullptr);

  // Sends one request line ("show") to the running copy and returns its answer line; none when no
  // copy of this user answers.
  static std::optional<QString> request(const QString& socketPath, const QString& command);

  const QString& socketPath() const { return path_; }

  // Answers "object-settings\t<mode>\t<path>" with the handler's answer line.
  void setObjectSettingsHandler(std::function<QString(const QString& request)> handler) {
    objectSettings_ = std::move(handler);
  }

 signals:
  void showRequested();

 private:
  void serve(class QLocalSocket* socket);

  QString path_;
  QLocalServer server_;
  std::function<QString(const QString&)> objectSettings_;
};

}  // namespace ferrymount::app
