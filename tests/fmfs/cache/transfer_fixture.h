// A drive store over the scripted backend, with the prompt messages and the messages to the
// shell-integration client that the transfer queue sends captured in order.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/FilesDB.h"
#include "fmfs/scripted_connection.h"
#include "services/Nativity.h"
#include "support/test_support.h"

namespace fmtest {

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void open(std::map<std::string, std::string> options = {{"id", "drive1"}});

  // A FILES row; with data, a cache file holding it (cached_size = its length).
  fm::RepoObject add(const std::string& path, const std::string& operation, int64_t dirty,
                     const std::string& id, const std::string& data = {}, int32_t isdir = 0,
                     int32_t deleted = 0);
  std::pair<bool, fm::RepoObject> row(const std::string& path) { return store->get(path, "FILES"); }
  // The bytes of the item's cache file.
  std::string cached_bytes(const std::string& path);
  // Prompt messages without the drive id, and shell messages as "command value".
  std::vector<std::string> prompts();
  std::vector<std::string> shell();
  void clear_messages();

  std::unique_ptr<TempDir> temp;
  ScriptedConnection connection;
  std::unique_ptr<fm::Nativity> nativity;
  std::unique_ptr<fm::FilesDB> store;
};

}  // namespace fmtest
