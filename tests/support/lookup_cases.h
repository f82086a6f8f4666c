// A table of names looked up one at a time (Connection::lookup_item), for the tests of every
// backend that looks a name up without listing its folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/Connection.h"

namespace fmtest {

struct LookupCase {
  std::string folder, name;
  bool found;
  int isdir;
};

// Looks each case's name up in its folder: the look-up succeeds, finds the name exactly when the
// case says it is there, and then gives it under that name, as a folder or a file as the case says,
// a file with `file_size` bytes. Stops at the first case whose look-up fails or finds otherwise;
// callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test there.
inline void expect_lookups(fm::Connection& connection, const std::vector<LookupCase>& cases, int64_t file_size) {
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.name);
    fm::RepoObject entry;
    bool found = !c.found;
    fm::ConnectionResult result = connection.lookup_item(c.folder, "", c.name, entry, found);
    ASSERT_TRUE(result.ok()) << result.kind << " " << result.message;
    ASSERT_EQ(found, c.found);
    if (!found) continue;
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.isdir, c.isdir);
    if (c.isdir == 0) {
      EXPECT_EQ(entry.size, file_size);
    }
  }
}

}  // namespace fmtest
