#include "camera/opensh.hpp"
// Minimal form until the camera unit is built: no browser is started.
char gwebcam[254];
int32_t opencamsh(void) { return 0; }
void refresh_cam(void) {}
