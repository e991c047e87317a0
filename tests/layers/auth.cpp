// Authenticated variables and Secure Boot linked with the layers below them only.
#include "auth/authenticated_write.h"
#include "auth/custom_mode.h"
#include "auth/secure_boot.h"
#include "auth/signature_lists.h"
#include "tests/layers/layer_program.h"

int main() {
  return !PkEnrolled() ? Uses(VerifyAuthenticatedWrite, EndAuthenticatedWrite, SecureBootStartup,
                              KeyVariableHook, ValidateSignatureLists)
                       : 1;
}
