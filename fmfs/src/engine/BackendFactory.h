// The one place that knows the backends by name: it builds a drive's `Connection` from the
// option "type". The engine's own backends are listed in BackendFactory.cpp; a program may add
// its own (tests register stand-ins under types of their own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/Connection.h"

namespace fm {

class FilesDB;

// Builds a backend for a drive whose store is given (some backends keep it).
using BackendMaker = std::function<std::unique_ptr<Connection>(FilesDB* store)>;

// Adds or replaces the maker of a type. Thread-safe.
void register_backend(const std::string& type, BackendMaker maker);

// The backend of the type, or null when no backend serves the type.
std::unique_ptr<Connection> create_backend(const std::string& type, FilesDB* store);

// Every type a backend serves, sorted.
std::vector<std::string> backend_types();

// Empty when a backend serves the type; otherwise a sentence for the user that names the type,
// hints at the type that differs only in letter case when there is one, and lists the types.
std::string unknown_type_message(const std::string& type);

}  // namespace fm
