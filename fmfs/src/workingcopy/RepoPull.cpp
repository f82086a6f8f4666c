// Folder pulls: not carried out yet.
#include "workingcopy/Repo.h"

namespace fm {

int Repo::pull(const char*) { return -1; }
int Repo::real_pull(const std::string&, bool) { return -1; }
void Repo::trigger_reload(const std::string&) {}
void Repo::process_reload_queue() {}
void Repo::background_thread() {}
void Repo::background_thread2() {}
void Repo::start_threads() {}

}  // namespace fm
