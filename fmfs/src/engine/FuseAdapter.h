// The drive's file-system operations as a libfuse3 operations table: each adapter "fy_<name>"
// calls the operation of the same name on the drive's FmFS (FmFSOperations.cpp).
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31
#endif
#include <fuse3/fuse.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace fm {

class FmFS;

// The process's operations table, filled by setup_fuse.
extern struct fuse_operations fy_oper;

// Makes drive the engine object of every adapter and fills fy_oper.
void setup_fuse(FmFS* drive);
// The engine object the adapters call (null before setup_fuse).
FmFS* fuse_drive();

// The drive's paths of the files that programs hold open for writing now (created or opened
// with write access, not closed yet), sorted.
std::vector<std::string> files_open_for_writing();

// The name a process was started under (the last part of its first argument); empty when the
// process is gone or cannot be read.
std::string process_name(pid_t pid);
// Preview helpers of the original platform read files only to draw thumbnails, which would
// download every file a folder holds: their opens and reads are refused. 0 for other processes.
int preview_refusal(const std::string& process_name);

}  // namespace fm
