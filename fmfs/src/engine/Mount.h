// The command line's mount of one drive: the mount point in the volumes folder, the libfuse3
// session over the adapter table, the transfer worker, the parent watchdog, and an unmount
// that lets pending uploads reach the service first.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace fm {

class FmFS;

// The points at which something is mounted now (/proc/self/mountinfo, decoded).
std::set<std::string> mounted_points();

// Runs "fusermount3 -u [-z] point" (no shell); quiet keeps its complaints off standard error.
// 0 when it succeeded.
int fusermount_unmount(const std::string& point, bool lazy, bool quiet = false);

// What this user's programs hold open at or below point, one line each: the path, the program
// and its process id (a working folder is said to be one). Empty when nothing is seen.
std::vector<std::string> files_in_use_under(const std::string& point);

// Picks and prepares the mount point for a drive named name: the drive's folder in the volumes
// folder, else "<name> 1" ... "<name> 19" when something that is not an empty folder is there.
// A mount left by a process that died is cleared first. Empty, with the reason in error, when
// the drive is already mounted or no folder can be made.
std::string claim_mount_point(const std::string& name, std::string& error);

// Mounts the started drive at point and serves it until it is unmounted (fmfs --unmount,
// fusermount3 -u, an interrupt, or the watchdog when parent is not 0 and the process's parent
// changes from it); then waits for the queued changes. An interrupt, hang-up or termination
// first waits for the files programs still write to be closed; a second one unmounts at once
// and leaves those files unsent. 0 after a clean unmount with every change on the service; 1
// when the mount failed or changes are not on the service (cut off as they were written, left
// queued by a further interrupt, or refused by the service: they stay in the drive's store).
int run_mount(FmFS* drive, const std::string& point, pid_t parent);

// Waits until no process holds the drive folder's lock any more (the mount process ends once
// its uploads are sent); prints what it waits for.
void wait_for_drive_release(const std::string& drive_folder, const std::string& name);

// The fsname mount option's value for a volume name: "," and "\" escaped for libfuse's
// option parser.
std::string fuse_option_value(const std::string& text);

}  // namespace fm
