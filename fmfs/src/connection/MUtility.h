// Release tests, a privileged command runner and the file-system support check of the
// application, as the Linux build provides them. Nothing in the system calls them.
//
// On Linux there is no toolkit version to test, no administrator-rights service to run a
// command through and no file-system bundle to install:
//   - the release tests answer for the release the system supports (every "OrBetter" test is
//     true, isTiger is false);
//   - sudoCommand runs nothing and answers kAuthorizationDenied;
//   - FMFSCheckPermissions checks what a FUSE mount needs (the /dev/fuse device and a set-uid
//     root fusermount3) and installs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fm {

// "~/Library/Application Support/Ferrymount/" and "~/Library/Caches/Ferrymount/" in their
// Linux places (platform/folders.h), each with a final "/".
std::string FerrymountSupportDirectory();
std::string FerrymountCachesDirectory();

class MUtility {
 public:
  // The status of a rights request that was refused (the value Authorization Services uses).
  static constexpr int32_t kAuthorizationDenied = -60005;
  static bool isTigerOrBetter();
  static bool isLeopardOrBetter();
  static bool isLionOrBetter();
  static bool isMavericksOrBetter();
  static bool isYosemiteOrBetter();
  static bool isTiger();

  // Runs nothing: there is no administrator-rights service to ask. Always kAuthorizationDenied.
  static int32_t sudoCommand(const std::string& command, const std::vector<std::string>& arguments);

  // 0 when FUSE mounts can work: the device is a character device and one of the helpers is a
  // regular file owned by root with its set-user-id and execute bits. Otherwise
  // kAuthorizationDenied: installing either needs administrator rights, which the engine never
  // asks for. Installs and changes nothing.
  static int32_t FMFSCheckPermissions();
  static int32_t FMFSCheckPermissions(const std::string& fuse_device, const std::vector<std::string>& helpers);
};

}  // namespace fm
