// DefaultsImageCheck against a "StdDefaults" image held in a test-built main store: which new
// images may replace it (values may change; variables, attributes, sizes and locked values
// may not, but for the "PlatformLang" size change that explains the whole length difference),
// what happens without an image in force or without scratch memory, and that images too
// small to hold a record are read only inside their bounds.
#include "services/defaults_image_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "services/lock_list.h"
#include "services/service_state.h"
#include "services/set_variable.h"
#include "store/record.h"
#include "store/scratch_pool.h"
#include "tests/flash_store_fixture.h"
#include "tests/status_check.h"
#include "tests/store_set_fixture.h"

using testkit::Bytes;
using testkit::RecordBuilder;
using testkit::StoreImage;
using testkit::TestVariable;

namespace {

using Variables = std::vector<TestVariable>;

constexpr std::size_t kImageLength = 0x400;

// The defaults in force. "PlatformLang" and "Lang" carry the attributes the global table
// demands (0x07, runtime access from the record flag, non-volatile from the store).
Variables BaseDefaults() {
  return {
      {u"PlatformLang", "en-US", NVAR_RUNTIME, EFI_GLOBAL_VARIABLE},
      {u"Lang", "eng", NVAR_RUNTIME, EFI_GLOBAL_VARIABLE},
      {u"Setup", "\x01\x02\x03\x04", 0, testkit::kTestVendor},
      {u"Locked", "on", 0, testkit::kTestVendor},
      {u"PlatformLang", "xx", 0, testkit::kTestVendor}, // a namesake under another GUID
  };
}

Bytes ImageBytes(const Variables &vars, std::size_t length = kImageLength) {
  return testkit::ImageOf(vars, length).bytes();
}

TestVariable &Named(Variables &vars, const char16_t *name, const EFI_GUID &guid) {
  for (TestVariable &v : vars) {
    if (v.name == name && v.guid == guid) {
      return v;
    }
  }
  throw std::logic_error("no such test variable");
}

class DefaultsImageCheckTest : public testkit::StoreSetTest {
protected:
  void SetUp() override {
    StoreSetTest::SetUp();
    arena_.Install(); // after the driver state was reset
  }

  // A main store holding `image` as the data of `name` (DefaultsImageGuid), and one live
  // variable of its own.
  void InstallDefaults(const Bytes &image, const char16_t *name = u"StdDefaults") {
    main_ = StoreImage(0x4000);
    const UINT8 defaults = main_.AddGuid(DefaultsImageGuid);
    const UINT8 vendor = main_.AddGuid(testkit::kTestVendor);
    main_.Append(RecordBuilder::Full(name, defaults).Data(image));
    main_.Append(RecordBuilder::Full(u"Setup", vendor).Data("live value"));
    OpenStores(main_, 0);
  }

  // Checks `image` from an allocation of exactly its size, so a read past its end is caught.
  static EFI_STATUS Check(const Bytes &image, const char16_t *name = u"StdDefaults") {
    std::unique_ptr<UINT8[]> copy(new UINT8[image.size()]);
    std::copy(image.begin(), image.end(), copy.get());
    return DefaultsImageCheck(name, image.size(), copy.get());
  }

  // Enters the variable in the lock list that start-up allocated.
  void Lock(const char16_t *name, const EFI_GUID &guid) {
    ASSERT_STATUS(AddLockEntry(name, &guid), EFI_SUCCESS);
  }

