#include "connection/MUtility.h"

#include <sys/stat.h>

#include "platform/folders.h"

namespace fm {
namespace {

// The toolkit version number the release tests compare with. The Linux build stands for a
// current release, above every threshold below.
constexpr double kToolkitVersion = 2299.0;

// Each test is true when the whole part of the version is above the number of the release
// before the one it names.
constexpr double kTigerPredecessor = 743;      // 10.3
constexpr double kLeopardPredecessor = 824;    // 10.4
constexpr double kLionPredecessor = 1038;      // 10.6
constexpr double kMavericksPredecessor = 1187; // 10.8
constexpr double kYosemitePredecessor = 1265;  // 10.9

bool above(double threshold) { return static_cast<long>(kToolkitVersion) > threshold; }

std::string with_slash(const std::filesystem::path& p) {
  std::string text = p.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

bool is_setuid_root_program(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISUID) && (st.st_mode & S_IXOTH);
}

}  // namespace

std::string FerrymountSupportDirectory() { return with_slash(folders::application_support()); }
std::string FerrymountCachesDirectory() { return with_slash(folders::application_caches()); }

bool MUtility::isTigerOrBetter() { return above(kTigerPredecessor); }
bool MUtility::isLeopardOrBetter() { return above(kLeopardPredecessor); }
bool MUtility::isLionOrBetter() { return above(kLionPredecessor); }
bool MUtility::isMavericksOrBetter() { return above(kMavericksPredecessor); }
bool MUtility::isYosemiteOrBetter() { return above(kYosemitePredecessor); }
bool MUtility::isTiger() { return false; }

int32_t MUtility::sudoCommand(const std::string&, const std::vector<std::string>&) { return kAuthorizationDenied; }

int32_t MUtility::FMFSCheckPermissions() {
  return FMFSCheckPermissions("/dev/fuse", {"/usr/bin/fusermount3", "/bin/fusermount3"});
}

int32_t MUtility::FMFSCheckPermissions(const std::string& fuse_device, const std::vector<std::string>& helpers) {
  struct stat st {};
  if (::stat(fuse_device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return kAuthorizationDenied;
  for (const std::string& helper : helpers) {
    if (is_setuid_root_program(helper)) return 0;
  }
  return kAuthorizationDenied;
}

}  // namespace fm
