// The engine's entry points for the application: start, stop and restart a drive, hand back
// the answer to a prompt, and register the two callbacks through which the engine reports.
//
// Callbacks receive UTF-8 text followed by a NUL and its length in bytes without the NUL; they
// are called synchronously on engine threads (never on the caller's thread of these entry
// points), possibly for several drives at once, and must copy what they keep. The prompt
// callback must not itself cause a prompt message.
#pragma once

#ifdef __cplusplus
#include <memory>
#include <string>
#include <vector>

extern "C" {
#endif

typedef void (*fmfs_message_callback)(const char* text, unsigned long length);

// Starts one engine instance for the drive (its drive record's "id" or "name") on a thread of
// its own and returns at once.
void startup(const char* drive_id);
// Asks the drive's most recent instance to stop and returns at once; the instance stops
// within the message server's check interval.
void shutdownDrive(const char* drive_id);
// Stops the drive's current instance and starts a new one, without waiting between them.
void restartDrive(const char* drive_id);
// The user's answer to the pending question (the empty text for a cancelled one).
void promptReply(const char* answer);
void setActivityCallback(fmfs_message_callback callback);
void setPromptCallback(fmfs_message_callback callback);
// Lists the top folder of the S3 drive that the record (drive record JSON text) describes, with
// the given secret access key: "success", or what failed. The text is the caller's, to be
// released with fmfs_free_string.
char* test_connection(const char* drive_record_json, const char* secret_key);
void fmfs_free_string(char* text);

#ifdef __cplusplus
}

namespace fm {

struct QuitFlag;
struct RepoObject;

// The stop flag of the drive's most recent instance; null when the drive was never started.
std::shared_ptr<QuitFlag> quit_flag(const std::string& drive_id);

// Asks the instance started under `old_id` to stop and starts one under `new_id` that begins only
// once the old one has finished (a drive whose connection settings changed has a new drive id but
// the same engine id, so both would share its port and store). Returns at once.
void restart_drive_as(const std::string& old_id, const std::string& new_id);

// How many instances started by `startup` are running now (from the start of their thread until
// their engine main has returned).
int engine_instances_running();

// The application's latest answer; read and cleared by a backend that polls for it.
std::string prompt_reply();
void set_prompt_reply(const std::string& answer);

// Hands an activity message ("download:<path>:<message id>", ...) to the activity callback;
// dropped while none is registered.
void send_activity(const std::string& message);

void updateWorkQueue(std::vector<RepoObject> items);
void connectProgress(std::string text);

}  // namespace fm
#endif
