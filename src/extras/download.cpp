#include "extras/download.hpp"
