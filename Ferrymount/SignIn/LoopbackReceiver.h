// The loopback end of the sign-ins that run in the user's browser (Dropbox, Google): the service
// sends the browser to http://127.0.0.1:<port>/oauth with the code and the sign-in's state. Only a
// request to the loopback host that brings the open state back hands its code to the model.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <thread>

namespace httplib {
class Server;
}

namespace ferrymount::signin {

class OAuthModel;

// The model must outlive the receiver (stop() or the destructor ends the serving thread).
class LoopbackReceiver : public QObject {
  Q_OBJECT

 public:
  explicit LoopbackReceiver(OAuthModel* model, QObject* parent = nullptr);
  ~LoopbackReceiver() override;

  // Listens on 127.0.0.1 at the port of the loopback redirect setting; false with `error` set
  // when the port is taken or the setting is not an http address on 127.0.0.1.
  bool start(QString* error);
  void stop();
  int port() const { return port_; }

 private:
  OAuthModel* model_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace ferrymount::signin
