#define FUSE_USE_VERSION 312
#include "platform/fileprovider/daemon/fuse_mount.h"

#include <fuse3/fuse.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/folders.h"

extern char** environ;

namespace fm::fileprovider {

namespace fs = std::filesystem;

namespace {

// Set on the loop's threads when they serve a request: only there can a request be interrupted.
thread_local bool serving_request = false;

DomainHost* host() {
  serving_request = true;
  return static_cast<DomainHost*>(fuse_get_context()->private_data);
}

bool request_interrupted() { return serving_request && fuse_interrupted() != 0; }

void fill_stat(const Attributes& a, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = a.mode;
  st->st_nlink = a.nlink;
  st->st_size = static_cast<off_t>(a.size);
  st->st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
  st->st_blksize = 4096;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_mtim = a.mtime;
  st->st_atim = a.atime;
  st->st_ctim = a.ctime;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Truncation comes with the open, so a rewrite is one hand-over, not an empty file first.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Every page of a listing carries its entries' attributes, not only the first: a program that
  // reads the whole folder before looking at each entry (`ls -l`) otherwise meets entries the
  // kernel knows by name alone and asks for each one again. The host has the attributes at hand.
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  // A file removed while open keeps a name in the library's table (see `Removed`): the kernel
  // asks for its attributes by that name alone (fstat of the descriptor), which a removed name
  // could not answer.
  cfg->hard_remove = 0;
  // Operations on an open file come with its handle alone: they need no name, and finding one
  // for every read costs a walk of the library's table.
  cfg->nullpath_ok = 1;
  return fuse_get_context()->private_data;
}

// Files removed while open. The library keeps such a file under a name of its own in its folder
// (".fuse_hidden" and digits), which it gives by renaming the file there, and removes at the last
// close. Here that rename removes the item as an unlink does; the name is then answered from the
// file's open handles until the library removes it. Such names are the library's alone: one it
// does not hold names nothing.
class Removed {
 public:
  static bool is_hidden_name(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    constexpr std::string_view prefix = ".fuse_hidden";
    return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  }
  // Names are kept for each mount (each domain's host).
  void add(const std::string& path, std::vector<std::uint64_t> handles) {
    std::lock_guard lock(m_);
    names_[{host(), path}] = std::move(handles);
  }
  bool drop(const std::string& path) {
    std::lock_guard lock(m_);
    return names_.erase({host(), path}) > 0;
  }
  std::optional<std::vector<std::uint64_t>> handles(const std::string& path) {
    if (!is_hidden_name(path)) return std::nullopt;
    std::lock_guard lock(m_);
    const auto it = names_.find({host(), path});
    if (it == names_.end()) return std::vector<std::uint64_t>{};
    return it->second;
  }

