// Small helpers the whole engine shares: random text and numbers, hexadecimal text, the
// command line's daemon mode, folders, keychain passwords, text replacement, URI escaping and ISO 8601 times.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace fm {

// n characters from "0123456789ABCDEF", drawn from the operating system's CSPRNG, so the text
// may serve as a token as well as a cache-file name or a temporary id.
std::string random_string(int n);
// Uniform in 0..n, both ends included. Not for secrets (pacing jitter and the like).
int random_int(int n);
// Clock correction added to every time read from a service.
int time_offset();
// Two lower-case hexadecimal digits per byte ("0123456789abcdef").
std::string to_lower_hex(const unsigned char* data, size_t n);
// SHA-1 of up to `length` bytes of descriptor `fd` from `offset` on (fewer when the file ends
// first), as 40 lower-case hex digits; *digested, when asked for, is how many bytes went in.
// Empty when the descriptor cannot be read: a digest of part of the bytes would be a wrong
// checksum that a service accepts.
std::string sha1_of_file(int fd, uint64_t offset, uint64_t length, uint64_t* digested = nullptr);

// Detaches the command-line engine from its terminal (double fork, new session). Standard
// input, output and error end up on /dev/null; every other descriptor is closed.
void fm_daemon();
void log_debug(const std::string& text);
// One line in the "http" log.
void log_http(const std::string& text);
// Longest piece of a reply's body that goes into the log.
inline constexpr size_t kLoggedBodyBytes = 2048;
// The text cut to kLoggedBodyBytes, with its whole length said after a cut one.
std::string cut_for_log(const std::string& text);
// A reply's body (a listing, say) in the "http" log at the debug level only, cut: whole
// listings on every refresh would grow the log without bound.
void log_http_body(const std::string& what, const std::string& body);
// The wall clock in whole seconds, as items carry it.
int32_t now();
// True when the caller's cancel flag (which may be null) is set.
bool cancelled(const std::atomic<bool>* cancel);
// One directory, mode 0755; the system call's result.
int mkdir(const std::string& path);

// Keychain generic passwords by service and account.
// 0 ok, -2 no such item (out untouched), -1 any other failure.
int GetPassword(const std::string& service, const std::string& account, std::string& out);
// Replaces the password of an existing item; never creates one. Codes as GetPassword.
int UpdatePassword(const std::string& service, const std::string& account, const std::string& text);

// Replaces every occurrence of search present in subject; inserted text is not searched again.
// An empty search text leaves the subject unchanged.
std::string ReplaceString(std::string subject, const std::string& search,
                          const std::string& replacement);
// A service reply made fit for the log: S3-style services echo the string to sign and the
// canonical request of a refused signature, and with temporary credentials those carry the
// session token, so their contents are replaced by "(hidden)".
std::string without_signing_echo(std::string body);
// Removes leading and trailing C-locale white space in place.
void trim(std::string& text);

// The bucket (or container) of a drive path: the text after its first character up to the next
// "/". "/", "" and any one-character path give the empty text.
std::string container_from_path(const std::string& path);
// The object name of a drive path: what follows "/" + bucket + "/"; empty for a bucket itself.
std::string object_name(const std::string& path);

// Text made safe for XML character data and attribute values (& < > " ' as entities): request
// bodies and files that carry names and links.
std::string xml_escape(const std::string& text);
// Percent-escapes every byte but ASCII letters, digits and "-._~" (libcurl's escaping):
// query and form values.
std::string escape_value(const std::string& text);
// Percent-escapes everything but ASCII letters, digits and "-._~", keeping "/".
std::string quote_uri(const std::string& text);
// Decodes "%" escapes; the result ends at its first NUL character.
std::string unquote_uri(const std::string& text);

// A UTC time through strftime's format; empty when the time cannot be represented.
std::string format_utc(time_t t, const char* format);
// "1970-01-01T00:00:00.00Z"
std::string iso8601_time_t(time_t t);
// "1970-01-01T00:00:00Z"
std::string iso8601_time_t_no_milliseconds(time_t t);
// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fff][+HH:MM]Z"-style times.
int32_t parseIso8601Time(const std::string& text);
// Seconds since the epoch of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), read as UTC
// whatever the machine's time zone and locale; none when the text is not such a date.
std::optional<time_t> parse_http_date(const std::string& text);

// The text in Unicode NFC (NFD); text that is not valid UTF-8 is returned unchanged.
std::string to_nfc(const std::string& text);
std::string to_nfd(const std::string& text);

}  // namespace fm
