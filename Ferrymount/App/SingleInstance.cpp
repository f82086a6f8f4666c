#include "Ferrymount/App/SingleInstance.h"

#include <QFileInfo>
#include <QLocalSocket>

#include <csignal>
#include <filesystem>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Ferrymount/Logger.h"
#include "platform/folders.h"

namespace ferrymount::app {

namespace {

// The process and user on the other end of a connected local socket.
std::optional<ucred> peerOf(const QLocalSocket& socket) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return std::nullopt;
  }
  return cred;
}

std::filesystem::path programOf(pid_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace

QString SingleInstance::defaultSocketPath() {
  return QString::fromStdString((fm::folders::runtime() / "ferrymount.app").string());
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent) : QObject(parent), path_(std::move(socketPath)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) serve(socket);
  });
}

bool SingleInstance::takeOver(pid_t* ended) {
  {
    QLocalSocket probe;
    probe.connectToServer(path_);
    if (probe.waitForConnected(2000)) {
      const auto peer = peerOf(probe);
      const pid_t self = getpid();
      if (peer && peer->uid == getuid() && peer->pid != self && peer->pid > 0 && programOf(peer->pid) == programOf(self)) {
        // It quits as its Quit does (its engines stop, and a host it started) and removes its
        // socket file as it ends: it is waited for, so that the file it removes is its own.
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, peer->pid, 0));
        if (::kill(peer->pid, SIGTERM) == 0 && ended) *ended = peer->pid;
        if (process >= 0) {
          pollfd gone{process, POLLIN, 0};
          ::poll(&gone, 1, 30'000);
          ::close(process);
        }
      }
      probe.abort();
    }
  }
  // The ended copy's socket file (or a stale one) goes; the new one takes its place.
  QLocalServer::removeServer(path_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path_)) {
    Logger::shared().warning("Cannot serve the application's socket",
                             {{"path", path_.toStdString()}, {"error", server_.errorString().toStdString()}});
    return false;
  }
  return true;
}

void SingleInstance::serve(QLocalSocket* socket) {
  socket->setParent(this);
  const auto peer = peerOf(*socket);
  if (!peer || peer->uid != getuid()) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
    while (socket->canReadLine()) {
      // Only the line's end goes: a file's name may end in a blank.
      QByteArray raw = socket->readLine();
      if (raw.endsWith('\n')) raw.chop(1);
      const QString line = QString::fromUtf8(raw);
      if (line == QLatin1String("show")) {
        emit showRequested();
        socket->write("shown\n");
      } else if (line.startsWith(QLatin1String("object-settings\t")) && objectSettings_) {
        const QString answer = objectSettings_(line.mid(16)).simplified();
        socket->write((answer + '\n').toUtf8());
      } else {
        socket->write("unknown request\n");
      }
      socket->flush();
    }
    if (socket->bytesAvailable() > 4096) socket->abort();  // no line this long is ever sent
  });
}

std::optional<QString> SingleInstance::request(const QString& socketPath, const QString& command) {
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(2000)) return std::nullopt;
  const auto peer = peerOf(socket);
  if (!peer || peer->uid != getuid()) return std::nullopt;
  socket.write((command + '\n').toUtf8());
  if (!socket.waitForBytesWritten(2000)) return std::nullopt;
  QByteArray answer;
  while (!answer.contains('\n')) {
    if (!socket.waitForReadyRead(5000)) return std::nullopt;
    answer += socket.readAll();
  }
  return QString::fromUtf8(answer.left(answer.indexOf('\n')));
}

}  // namespace ferrymount::app
