// Answers to the engine's prompts inside the application. A drive that asks a question waits
// on its own queue (by engine id); the application's promptReply pushes the user's answer,
// and a question the user cancels is answered with the empty text, so no drive waits for ever.
#pragma once

#include <functional>
#include <string>

namespace fm {

// Hands the text unchanged to the application's prompt callback, without an engine id in front.
void PromptUser(const std::string& text);

}  // namespace fm

namespace fm::prompt_answers {

// Queues one answer for the drive (the empty text for a cancelled question).
void push(const std::string& engine_id, const std::string& answer);
// The application's answer through promptReply, which names no drive: it goes to the drive that
// has waited longest for an answer. False when no drive waits; nothing is queued then, so an
// answer never reaches a question asked later.
bool reply(const std::string& answer);
// Asks the drive's question: the drive counts as waiting before `announce` shows the question,
// so an answer given as soon as it is shown is kept for it; then blocks until the drive's next
// answer arrives. The empty text once the drive's queue is closed.
std::string ask(const std::string& engine_id, const std::function<void()>& announce);
// The drive stops: every wait in progress and every later one ends with the empty text, and
// queued answers are dropped, until open() is called for the drive again.
void close(const std::string& engine_id);
// The drive starts: its queue takes answers again, without answers left from before.
void open(const std::string& engine_id);

// On the command line the drive's secret is asked in words on the terminal: the command line
// installs the question (user, place) before it starts the drive. None is installed inside the
// application.
using SecretQuestion = std::function<std::string(const std::string& user, const std::string& where)>;
void set_secret_question(SecretQuestion question);
// The installed question; empty when there is none.
SecretQuestion secret_question();

}  // namespace fm::prompt_answers
