// The engine command line's configuration mode: a web API on 127.0.0.1 for the drive list and
// OAuth sign-ins, and the command line's unmount entry points.
//
// Every route that reads or changes drives or secrets needs the per-run token that start()
// prints (header "X-Ferrymount-Token"); every request must name the loopback address in Host and,
// when it carries an Origin, come from the interface's own origin. Connections from other local
// accounts are closed unread, and the token never goes on a command line: the browser is
// opened on a private page of the runtime folder that leads to the interface. Passwords and sign-in tokens
// go to the keyring (service: the drive's host, account: its user name), never into the drive
// list or a reply.
//
// FERRYMOUNT_WEBGUI_PORT sets another port than 28080 and FERRYMOUNT_WEBGUI_NO_BROWSER (any
// value) keeps start() from opening the browser; both are for tests and scripted use.
#pragma once

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fm {

// The drive list's file name in the data folder.
inline const std::string favorites_path = "favorites.json";
// Drive-record keys whose values never leave the process in a reply.
inline const std::vector<std::string> SECRET_FIELDS = {"password"};
// Shown in place of a secret; a client that sends it back asks for the stored value to stay.
inline const std::string MASKED_SECRET = "__masked__";

// The drive list from the file `name` of the data folder. A missing file is an empty list (the
// folder is made, 0700). A file that is not a JSON array of values is set aside (see
// set_aside_drive_list) and reported: false with the reason in error; so is one that cannot be
// read. Text after the first complete JSON value is ignored.
bool load_favorites(const std::string& name, nlohmann::json& list, std::string& error);
// Writes the list whole and atomically, mode 0600; false with the reason in error.
bool write_favorites(const std::string& name, const nlohmann::json& list, std::string& error);
// The record with each non-empty string secret replaced by MASKED_SECRET.
nlohmann::json mask_drive_secrets(nlohmann::json record);

// Appends the pieces of text between occurrences of delimiter; no empty last piece.
template <typename Out>
void ssplit(std::string text, char delimiter, Out out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    *out++ = text.substr(start, end - start);
    start = end + 1;
  }
}

namespace WebGUI {

// The absolute path of `name` in the program's data folder ("" gives the folder and a "/").
std::string expand_path(const std::string& name);

// Serves the web API until the process ends. Returns non-zero, after a message on standard
// error, when the port cannot be bound.
int start();

// Unmounts the command-line mount of the drive whose "name" or "id" is given: 1 with a message
// on standard error when the drive list has no such drive, when it is not mounted or when the
// unmount fails; 0 once it is unmounted.
int unmount(const std::string& name_or_id);
// Unmounts every mounted drive of the drive list; 1 when none is mounted or one fails.
int unmount_all();

}  // namespace WebGUI
}  // namespace fm