  testkit::ScratchArena arena_;
  StoreImage main_{0x10};
};

// ---- Which images may replace the one in force ------------------------------------------

struct ImageCase {
  const char *what;
  void (*editCurrent)(Variables &); // applied to the defaults in force, or null
  void (*editNew)(Variables &);     // applied to the new image, or null
  long lengthChange;                // new image length minus the current one
  const char16_t *locked;           // a variable of kTestVendor or EFI_GLOBAL_VARIABLE
  const EFI_GUID *lockedGuid;
  bool readyToLock;
  EFI_STATUS expected;
};

void PrintTo(const ImageCase &c, std::ostream *os) {
  *os << c.what;
}

class DefaultsImageReplacement : public DefaultsImageCheckTest,
                                 public ::testing::WithParamInterface<ImageCase> {};

TEST_P(DefaultsImageReplacement, FollowsTheImageInForce) {
  const ImageCase &c = GetParam();
  Variables current = BaseDefaults();
  if (c.editCurrent != nullptr) {
    c.editCurrent(current);
  }
  Variables next = current;
  if (c.editNew != nullptr) {
    c.editNew(next);
  }
  InstallDefaults(ImageBytes(current));
  if (c.locked != nullptr) {
    Lock(c.locked, *c.lockedGuid);
  }
  Services().ReadyToLock = c.readyToLock ? 1 : 0;
  const testkit::Bytes before = MainBytes();

  EXPECT_STATUS(Check(ImageBytes(next, kImageLength + c.lengthChange)), c.expected);
  EXPECT_TRUE(testkit::NoScratchSliceInUse());
  EXPECT_EQ(MainBytes(), before) << "the check writes nothing";
}

const EFI_GUID *const kVendor = &testkit::kTestVendor;
const EFI_GUID *const kGlobal = &EFI_GLOBAL_VARIABLE;

void ChangeSetupValue(Variables &v) {
  Named(v, u"Setup", *kVendor).data = "\x09\x02\x03\x04";
}
void ChangeLockedValue(Variables &v) {
  Named(v, u"Locked", *kVendor).data = "no";
}
void GrowPlatformLang(Variables &v) {
  Named(v, u"PlatformLang", *kGlobal).data = "en-US;fr-FR";
}
void ShrinkPlatformLang(Variables &v) {
  Named(v, u"PlatformLang", *kGlobal).data = "en-";
}
void GrowLang(Variables &v) {
  Named(v, u"Lang", *kGlobal).data = "engxx";
}
void GrowVendorPlatformLang(Variables &v) {
  Named(v, u"PlatformLang", *kVendor).data = "xx123456";
}
void AddVariable(Variables &v) {
  v.push_back({u"Extra", "e", 0, testkit::kTestVendor});
}
void DropSetup(Variables &v) {
  v.erase(v.begin() + 2);
}
void Reorder(Variables &v) {
  std::swap(v[0], v[3]);
}
void MakeSetupRuntime(Variables &v) {
  Named(v, u"Setup", *kVendor).flags = NVAR_RUNTIME;
}
void AddUnknownGlobal(Variables &v) {
  v.push_back({u"NotAGlobal", "z", NVAR_RUNTIME, EFI_GLOBAL_VARIABLE});
}

INSTANTIATE_TEST_SUITE_P(
    Images, DefaultsImageReplacement,
    ::testing::Values(
        ImageCase{"IdenticalPasses", nullptr, nullptr, 0, nullptr, nullptr, false, EFI_SUCCESS},
        ImageCase{"ValueChangeOfTheSameSizePasses", nullptr, ChangeSetupValue, 0, nullptr, nullptr,
                  false, EFI_SUCCESS},
        ImageCase{"ReorderedVariablesPass", nullptr, Reorder, 0, nullptr, nullptr, false,
                  EFI_SUCCESS},
        ImageCase{"FewerVariablesOfTheSameLengthPass", nullptr, DropSetup, 0, nullptr, nullptr,
                  false, EFI_SUCCESS},
        ImageCase{"LockedValueChangeAfterReadyToLockIsDenied", nullptr, ChangeLockedValue, 0,
                  u"Locked", kVendor, true, EFI_ACCESS_DENIED},
        ImageCase{"LockedValueChangeBeforeReadyToLockPasses", nullptr, ChangeLockedValue, 0,
                  u"Locked", kVendor, false, EFI_SUCCESS},
        ImageCase{"OtherValuesMayChangeBesideALockedOne", nullptr, ChangeSetupValue, 0, u"Locked",
                  kVendor, true, EFI_SUCCESS},
        ImageCase{"LockedPlatformLangGrowingFromItsValuePasses", nullptr, GrowPlatformLang, 6,
                  u"PlatformLang", kGlobal, true, EFI_SUCCESS},
        ImageCase{"LockedPlatformLangShrinkingIsDenied", nullptr, ShrinkPlatformLang, -2,
                  u"PlatformLang", kGlobal, true, EFI_ACCESS_DENIED},
        ImageCase{"PlatformLangGrowingBy6WithTheImagePasses", nullptr, GrowPlatformLang, 6, nullptr,
                  nullptr, false, EFI_SUCCESS},
        ImageCase{"PlatformLangGrowingBy6WithTheImageGrowingBy8IsDenied", nullptr, GrowPlatformLang,
                  8, nullptr, nullptr, false, EFI_ACCESS_DENIED},
        ImageCase{"PlatformLangGrowingWithinTheSameLengthIsDenied", nullptr, GrowPlatformLang, 0,
                  nullptr, nullptr, false, EFI_ACCESS_DENIED},
        ImageCase{"PlatformLangShrinkingBy2WithTheImagePasses", nullptr, ShrinkPlatformLang, -2,
                  nullptr, nullptr, false, EFI_SUCCESS},
        ImageCase{"ALengthChangeWithNoSizeChangeIsDenied", nullptr, nullptr, 6, nullptr, nullptr,
                  false, EFI_ACCESS_DENIED},
        ImageCase{"LangChangingSizeIsDeniedEvenWithAMatchingLength", nullptr, GrowLang, 2, nullptr,
                  nullptr, false, EFI_ACCESS_DENIED},
        ImageCase{"PlatformLangOfAnotherVendorChangingSizeIsDenied", nullptr,
                  GrowVendorPlatformLang, 6, nullptr, nullptr, false, EFI_ACCESS_DENIED},
        ImageCase{"OneVariableMoreIsDenied", nullptr, AddVariable, 0, nullptr, nullptr, false,
                  EFI_ACCESS_DENIED},
        ImageCase{"DifferentAttributesAreDenied", nullptr, MakeSetupRuntime, 0, nullptr, nullptr,
                  false, EFI_ACCESS_DENIED},
        ImageCase{"AVariableTheAttributeRulesRefuseIsDenied", AddUnknownGlobal, nullptr, 0, nullptr,
                  nullptr, false, EFI_ACCESS_DENIED}),
    [](const auto &param) { return std::string(param.param.what); });

// ---- No image, no memory ----------------------------------------------------------------

TEST_F(DefaultsImageCheckTest, WithoutAnImageInForceItIsNotFound) {
  const Bytes image = ImageBytes(BaseDefaults());
  InstallDefaults(image);
  EXPECT_STATUS(Check(image, u"MfgDefaults"), EFI_NOT_FOUND) << "only StdDefaults is in force";
  EXPECT_STATUS(Check(image, u"StdDefaults"), EFI_SUCCESS);

  InstallDefaults(Bytes{}, u"StdDefaults"); // present, but with no data to open
  EXPECT_STATUS(Check(image), EFI_NOT_FOUND);

  // Looked for before any scratch memory is needed.
  InstallDefaults(image, u"MfgDefaults");
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(AllocScratch(1), nullptr);
  }
  EXPECT_STATUS(Check(image), EFI_NOT_FOUND);
}

