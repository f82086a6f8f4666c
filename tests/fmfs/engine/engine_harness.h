// In-process harness for engine instances: a drive list in the test's application-support
// folder, a recorder of prompt messages, and a stand-in backend registered as "testfake".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/Connection.h"
#include "engine/QuitFlag.h"

namespace fmtest::engine {

// Writes the drive list that instances read when they start.
void write_drive_list(const nlohmann::json& records);

// Registers the callbacks (once) and the "testfake" backend. Its authorization follows the
// drive's user name: "refuse" stays unauthorized, "throw" throws, anything else succeeds.
void install();

// Prompt messages received so far, in order.
std::vector<std::string> prompts();
// Those of one drive (they begin with its engine id and ":").
std::vector<std::string> prompts_of(const std::string& engine_id);
void clear_prompts();
// Waits until a prompt message equal to text has arrived; false after the timeout.
bool wait_for_prompt(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Waits until the flag reads the state; false after the timeout.
bool wait_for_state(const fm::QuitFlag& flag, int state,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Starts a drive as the application does: `record` (with its "name", "stable_id", "host" and
// "username") becomes the whole drive list, and `secret` the drive's secret, in the keyring under
// its host and user name, or in the record where there is no session bus. True once the drive has
// connected and its message server's port is there (after 5 s at the most); false when it did not
// connect.
bool start_drive(nlohmann::json record, const std::string& secret);

// Waits (5 s at the most) until `expected` message ports have been invalidated since the count
// was `base` (Boldsync::ports_invalidated).
void wait_for_invalidations(int base, int expected);

// The entry of that name in a listing answer (enumerateItemsJSON); null when there is none.
nlohmann::json listing_entry(const nlohmann::json& listing, const std::string& name);

// Keeps an object for the rest of the process (reachable, so no leak is reported): a client
// whose port the server must not see go while the process ends.
void keep(const void* object);

// Waits until exactly n instances started by `startup` are running; false after the timeout.
bool wait_for_instances(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace fmtest::engine
