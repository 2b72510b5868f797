#include "extras/infrared_gun.hpp"
