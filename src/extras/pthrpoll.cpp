#include "extras/pthrpoll.hpp"
