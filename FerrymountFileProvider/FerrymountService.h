// The service through which the application hands the extension its list of drives, as both sides
// declare it: the service's name, the extension's interface (configure) and the application's
// (hello). The application includes this header too, so the two sides cannot drift apart.
#pragma once

#include "platform/fileprovider/xpc.h"

namespace ferrymount {

inline constexpr char ferrymountServiceName[] = "com.ferryMount.FerrymountFileProviderService";
inline constexpr char kConfigureSelector[] = "configureWithConnections:";
inline constexpr char kHelloSelector[] = "hello";

// FerrymountServiceV1: configure(connections:), one list of strings, no reply.
inline const fm::fileprovider::xpc::Interface& ferrymountServiceInterface() {
  static const auto interface = fm::fileprovider::xpc::Interface("FerrymountServiceV1")
                                    .method(kConfigureSelector, {fm::fileprovider::xpc::ArgType::string_array});
  return interface;
}

// FerrymountHostServiceV1: hello, no arguments, no reply.
inline const fm::fileprovider::xpc::Interface& ferrymountHostServiceInterface() {
  static const auto interface = fm::fileprovider::xpc::Interface("FerrymountHostServiceV1").method(kHelloSelector, {});
  return interface;
}

}  // namespace ferrymount