struct ScratchCase {
  const char *what;
  int slicesTaken;
  std::size_t slice; // bytes per slice; 0: no pool
};

TEST_F(DefaultsImageCheckTest, WithoutThreeSlicesItIsOutOfResourcesAndReturnsWhatItTook) {
  const Bytes image = ImageBytes(BaseDefaults());
  Variables changed = BaseDefaults();
  AddVariable(changed); // would be refused if the check got as far as comparing
  const Bytes refusedImage = ImageBytes(changed);
  for (const ScratchCase &c : {ScratchCase{"AllTaken", 3, 0x1000},
                               ScratchCase{"OneFree", 2, 0x1000}, ScratchCase{"TwoFree", 1, 0x1000},
                               ScratchCase{"SlicesSmallerThanTheImage", 0, kImageLength - 1},
                               ScratchCase{"NoPool", 0, 0}}) {
    SCOPED_TRACE(c.what);
    InstallDefaults(image);
    const testkit::ScratchShortage shortage(c.slicesTaken, c.slice);
    const ScratchPool held = Scratch();
    EXPECT_STATUS(Check(refusedImage), EFI_OUT_OF_RESOURCES);
    for (UINT32 i = 0; i < SCRATCH_SLICES; ++i) {
      EXPECT_EQ(Scratch().InUse[i], held.InUse[i]) << "slice " << i;
    }
  }
  arena_.Install();
  EXPECT_STATUS(Check(refusedImage), EFI_ACCESS_DENIED);
  EXPECT_TRUE(testkit::NoScratchSliceInUse());
}

// ---- Images too small for their own records ---------------------------------------------

TEST_F(DefaultsImageCheckTest, TruncatedImagesAreReadOnlyInsideTheirBounds) {
  const Bytes image = ImageBytes(BaseDefaults());
  InstallDefaults(image);
  // Prefixes cut inside the first record's header, name and data, and just past it: their
  // GuidTable, if any, is not where the records expect it, and their length is unexplained.
  const std::size_t firstRecord =
      RecordBuilder::Full(u"PlatformLang", 0).Flags(NVAR_RUNTIME).Data("en-US").Build().size();
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{9},
                             std::size_t{10}, std::size_t{11}, std::size_t{15}, firstRecord - 1,
                             firstRecord, firstRecord + 16, std::size_t{kImageLength - 1}}) {
    const Bytes truncated(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_STATUS(Check(truncated), EFI_ACCESS_DENIED) << "length " << length;
    EXPECT_TRUE(testkit::NoScratchSliceInUse());
  }
}

TEST_F(DefaultsImageCheckTest, ATinyImageInForceIsComparedWithinItsBounds) {
  // Images of 40 bytes: one record of 15 bytes, the GuidTable entry in the last 16.
  const Bytes tiny = ImageBytes({{u"A", "12", 0, testkit::kTestVendor}}, 40);
  InstallDefaults(tiny);
  EXPECT_STATUS(Check(tiny), EFI_SUCCESS);

  Bytes changed = tiny;
  changed[11 + 2] = '9'; // the value, after the header, GuidIndex and the name "A\0"
  EXPECT_STATUS(Check(changed), EFI_SUCCESS);
  Lock(u"A", testkit::kTestVendor);
  Services().ReadyToLock = 1;
  EXPECT_STATUS(Check(changed), EFI_ACCESS_DENIED);

  // A GuidIndex whose entry would lie before the image: the record has no readable GUID, so
  // it names no variable, and an image of the same length without variables passes.
  Bytes badIndex = tiny;
  badIndex[NVAR_OFFSET_GUID] = 0x7F;
  EXPECT_STATUS(Check(badIndex), EFI_SUCCESS);

  // A record whose Size runs past the image end is no record either.
  Bytes oversized = tiny;
  WriteU16(oversized.data() + NVAR_OFFSET_SIZE, 41);
  EXPECT_STATUS(Check(oversized), EFI_SUCCESS);
  EXPECT_TRUE(testkit::NoScratchSliceInUse());
}

} // namespace
