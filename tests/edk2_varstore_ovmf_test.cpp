// The reader over the variable stores that Debian's ovmf package ships: every one reads, and
// the store with Microsoft's and Debian's keys holds them where an operating system finds
// them, as signature lists the driver's own list reader walks.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "auth/signature_lists.h"
#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "host/edk2_varstore.h"

namespace {

const std::filesystem::path kOvmf = "/usr/share/OVMF";

std::vector<UINT8> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The subjects of the X.509 entries of a signature-list buffer, and the number of entries
// of any other type.
struct ListContents {
  std::vector<std::string> subjects;
  size_t otherEntries = 0;
  UINT64 unread = 0;
};

ListContents Contents(const std::vector<UINT8> &data) {
  ListContents out;
  const UINT8 *p = data.data();
  UINT64 remaining = data.size();
  SignatureListView view;
  while (ReadSignatureList(p, remaining, &view)) {
    for (UINT64 i = 0; i < view.EntryCount; ++i) {
      if (!(view.Type == EFI_CERT_X509_GUID)) {
        ++out.otherEntries;
        continue;
      }
      const unsigned char *der = view.EntryData(i);
      std::unique_ptr<X509, decltype(&X509_free)> certificate(
          d2i_X509(nullptr, &der, static_cast<long>(view.EntryDataSize())), X509_free);
      char line[512] = "";
      if (certificate != nullptr) {
        X509_NAME_oneline(X509_get_subject_name(certificate.get()), line, sizeof line);
      }
      out.subjects.push_back(line);
    }
    p += view.ListSize;
    remaining -= view.ListSize;
  }
  out.unread = remaining;
  return out;
}

bool AnyContains(const std::vector<std::string> &subjects, const std::string &part) {
  for (const std::string &subject : subjects) {
    if (subject.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(Edk2VarStoreOvmfTest, EveryStoreOfThePackageReads) {
  ASSERT_TRUE(std::filesystem::exists(kOvmf / "OVMF_VARS_4M.ms.fd"))
      << "the ovmf package is not installed (apt-get install ovmf)";
  size_t stores = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kOvmf)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("OVMF_VARS", 0) != 0 || entry.is_symlink()) {
      continue;
    }
    SCOPED_TRACE(name);
    const std::vector<UINT8> bytes = ReadFile(entry.path());
    std::string error;
    const auto store = ReadEdk2VarStore(bytes, &error);
    ASSERT_TRUE(store) << error;
    ++stores;
    EXPECT_TRUE(store->authenticated);
    EXPECT_EQ(store->fvLength, bytes.size());
    EXPECT_EQ(store->state, EDK2_STORE_HEALTHY);
    // The stores with keys hold them; the one without holds its unkeyed variables.
    EXPECT_EQ(store->Find(u"PK", EFI_GLOBAL_VARIABLE) != nullptr,
              name.find(".ms.") != std::string::npos ||
                  name.find(".snakeoil.") != std::string::npos)
        << name;
    EXPECT_LE(store->freeOffset, store->storeOffset + store->storeSize);
    // The unwritten rest of the store is erased.
    for (UINT64 at = store->freeOffset; at < store->storeOffset + store->storeSize; ++at) {
      ASSERT_EQ(bytes[at], 0xFF) << "at " << at;
    }
  }
  EXPECT_GE(stores, 3u);
}

TEST(Edk2VarStoreOvmfTest, TheMicrosoftStoreHoldsItsKeysAsSignatureLists) {
  std::string error;
  const auto store = ReadEdk2VarStore(ReadFile(kOvmf / "OVMF_VARS_4M.ms.fd"), &error);
  ASSERT_TRUE(store) << error;
  struct Expected {
    const char16_t *name;
    EFI_GUID guid;
    std::vector<std::string> subjects; // parts of each certificate's subject, in order
    size_t otherEntries;
  };
  const Expected expected[] = {
      {u"PK", EFI_GLOBAL_VARIABLE, {"CN=Debian UEFI Secure Boot"}, 0},
      {u"KEK",
       EFI_GLOBAL_VARIABLE,
       {"CN=Debian UEFI Secure Boot", "Microsoft Corporation KEK CA 2011"},
       0},
      {u"db",
       EFI_IMAGE_SECURITY_DATABASE_GUID,
       {"Microsoft Windows Production PCA 2011", "Microsoft Corporation UEFI CA 2011"},
       0},
      {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, {}, 1},
  };
  for (const Expected &e : expected) {
    SCOPED_TRACE(std::string(e.name, e.name + std::char_traits<char16_t>::length(e.name)));
    const Edk2Variable *variable = store->Find(e.name, e.guid);
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(variable->attributes, 0x27u); // NV, BS, RT, time-based authenticated
    EXPECT_GE(variable->timeStamp.Year, 2000);
    EXPECT_GE(variable->timeStamp.Month, 1);
    EXPECT_LE(variable->timeStamp.Month, 12);
    const ListContents contents = Contents(variable->data);
    EXPECT_EQ(contents.unread, 0u);
    EXPECT_EQ(contents.otherEntries, e.otherEntries);
    ASSERT_EQ(contents.subjects.size(), e.subjects.size());
    for (const std::string &part : e.subjects) {
      EXPECT_TRUE(AnyContains(contents.subjects, part)) << part;
    }
  }
  // The key variables are absent under the other GUID, and from the store without keys.
  EXPECT_EQ(store->Find(u"db", EFI_GLOBAL_VARIABLE), nullptr);
  const auto empty = ReadEdk2VarStore(ReadFile(kOvmf / "OVMF_VARS_4M.fd"), &error);
  ASSERT_TRUE(empty) << error;
  EXPECT_EQ(empty->Find(u"PK", EFI_GLOBAL_VARIABLE), nullptr);
  EXPECT_EQ(empty->Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), nullptr);
}

// A store written with nothing in it is the package's own store without keys, byte for byte,
// in both of the firmware's sizes; and every variable of the keyed store written again reads
// back as it was.
TEST(Edk2VarStoreOvmfTest, TheWriterFormatsAsTheFirmwareDoes) {
  for (const char *name : {"OVMF_VARS_4M.fd", "OVMF_VARS.fd"}) {
    SCOPED_TRACE(name);
    const std::vector<UINT8> shipped = ReadFile(kOvmf / name);
    ASSERT_FALSE(shipped.empty()) << "the ovmf package is not installed (apt-get install ovmf)";
    std::string error;
    const auto written = WriteEdk2VarStore({}, shipped.size(), &error);
    ASSERT_TRUE(written) << error;
    EXPECT_TRUE(*written == shipped);
  }
  std::string error;
  const auto keyed = ReadEdk2VarStore(ReadFile(kOvmf / "OVMF_VARS_4M.ms.fd"), &error);
  ASSERT_TRUE(keyed) << error;
  std::vector<Edk2Variable> variables;
  for (const Edk2Variable *variable : keyed->Variables()) {
    variables.push_back(*variable);
  }
  const auto written = WriteEdk2VarStore(variables, EDK2_DEFAULT_FILE_SIZE, &error);
  ASSERT_TRUE(written) << error;
  const auto again = ReadEdk2VarStore(*written, &error);
  ASSERT_TRUE(again) << error;
  ASSERT_EQ(again->Variables().size(), variables.size());
  for (const Edk2Variable &variable : variables) {
    const Edk2Variable *read = again->Find(variable.name, variable.guid);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->attributes, variable.attributes);
    EXPECT_EQ(read->data, variable.data);
    EXPECT_EQ(std::memcmp(&read->timeStamp, &variable.timeStamp, sizeof(EFI_TIME)), 0);
  }
}

} // namespace
