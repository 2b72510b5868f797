/*
 * Holds the one settings object; paths are built from its current home.
 */
#include "base/settings.hpp"

Settings g_settings;

std::string home_path(const char* name) { return g_settings.home + "/" + name; }
