// The application's access to secrets: one generic password per (account, service) in the user's
// keyring, in the item schema the engine reads too (platform/keychain.h), so a password saved here
// is the one the engine signs in with, and `secret-tool lookup service S account A` shows it.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace ferrymount {

class KeyChain {
 public:
  // Stores the data as the item's secret, replacing the item's secret in place when it exists (a
  // failed save leaves the earlier secret as it was). 0 on success, after the line "Successfully
  // added to keychain." on standard output; otherwise a non-zero status, after a line that says why.
  static int save(const QString& account, const QString& service, const QByteArray& data);
  // The item's secret; none when there is no item or the keyring cannot be reached.
  static std::optional<QByteArray> load(const QString& account, const QString& service);
  // A new random UUID as upper-case text in 8-4-4-4-12 groups.
  static QString createUniqueID();

  // Non-zero statuses of save().
  static constexpr int errNotAvailable = 1;
};

}  // namespace ferrymount
