// The identity and version files.
#pragma once

#include <string>

extern char buffer_device[30];
extern char buffer_version[30];

// Where the identity file lives: Deviceld.txt in the home directory.
std::string identity_file_path(void);

// The ID text; waits (polling) until the identity file or a backup yields one.
char* device_inspect(void);
// The first line of the version file, or null.
char* program_version(void);
