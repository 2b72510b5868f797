// The settings file: its keys, their types and ranges, and the TOML text
// they are read from and dumped to.
#pragma once

#include <string>

#include "base/settings.hpp"

// Parses one TOML text over `out` and checks the result; on failure fills
// `error` with "FILE:LINE: problem" and leaves `out` as it was. With
// `camera_problem`, a video page URL the browser cannot be given does not
// refuse the file: its "FILE:LINE: problem" goes there instead.
bool settings_parse_text(const std::string& text, const std::string& file_name, Settings& out,
                         std::string& error, std::string* camera_problem = nullptr);

// Reads a regular file. On failure `missing` says whether it does not exist
// and `why` what is wrong with it.
bool settings_read_file(const std::string& path, std::string& text, bool& missing, std::string& why);

// "FILE:LINE" of `key` ("section.key") in a text that parsed; empty when
// the text does not hold it.
std::string settings_key_place(const std::string& text, const std::string& file_name, const std::string& key);

// The effective settings as TOML, the password masked.
std::string settings_dump(const Settings& s);

// Every "section.key" the file may hold, in file order (for docs and checks).
const char* const* settings_keys();
