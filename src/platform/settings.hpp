// The command line: its options, --help and --version, the settings file it
// names (platform/settings_file), its overrides, and the checks over the
// result (platform/settings_check).
#pragma once

#include "base/settings.hpp"

// check_gpio: --check-gpio, main checks the GPIO backend instead of running;
// rest: --rest, main brings the device to rest and exits; list_models:
// --list-models, main prints the model catalogue (no settings read).
enum class SettingsAction { run, exit_ok, exit_error, check_gpio, rest, list_models };

// Reads the command line and the settings file into `out`. Prints --help,
// --version and --check-config output itself and says what main does next
// (rest: --rest, bring the device to rest and end).
// A refused file or option prints one line on standard error: exit_error.
SettingsAction settings_load(int argc, char** argv, Settings& out);

// Exit status for a refused settings file or command line.
constexpr int settings_exit_status = 7;
