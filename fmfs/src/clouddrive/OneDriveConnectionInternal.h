// Helpers shared by the source files of OneDriveConnection; not for other users.
#pragma once

#include <easylogging++.h>

#include <nlohmann/json.hpp>
#include <string>

namespace fm::onedrive {

inline el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

// A reply body parsed as JSON, or a discarded value when it is not JSON.
inline nlohmann::json parse_body(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

// An address as the log may show it: scheme, host and path, never the query, which for download
// and upload-session addresses is the credential.
inline std::string loggable_url(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace fm::onedrive
