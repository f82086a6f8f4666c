// The transfer queue: not carried out yet.
#include "cache/FilesDB.h"

namespace fm {

void FilesDB::worker() {}
std::pair<std::string, RepoObject> FilesDB::get_next_ready() { return {}; }
int32_t FilesDB::get_next_ready_count() { return 0; }
int32_t FilesDB::queue_depth() { return 0; }
void FilesDB::mark_processed(const std::string&) {}
std::pair<bool, std::vector<RepoObject>> FilesDB::load_dirty_map() { return {false, {}}; }
void FilesDB::insert_active_request(const std::string&, std::atomic<bool>*) {}
void FilesDB::remove_active_request(const std::string&) {}
bool FilesDB::cancel_active_request(const std::string&) { return false; }
int FilesDB::is_active_request(const std::string&) { return 0; }

}  // namespace fm
