// SMM memory and the firmware environment linked with the layers below them only.
#include "smm/environment.h"
#include "smm/memory.h"
#include "tests/layers/layer_program.h"

int main() {
  // Without an SMST nothing is allocated.
  return SmramAllocate(16) == nullptr ? Uses(EnvironmentFirstStage, EnvironmentSecondStage,
                                             ReportStatusCode, RoutedFree, SmramAllocatePages)
                                      : 1;
}
