// Media types that uploads declare, by file extension (".pdf" -> "application/pdf").
#pragma once

#include <map>
#include <string>

namespace fm {

// Keys carry their leading "." and are lower case; lookups are exact, so ".JPG" has no entry.
extern const std::map<std::string, std::string> mime_types_by_extension;

// The type for a path or name: the text from its last "." to the end, looked up exactly;
// fallback when there is no "." or no entry. Every upload uses this one rule.
std::string mime_type_for(const std::string& path, const std::string& fallback);

}  // namespace fm
