/*
 * Carries the application's drive list into the extension and keeps a copy of it on disk. A
 * request for service sources is answered with one FerrymountServiceSource. Each endpoint it makes
 * accepts one connection, from the same user only, greets it with hello and hands each configure
 * call to configure(). configure() stores the list in DomainState, writes it through
 * writeConnectionList, then reconnects the domain and relists its top level. readConnectionList
 * parses only the layout connectionListPropertyList writes, so the two must change together; when
 * a connection ends, the domain is disconnected on the global queue.
 */
#include "FerrymountFileProvider/FerrymountFileProvider+Servicing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "Ferrymount/FileProviderDomain.h"
#include "Ferrymount/Logger.h"
#include "FerrymountFileProvider/FerrymountService.h"
#include "platform/dispatch.h"
#include "platform/fileprovider/manager.h"
#include "platform/folders.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
namespace xpc = fm::fileprovider::xpc;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Text as XML character data: markup characters escaped, and characters XML 1.0 cannot carry
// (control characters other than tab and line breaks) replaced by U+FFFD.
std::string xmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // Example: byte 0x01 becomes the three UTF-8 bytes of U+FFFD, and readConnectionList gives
        // those bytes back, not 0x01, so such strings do not survive a round trip. Bytes of 0x80
        // and above are not below 0x20 after the unsigned cast, so UTF-8 text passes unchanged.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// A write may take fewer bytes than asked; the loop resumes at the first unwritten byte, retries
// on EINTR and gives up on any other error or on a write of zero bytes.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// ---- connection list file ---------------------------------------------------------------------

fs::path connectionListPath() { return fm::folders::extension_container() / kConnectionListFile; }

std::string connectionListPropertyList(const std::vector<std::string>& connections) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  // An empty list is written as <array/>, the form readConnectionList looks for first.
  if (connections.empty()) {
    out += "<array/>\n";
  } else {
    out += "<array>\n";
    for (const auto& c : connections) out += "\t<string>" + xmlText(c) + "</string>\n";
    out += "</array>\n";
  }
  out += "</plist>\n";
  return out;
}

