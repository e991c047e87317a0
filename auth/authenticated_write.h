// Authenticated variable writes: the check SetVariableCore runs on every request
// (VerifyAuthenticatedWrite, declared with the services that call it).
#pragma once

#include "services/authenticated_write_check.h"