 private:
  std::mutex m_;
  std::map<std::pair<const DomainHost*, std::string>, std::vector<std::uint64_t>> names_;
};

Removed& removed() {
  static Removed r;
  return r;
}

// A removed file's attributes, from any of its handles still open.
int removed_getattr(const std::vector<std::uint64_t>& handles, Attributes* a) {
  for (const auto h : handles) {
    if (host()->fgetattr(h, a) == 0) return 0;
  }
  return -ENOENT;
}

// Operations on an open file come with its handle and no path (nullpath_ok).
int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Attributes a;
  int r;
  if (fi) {
    r = host()->fgetattr(fi->fh, &a);
  } else if (!path) {
    r = -ENOENT;
  } else if (const auto handles = removed().handles(path)) {
    r = removed_getattr(*handles, &a);
  } else {
    r = host()->getattr(path, &a);
  }
  if (r == 0) fill_stat(a, st);
  return r;
}

// A folder opened for reading: what the host listed when it was read from its start. The kernel
// reads it a page at a time, each page going on from an offset; serving the pages from here keeps
// one listing per pass however many pages the folder takes.
struct OpenFolder {
  std::string path;  // where it was opened: the listing's calls come with no path
  std::vector<DirEntry> entries;
  bool listed = false;
};

int op_opendir(const char* path, fuse_file_info* fi) {
  auto* folder = new OpenFolder;
  if (path) folder->path = path;
  fi->fh = reinterpret_cast<std::uint64_t>(folder);
  return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<OpenFolder*>(fi->fh);
  return 0;
}

// Entries go out with offsets (the position after each): that is what makes the library give the
// kernel each entry's attributes with its name, so `ls -l` finds them there instead of asking for
// each entry again. Offset 0 (the start, or a rewind) lists the folder anew.
int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
               fuse_readdir_flags flags) {
  auto* folder = reinterpret_cast<OpenFolder*>(fi->fh);
  if (offset == 0 || !folder->listed) {
    const std::string at = path ? path : folder->path;
    if (at.empty()) return -ENOENT;
    std::vector<DirEntry> entries;
    if (const int r = host()->readdir(at, &entries); r < 0) return r;
    folder->entries = std::move(entries);
    folder->listed = true;
  }
  const auto fill = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  const auto count = static_cast<off_t>(folder->entries.size()) + 2;
  for (off_t at = std::max<off_t>(offset, 0); at < count; ++at) {
    int full = 0;
    if (at < 2) {
      full = filler(buf, at == 0 ? "." : "..", nullptr, at + 1, none);
    } else {
      const DirEntry& e = folder->entries[static_cast<std::size_t>(at - 2)];
      struct stat st;
      fill_stat(e.attributes, &st);
      full = filler(buf, e.name.c_str(), &st, at + 1, fill);
    }
    if (full != 0) break;
  }
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  std::uint64_t h;
  const int r = host()->open(path, fi->flags, &h);
  if (r == 0) {
    fi->fh = h;
    // Read again as it was: the kernel's pages of the file are kept instead of asked for anew.
    fi->keep_cache = host()->cache_valid(h) ? 1 : 0;
  }
  return r;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  std::uint64_t h;
  const int r = host()->create(path, mode, fi->flags, &h);
  if (r == 0) fi->fh = h;
  return r;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return static_cast<int>(host()->read(fi->fh, buf, size, off));
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return static_cast<int>(host()->write(fi->fh, buf, size, off));
}

int op_flush(const char*, fuse_file_info* fi) { return host()->flush(fi->fh); }
int op_release(const char*, fuse_file_info* fi) { return host()->release(fi->fh); }
int op_fsync(const char*, int, fuse_file_info* fi) { return host()->flush(fi->fh); }

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (!path && !fi) return -ENOENT;
  if (!fi && removed().handles(path)) return -ENOENT;
  return host()->truncate(path ? path : "", size, fi ? std::optional<std::uint64_t>(fi->fh) : std::nullopt);
}

int op_mkdir(const char* path, mode_t mode) { return host()->mkdir(path, mode); }
int op_unlink(const char* path) {
  // The library removes a removed file's own name at its last close.
  if (removed().drop(path)) return 0;
  return host()->unlink(path);
}

int op_rmdir(const char* path) { return host()->rmdir(path); }

int op_rename(const char* from, const char* to, unsigned int flags) {
  if (removed().handles(from)) return -ENOENT;
  if (flags == 0 && Removed::is_hidden_name(to)) {
    // The library sets aside a file removed while open (or replaced by a rename): the item goes
    // as with an unlink, and its handles answer for it under the new name.
    auto handles = host()->open_handles(from);
    if (!handles.empty()) {
      if (const int r = host()->unlink(from); r < 0) return r;
      removed().add(to, std::move(handles));
      return 0;
    }
  }
  return host()->rename(from, to, flags);
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return host()->fchmod(fi->fh, mode);
  if (!path || removed().handles(path)) return -ENOENT;
  return host()->chmod(path, mode);
}
int op_chown(const char*, uid_t uid, gid_t gid, fuse_file_info*) {
  // Items belong to the user who runs the host; only a no-op change is accepted.
  const bool same = (uid == static_cast<uid_t>(-1) || uid == getuid()) && (gid == static_cast<gid_t>(-1) || gid == getgid());
  return same ? 0 : -EPERM;
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (!fi && (!path || removed().handles(path))) return -ENOENT;
  auto set = [&](std::optional<timespec> atime, std::optional<timespec> mtime) {
    return fi ? host()->futimens(fi->fh, atime, mtime) : host()->utimens(path, atime, mtime);
  };
  auto pick = [](const timespec& t) -> std::optional<timespec> {
    if (t.tv_nsec == UTIME_OMIT) return std::nullopt;
    if (t.tv_nsec == UTIME_NOW) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      return now;
    }
    return t;
  };
  if (!tv) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return set(now, now);
  }
  return set(pick(tv[0]), pick(tv[1]));
}

