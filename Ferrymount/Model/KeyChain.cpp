/*
 * A thin wrapper over the platform keyring calls that turns Qt strings into UTF-8 standard strings
 * and maps the platform status onto the class's own results.
 */
#include "Ferrymount/Model/KeyChain.h"

#include <QUuid>

#include <cstdio>

#include "platform/keychain.h"

namespace ferrymount {

int KeyChain::save(const QString& account, const QString& service, const QByteArray& data) {
  // The platform call takes the service before the account, and its last argument is "Ferrymount:
  // " followed by the account.
  const fm::keychain::Status status =
      fm::keychain::store(service.toStdString(), account.toStdString(), data.toStdString(),
                          "Ferrymount: " + account.toStdString());
  if (status == fm::keychain::Status::ok) {
    std::puts("Successfully added to keychain.");
    return 0;
  }
  // Every status other than ok is reported as errNotAvailable.
  std::puts("The keyring is not available; the secret was not stored.");
  return errNotAvailable;
}

std::optional<QByteArray> KeyChain::load(const QString& account, const QString& service) {
  fm::keychain::Lookup found = fm::keychain::find(service.toStdString(), account.toStdString());
  if (found.status != fm::keychain::Status::ok) return std::nullopt;
  return QByteArray::fromStdString(found.password);
}

QString KeyChain::createUniqueID() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

}  // namespace ferrymount
