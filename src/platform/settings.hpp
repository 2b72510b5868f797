// Reading the installation settings: one TOML file plus a few command-line
// overrides, checked before the daemon uses them.
#pragma once

#include "base/settings.hpp"

// check_gpio: --check-gpio, main checks the GPIO backend instead of running;
// rest: --rest, main brings the device to rest and exits.
enum class SettingsAction { run, exit_ok, exit_error, check_gpio, rest };

// Reads the command line and the settings file into `out`. Prints --help,
// --version and --check-config output itself and says what main does next
// (rest: --rest, bring the device to rest and end).
// A refused file or option prints one line on standard error: exit_error.
SettingsAction settings_load(int argc, char** argv, Settings& out);

// Parses one TOML text; on failure fills `error` with "FILE:LINE: problem".
bool settings_parse_text(const std::string& text, const std::string& file_name, Settings& out,
                         std::string& error);

// With TLS on, the first of the CA, certificate and key files that cannot be
// read ("mqtt.ca_file \"PATH\" cannot be read: REASON"); empty when all can.
std::string settings_tls_file_problem(const Settings& s);

// The effective settings as TOML, the password masked.
std::string settings_dump(const Settings& s);

// Every "section.key" the file may hold, in file order (for docs and checks).
const char* const* settings_keys();

// Exit status for a refused settings file or command line.
constexpr int settings_exit_status = 7;
