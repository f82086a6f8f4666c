// Answers to the engine's prompts inside the application. A drive that asks a question waits
// on its own queue (by engine id); the application's promptReply pushes the user's answer.
// A cancelled question is answered with the empty text, so no drive waits for ever.
#pragma once

#include <string>

namespace fm::prompt_answers {

// Queues one answer for the drive.
void push(const std::string& engine_id, const std::string& answer);
// The drive's next answer; blocks until one arrives or the drive's questions are cancelled,
// which gives the empty text.
std::string wait(const std::string& engine_id);
// Ends every wait of the drive that is in progress with the empty text and drops queued answers
// (the drive stops, or the user closed the question).
void cancel(const std::string& engine_id);

}  // namespace fm::prompt_answers
