// The checks of values that read well but would only fail once the daemon
// runs: run on the whole of the settings, after the file and the command line.
#pragma once

#include <cstddef>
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

// The longest client ID taken: the length MQTT 3.1.1 and 5.0 oblige every
// broker to accept. Brokers may take longer ones (mosquitto up to 65535
// bytes), but one that does not refuses at every connect. An empty one is
// not sent: the broker assigns its own (mosquitto: "auto-" and a UUID).
constexpr size_t mqtt_client_id_max = 23;

// What keeps `home` from serving the daemon (relative, missing, not a
// directory, not readable and writable); empty when it serves. Looked at
// after the command line's --home, once, so not by settings_find_problem.
std::string settings_home_problem(const std::string& home);

// With TLS on, the first of the CA, certificate and key files that cannot be
// read ("mqtt.ca_file \"PATH\" cannot be read: REASON"), or, for the CA and
// certificate files, hold no PEM certificate; empty when all serve.
std::string settings_tls_file_problem(const Settings& s);
