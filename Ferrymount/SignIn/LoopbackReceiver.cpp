#include "Ferrymount/SignIn/LoopbackReceiver.h"

#include <QUrl>

#include <httplib.h>

#include "Ferrymount/Logger.h"
#include "Ferrymount/SignIn/OAuthModel.h"
#include "platform/settings.h"

namespace ferrymount::signin {

LoopbackReceiver::LoopbackReceiver(OAuthModel* model, QObject* parent) : QObject(parent), model_(model) {}

LoopbackReceiver::~LoopbackReceiver() { stop(); }

bool LoopbackReceiver::start(QString* error) {
  const QUrl redirect(OAuthModel::loopbackRedirect(), QUrl::StrictMode);
  if (redirect.scheme() != "http" || redirect.host() != "127.0.0.1" || redirect.port() <= 0) {
    if (error) *error = "The sign-in redirect must be an http address on 127.0.0.1 with a port";
    return false;
  }
  stop();
  server_ = std::make_unique<httplib::Server>();
  const int port = redirect.port();
  const std::string path = redirect.path().isEmpty() ? "/" : redirect.path().toStdString();
  OAuthModel* model = model_;
  // The browser is sent on to the page that says the sign-in is complete.
  std::string authorizedPage;
  try {
    authorizedPage = fm::settings::service("maker.authorized_page");
  } catch (const fm::settings::Error& e) {
    Logger::shared().error("No page for completed sign-ins", {{"error", e.what()}});
  }
  server_->Get(path, [model, port, authorizedPage](const httplib::Request& req, httplib::Response& res) {
    // A page of another site that reaches this port under a name of its own is not served.
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + std::to_string(port) && host != "localhost:" + std::to_string(port)) {
      res.status = 403;
      return;
    }
    if (!model->gate().take(QString::fromStdString(req.get_param_value("state")))) {
      res.status = 400;
      res.set_content("This sign-in was not started by Ferrymount; nothing was kept.", "text/plain");
      return;
    }
    Redirect redirect;
    if (req.has_param("code")) redirect.code = QString::fromStdString(req.get_param_value("code"));
    redirect.error = QString::fromStdString(req.get_param_value("error"));
    model->deliverLater(redirect);
    if (redirect.code && !authorizedPage.empty()) {
      res.set_redirect(authorizedPage, 301);
      return;
    }
    res.set_content(redirect.code ? "All set, please return to Ferrymount."
                                  : "The sign-in did not complete; please return to Ferrymount.",
                    "text/plain");
  });
  // Address reuse for a quick restart, but no port sharing: a second listener (another copy, or
  // another program of this user) must not receive half of the sign-ins.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server_->bind_to_port("127.0.0.1", port)) {
    if (error) *error = QString("The sign-in redirect cannot listen on 127.0.0.1 port %1").arg(port);
    server_.reset();
    return false;
  }
  port_ = port;
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  // stop() only reaches a server that has begun to listen.
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

void LoopbackReceiver::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  port_ = 0;
}

}  // namespace ferrymount::signin
