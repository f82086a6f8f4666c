/*
 * Maps a path's last extension, from its final "." onward and matched exactly, to a media type
 * through a fixed table, else the caller's fallback.
 */
#include "connection/MimeTypes.h"

namespace fm {

const std::map<std::string, std::string> mime_types_by_extension = {
    {".pdf", "application/pdf"},
};

std::string mime_type_for(const std::string& path, const std::string& fallback) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return fallback;
  auto it = mime_types_by_extension.find(path.substr(dot));
  return it == mime_types_by_extension.end() ? fallback : it->second;
}

}  // namespace fm