int op_getxattr(const char* path, const char* name, char* value, size_t size) {
  if (!path) return -ENOENT;
  std::string v;
  if (const int r = host()->getxattr(path, name, &v); r < 0) return r;
  if (size == 0) return static_cast<int>(v.size());
  if (size < v.size()) return -ERANGE;
  std::memcpy(value, v.data(), v.size());
  return static_cast<int>(v.size());
}

int op_listxattr(const char* path, char* list, size_t size) {
  if (!path) return -ENOENT;
  std::vector<std::string> names;
  if (const int r = host()->listxattr(path, &names); r < 0) return r;
  std::string all;
  for (const auto& n : names) all += n + '\0';
  if (size == 0) return static_cast<int>(all.size());
  if (size < all.size()) return -ERANGE;
  std::memcpy(list, all.data(), all.size());
  return static_cast<int>(all.size());
}

int op_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_namemax = 255;
  return 0;
}

fuse_operations make_ops() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.truncate = op_truncate;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.utimens = op_utimens;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.statfs = op_statfs;
  return ops;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string unescape_mountinfo(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

bool is_mount_point(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string want = fs::path(dir).lexically_normal().string();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (fields >> id >> parent >> dev >> root >> point && unescape_mountinfo(point) == want) return true;
  }
  return false;
}

bool clear_stale_mount(const fs::path& dir) {
  if (!is_mount_point(dir)) return true;
  std::vector<std::string> argv = {"fusermount3", "-u", "-z", dir.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !is_mount_point(dir);
}

std::unique_ptr<FuseMount> FuseMount::mount(std::shared_ptr<DomainHost> domain, std::string* error) {
  const fs::path dir = domain->mount_point();
  if (!clear_stale_mount(dir)) {
    *error = "a stale mount at " + dir.string() + " cannot be removed";
    return nullptr;
  }
  if (!folders::ensure_dir(dir, 0700)) {
    *error = "cannot create " + dir.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<FuseMount> m(new FuseMount());
  m->domain_ = std::move(domain);
  // A caller that gives up (Ctrl-C on a slow read) cancels what the extension is doing for it.
  m->domain_->set_interrupt_check(request_interrupted);
  std::vector<std::string> argv = {"ferrymount-fileproviderd", "-o", "fsname=ferrymount,subtype=ferrymount"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  static const fuse_operations ops = make_ops();
  m->fuse_ = fuse_new(&fargs, &ops, sizeof ops, m->domain_.get());
  fuse_opt_free_args(&fargs);
  if (!m->fuse_) {
    *error = "cannot start the file system";
    return nullptr;
  }
  if (fuse_mount(m->fuse_, dir.c_str()) != 0) {
    fuse_destroy(m->fuse_);
    m->fuse_ = nullptr;
    *error = "cannot mount at " + dir.string();
    return nullptr;
  }
  m->mounted_ = true;
  struct fuse* f = m->fuse_;
  m->loop_ = std::thread([f] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_idle_threads(cfg, 4);
    fuse_loop_cfg_set_max_threads(cfg, 32);
    fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
  return m;
}

void FuseMount::unmount() {
  if (!mounted_) return;
  mounted_ = false;
  fuse_exit(fuse_);
  // Unmounting ends the kernel connection, which wakes the loop's threads.
  fuse_unmount(fuse_);
  if (loop_.joinable()) loop_.join();
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}

FuseMount::~FuseMount() { unmount(); }

}  // namespace fm::fileprovider
