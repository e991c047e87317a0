// The fixture of the certificate reader's tests: a booted environment, so that the block
// pool exists, and reads that start with PoolReset, as the signature-list check runs the
// reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "auth/der/certificate.h"
#include "driver/driver_state.h"
#include "host/emulated_firmware.h"
#include "smm/memory.h"
#include "tests/environment_boot.h"
#include "tests/status_check.h"

class CertificateReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetDriverState();
    ASSERT_STATUS(testkit::BootEnvironment(firmware), EFI_SUCCESS);
    PoolReset();
  }
  void TearDown() override {
    PoolReset();
    ResetDriverState();
  }

  // Reads a copy of der held in a buffer of exactly its size, so that a read past its end
  // is caught by the sanitizer. The copy stays in `held` until the next read.
  const ParsedCertificate *Read(const std::vector<std::uint8_t> &der) {
    PoolReset();
    held = der;
    held.shrink_to_fit();
    return ReadCertificate(held.data(), held.size());
  }

  EmulatedFirmware firmware;
  std::vector<std::uint8_t> held;
};
