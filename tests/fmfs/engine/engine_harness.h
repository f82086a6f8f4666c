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

// Waits until exactly n instances started by `startup` are running; false after the timeout.
bool wait_for_instances(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace fmtest::engine
