// The Secure Boot state at start-up: loading the key hierarchy and the mode variables before
// the variable services are published.
#pragma once

// Called once by start-up after the store set is built. This build keeps no Secure Boot
// state: nothing is loaded, and the Set hook chain holds no Secure Boot hook.
void SecureBootStartup();
