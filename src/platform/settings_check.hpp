// The checks of values that read well but would only fail once the daemon
// runs: run on the whole of the settings, after the file and the command line.
#pragma once

#include <string>
#include <vector>

#include "base/settings.hpp"

// A value the daemon cannot run with, and the keys it is told at (the first
// of them the file holds gives the line).
struct SettingsProblem {
    std::vector<std::string> keys;
    std::string text;
};

// The first problem of `s`; false when there is none. Integer ranges are not
// among them: each is checked where its key is read. The camera's own
// problems are apart (settings_find_camera_problem).
bool settings_find_problem(const Settings& s, SettingsProblem& p);

// A video page URL the browser's command line cannot carry. Only the camera
// needs it, so a start goes on without the camera; --check-config refuses it.
bool settings_find_camera_problem(const Settings& s, SettingsProblem& p);

// With TLS on, the first of the CA, certificate and key files that cannot be
// read ("mqtt.ca_file \"PATH\" cannot be read: REASON"); empty when all can.
std::string settings_tls_file_problem(const Settings& s);
