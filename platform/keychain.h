// Generic passwords by service and account in the user's Secret Service keyring (libsecret).
// One item schema serves the application and the engine, so either can read what the other
// stored; `secret-tool lookup service S account A` finds the same items.
#pragma once

#include <optional>
#include <string>

namespace fm::keychain {

// The schema name and its two attributes.
inline constexpr char kSchemaName[] = "com.ferrymount.Ferrymount.GenericPassword";
inline constexpr char kServiceAttribute[] = "service";
inline constexpr char kAccountAttribute[] = "account";

enum class Status {
  ok,
  not_found,    // no item for this service and account
  unavailable,  // no Secret Service, a locked keyring the user did not open, or another failure
};

struct Lookup {
  Status status = Status::unavailable;
  std::string password;  // only meaningful when status is ok; an empty password is a real value
};

Lookup find(const std::string& service, const std::string& account);
// Creates the item, or replaces its password when it exists.
Status store(const std::string& service, const std::string& account, const std::string& password,
             const std::string& label = {});
// Replaces the password of an existing item; a missing item is reported and not created.
Status update(const std::string& service, const std::string& account, const std::string& password);
// Removes the item; a missing one gives not_found.
Status remove(const std::string& service, const std::string& account);

}  // namespace fm::keychain
