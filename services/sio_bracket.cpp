// The Super I/O bracket: no register sequences are configured in this build.
#include "services/sio_bracket.h"

void SioBracketOpen() {}
void SioBracketClose() {}
