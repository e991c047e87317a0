// Secure Boot start-up: nothing to load until the key hierarchy is kept.
#include "auth/secure_boot.h"

void SecureBootStartup() {}
