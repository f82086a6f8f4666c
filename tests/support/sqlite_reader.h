// An independent SQLite connection for tests: what a store really wrote, read or changed
// behind its back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fmtest {

// Rows of a query as "col|col|..." texts (NULL as "NULL"), read through a connection of its own.
std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql);
// Runs statements on a connection of its own; throws with SQLite's message when one fails.
void exec_sql(const std::filesystem::path& db, const std::string& sql);

}  // namespace fmtest