bool writeConnectionList(const fs::path& path, const std::vector<std::string>& connections) {
  if (!fm::folders::ensure_dir(path.parent_path(), 0700)) return false;
  std::string hidden = path.filename().string();  // built in place: "." + name trips -Wrestrict in GCC 12
  hidden.insert(0, 1, '.');
  // For .../connections.plist the template is .../.connections.plist.XXXXXX; mkostemp replaces the
  // six X in tmpl itself, so tmpl afterwards names the temporary file.
  hidden += ".XXXXXX";
  std::string tmpl = (path.parent_path() / hidden).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // fsync comes before the rename, so the name is not switched to contents that are not yet on
  // disk.
  const bool written = writeAll(fd, connectionListPropertyList(connections)) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  // On any failure the temporary file is removed and the old list at path stays as it was.
  if (!written || !closed || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

std::optional<std::vector<std::string>> readConnectionList(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked first: xmlText escapes every '<' inside a written string, so a literal <array/> can
  // only be the empty-list form.
  if (text.find("<array/>") != std::string::npos) return std::vector<std::string>{};
  if (text.find("<array>") == std::string::npos || text.find("</array>") == std::string::npos) return std::nullopt;
  std::vector<std::string> connections;
  static const std::string open = "<string>", close = "</string>";
  // Values are found by plain text search between <string> and </string>, not by an XML parser;
  // one unclosed <string> makes the whole file unreadable.
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    const std::size_t end = text.find(close, at);
    if (end == std::string::npos) return std::nullopt;
    std::string value;
    for (std::size_t i = at; i < end; ++i) {
      static const std::pair<const char*, char> kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
      bool entity = false;
      // Each entity is decoded once: in &amp;lt; the index skips past &amp; and goes on at l, so
      // the value gets the text &lt;, not '<'.
      for (const auto& [name, c] : kEntities) {
        if (text.compare(i, std::strlen(name), name) == 0) {
          value += c;
          i += std::strlen(name) - 1;
          entity = true;
          break;
        }
      }
      if (!entity) value += text[i];
    }
    connections.push_back(std::move(value));
    at = end + close.size();
  }
  return connections;
}

// ---- service sources --------------------------------------------------------------------------

fp::ProgressPtr FerrymountFileProvider::supported_service_sources(const fp::ItemIdentifier&,
                                                                  fp::ServiceSourcesCompletion completion) {
  // The completion runs once: here, at once. A cancellation that comes later has nothing to end.
  auto once = std::make_shared<std::once_flag>();
  // finish and the cancellation handler share one once_flag. finish is called just below, so a
  // cancel finds the flag spent and its error never reaches the completion.
  auto finish = [once, completion](std::vector<std::shared_ptr<fp::ServiceSource>> sources,
                                   std::optional<fp::Error> error) {
    std::call_once(*once, [&] { completion(std::move(sources), std::move(error)); });
  };
  // The source keeps state_ only as a weak reference, so a source that outlives the provider
  // delivers nothing.
  finish({std::make_shared<FerrymountServiceSource>(state_)}, std::nullopt);
  auto progress = fp::Progress::make();
  progress->set_cancellation_handler(
      [finish] { finish({}, fp::Error::cocoa(fp::cocoa_error::user_cancelled, "cancelled")); });
  return progress;
}

std::string FerrymountServiceSource::service_name() const { return ferrymountServiceName; }

xpc::Endpoint FerrymountServiceSource::make_listener_endpoint() {
  auto listener = xpc::Listener::anonymous();
  // The delegate holds the source until its listener has taken a connection: whoever asked for the
  // endpoint may let the source go before the application connects.
  std::weak_ptr<xpc::Listener> weakListener = listener;
  // The listener owns its delegate, so the delegate captures it weakly to avoid a cycle; until a
  // connection comes, listeners_ is what keeps the listener alive.
  listener->set_delegate([self = shared_from_this(), weakListener](const std::shared_ptr<xpc::Connection>& c) {
    auto l = weakListener.lock();
    return l && self->listener(l, c);
  });
  {
    std::lock_guard lock(mutex_);
    listeners_.insert(listener);
  }
  listener->resume();
  return listener->endpoint();
}

bool FerrymountServiceSource::listener(const std::shared_ptr<xpc::Listener>& listener,
                                       const std::shared_ptr<xpc::Connection>& connection) {
  {
    std::lock_guard lock(mutex_);
    // Once out of listeners_, the listener lives only as long as the caller's reference.
    listeners_.erase(listener);
  }
  // One connection per endpoint; this also ends the delegate's hold on the source.
  listener->set_delegate(nullptr);

  // Returning false refuses the peer; the delegate is already cleared, so a refused connection
  // also uses up the endpoint.
  if (connection->peer_uid() != ::geteuid()) {
    Logger::shared().warning("refused a service connection from another user",
                             {{"uid", std::to_string(connection->peer_uid())}});
    return false;
  }

  connection->set_exported_interface(ferrymountServiceInterface());
  // The interface has checked the call: one argument, a list of strings.
  connection->set_exported_object([self = shared_from_this()](const std::string& selector, const json& args) {
    // Any other selector is ignored.
    if (selector == kConfigureSelector) self->configure(args.at(0).get<std::vector<std::string>>());
  });
  connection->set_remote_object_interface(ferrymountHostServiceInterface());
  // The disconnect is posted to the global queue instead of running inside the invalidation
  // handler.
  connection->set_invalidation_handler([] {
    fm::DispatchQueue::global()->async([] {
      if (auto error = disconnectDomain()) {
        Logger::shared().error("Failed to disconnect: " + error->description());
      }
    });
  });
  connection->resume();
  // Sent only after resume, on a connection that is already running.
  connection->call(kHelloSelector);
  return true;
}

void FerrymountServiceSource::configure(const std::vector<std::string>& connections) {
  Logger::shared().debug(std::to_string(connections.size()) + " connections");
  Logger::shared().debug("connections: " + json(connections).dump());
  // The list in memory is replaced first, so it is used even when the file cannot be written. Once
  // the provider is gone, only the file is written.
  if (auto state = ext_.lock()) state->deliver(connections);
  // This file is what the provider's constructor reads at the next start.
  if (!writeConnectionList(connectionListPath(), connections)) {
    Logger::shared().warning("cannot write " + connectionListPath().string() + ": " + std::strerror(errno));
  }
  // Reconnecting and signalling are posted to the global queue, off the connection's thread.
  fm::DispatchQueue::global()->async([] {
    if (auto error = reconnectDomain()) {
      Logger::shared().error("Failed to reconnect: " + error->description());
    }
    // The top level shows the drives of this list: it is listed anew, so a drive added since it
    // was last listed is there by its name at once.
    if (auto manager = fp::Manager::for_domain(fp::Domain{kFileProviderDomainIdentifier, ""})) {
      manager->signal_enumerator(fp::ItemIdentifier::root_container, [](std::optional<fp::Error> error) {
        if (error) Logger::shared().error("Failed to signal the top level: " + error->text());
      });
    }
  });
}

// Counts endpoints made by make_listener_endpoint whose listener has not yet reached listener().
std::size_t FerrymountServiceSource::pendingListeners() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace ferrymount
