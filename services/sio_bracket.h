// The Super I/O bracket around every accepted write of the pipeline. The register
// sequences are not configured in this build: both calls do nothing.
#pragma once

void SioBracketOpen();
void SioBracketClose();
