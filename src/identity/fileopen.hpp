// The identity and version files.
#pragma once

#include <cstddef>
#include <string>

// The longest device ID: what the topic buffers hold.
inline constexpr std::size_t device_id_length = 14;

// Whether `id` can stand in the topics, the request body and the page URL on
// the browser's command line: 1 to 14 printable ASCII characters, none of
// them a topic wildcard or separator (+ # /), a shell metacharacter or a
// character that would change the URL's query. Letters, digits and any
// other mark (- _ . : , @) are an ID as good as any.
bool device_id_usable(const char* id);

extern char buffer_device[30];
extern char buffer_version[30];

// Where the identity file lives: Deviceld.txt in the home directory.
std::string identity_file_path(void);

// The ID text; waits (polling) until the identity file or a backup yields one.
char* device_inspect(void);
// The ID the daemon would run under, without waiting: the identity file's
// first line, or the latest backup's when the file is missing or empty; the
// line end cut, at most 14 characters. Empty when neither has one.
void read_device_id(char (&id)[30]);
// The first line of the version file, or null.
char* program_version(void);
