// Pieces shared by the message server's source files; not part of its interface.
#pragma once

#include <initializer_list>
#include <string>

namespace fm::boldsync {

// The message server's system-log channel (subsystem "com.ferrymount.quvra", category
// "FerrymountFileProvider"): the system log at its default level.
void system_log(const std::string& text);
// Debug-level lines of the same channel, dropped unless the system log takes debug lines.
void system_log_debug(const std::string& text);
// A line of the engine log's "http" logger at level info.
void http_log(const std::string& text);

// The drive types whose ids and paths need the extra handling of an upload or a deletion.
bool type_is(const std::string& type, std::initializer_list<const char*> types);

}  // namespace fm::boldsync
