// Reclaim, store recovery and reset to defaults.
#include "store/reclaim.h"

#include <initializer_list>

#include "efi/le.h"
#include "platform/boot_services.h"
#include "platform/firmware_volume2.h"
#include "platform/status_code.h"
#include "smm/environment.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/scratch_pool.h"
#include "store/store_ops.h"
#include "store/store_setup.h"
#include "store/store_view.h"
#include "store/variable_table.h"

namespace {

constexpr UINT32 kResetProgressCode = 0x03108002;

// The variables a pass has copied, or must not copy, by (name, GUID): a VariableTable of
// references to their first records (in the source or the destination), so that the
// duplicate check of a variable costs the same whatever the number of records. Without the
// table the pass still works: it then looks each variable up in the destination.
class SeenVariables {
public:
  SeenVariables(const VariableStore *source, const VariableStore *destination,
                const UINT8 *excluded)
      : source_(source), destination_(destination), excluded_(excluded) {}

  // Opens the table, sized for every record both stores can hold: a bound read off their
  // used bytes, which spares a walk of each store just to count its records.
  void Open() { table_.Open(RecordBound(*source_) + RecordBound(*destination_)); }

  // True for the variable whose first record in the source is the excluded one.
  bool Excluded(const CHAR16 *name, const EFI_GUID *guid) const {
    return excluded_ != nullptr && MatchRecord(excluded_, name, guid, *source_);
  }

  // True when the variable is excluded or was seen (or, without the table, is in the
  // destination). `hash` is VariableHash(name, guid).
  bool Contains(const CHAR16 *name, const EFI_GUID *guid, UINT64 hash) const {
    if (Excluded(name, guid)) {
      return true;
    }
    if (!table_.IsOpen()) {
      return FindInStore(name, guid, *destination_) != nullptr;
    }
    return table_.Find(hash, [&](UINT32 handle) {
      const VariableStore &store = (handle & kInDestination) ? *destination_ : *source_;
      return MatchRecord(store.Begin + ((handle & ~kInDestination) - 1), name, guid, store);
    }) != 0;
  }

  // True while the table answers Contains (otherwise the destination is searched).
  bool Tabled() const { return table_.IsOpen(); }

  // Enters a first record of the source or of the destination under its hash.
  void Insert(const UINT8 *record, const VariableStore &store, UINT64 hash) {
    const UINT32 offset = static_cast<UINT32>(record - store.Begin) + 1;
    table_.Insert(hash, offset | (&store == destination_ ? kInDestination : 0));
  }

private:
  static constexpr UINT32 kInDestination = 0x80000000;

  const VariableStore *source_;
  const VariableStore *destination_;
  const UINT8 *excluded_;
  VariableTable table_;

  static UINT64 RecordBound(const VariableStore &store) {
    return store.Free > store.First ? static_cast<UINT64>(store.Free - store.First) / NVAR_MIN_SIZE
                                    : 0;
  }
};

// One pass of ReclaimInto: its stores, plan, name buffer and table of variables seen. The
// post step reaches it through the PostStepServices context.
struct ReclaimPass {
  VariableStore *Source;
  VariableStore *Destination;
  const ReclaimPlan &Plan;
  CHAR16 *Name;     // one ScratchPool slice of Source->Length bytes
  UINT64 NameBytes; // its size
  SeenVariables Seen;

  // The name of a first record of `store` into Name, and its GUID; false for a record whose
  // name or GUID cannot be read (such a record is never listed, so never copied). Another
  // error (a name too long for the buffer) is left in *status.
  // *nameSize, when asked for, is the stored name's length with its terminator.
  bool ReadName(const UINT8 *record, const VariableStore &store, const UINT8 **guid,
                EFI_STATUS *status, UINT64 *nameSize = nullptr) {
    *guid = RecordGuid(record, store);
    UINT64 size = NameBytes;
    const EFI_STATUS named = *guid != nullptr ? CopyName(record, Name, &size) : EFI_NOT_FOUND;
    if (nameSize != nullptr) {
      // CopyName answers the name's UCS-2 size; an 8-bit name is stored in half of it.
      *nameSize = (RecordFlags(record) & NVAR_ASCII_NAME) ? size / 2 : size;
    }
    if (named != EFI_NOT_FOUND && EFI_ERROR(named)) {
      *status = named;
    }
    return named == EFI_SUCCESS;
  }
};

EFI_STATUS ReadSource(void *context, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                      UINT64 *size, void *buffer) {
  const ReclaimPass *pass = static_cast<const ReclaimPass *>(context);
  if (pass == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (guid != nullptr && pass->Seen.Excluded(name, guid)) {
    return EFI_NOT_FOUND; // the pending write replaces it
  }
  return FindAndRead(name, guid, attributes, size, buffer, *pass->Source);
}

EFI_STATUS CopyToTarget(void *context, const CHAR16 *name, const EFI_GUID *guid) {
  ReclaimPass *pass = static_cast<ReclaimPass *>(context);
  if (pass == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (name == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 hash = VariableHash(name, guid);
  if (pass->Seen.Contains(name, guid, hash)) {
    return EFI_ALREADY_STARTED;
  }
  UINT64 nameSize = 0;
  UINT8 *first = FindInStore(name, guid, *pass->Source, &nameSize);
  const EFI_STATUS copied =
      CopyRecord(first, nameSize, *pass->Source, name, guid, pass->Destination);
  if (!EFI_ERROR(copied)) {
    pass->Seen.Insert(first, *pass->Source, hash);
  }
  return copied;
}

// After a store's bytes were rebuilt: enumeration starts over, the nested defaults stores
// are opened again and the name index is rebuilt.
void AfterRebuild(VariableStore *store) {
  StoreEngineState &engine = StoreEngine();
  engine.EnumCursor = 0;
  if (store == engine.MainStore) {
    ReopenDefaultsStores();
  }
  IndexRebuild();
}

// The defaults source of a reset: the first firmware volume whose defaults file has a raw
// section. On success *section holds the pool buffer (the caller frees it).
EFI_STATUS ReadDefaultsSection(void **section, UINTN *sectionSize) {
  EFI_BOOT_SERVICES *boot = Environment().BootServices;
  if (boot == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = boot->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                               nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = count == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    void *interface = nullptr;
    status = boot->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface);
    if (EFI_ERROR(status)) {
      continue;
    }
    auto *volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
    UINT32 authentication = 0;
    *section = nullptr;
    status = volume->ReadSection(volume, &DEFAULTS_FILE_GUID, EFI_SECTION_RAW, 0, section,
                                 sectionSize, &authentication);
    if (!EFI_ERROR(status)) {
      break;
    }
    *section = nullptr;
  }
  if (handles != nullptr) {
    boot->FreePool(handles);
  }
  return *section != nullptr ? EFI_SUCCESS : status;
}

} // namespace

bool StoreIsClean(const VariableStore &store) {
  if (store.LinkBeyondFree) {
    return false;
  }
  const UINT8 *areaEnd = store.Begin + store.Length;
  if (store.LastRecordSize != 0) {
    if (store.Free - store.Begin < store.LastRecordSize ||
        !IsWellFormed(store.Free - store.LastRecordSize, store)) {
      return false;
    }
  }
  if (areaEnd - store.Free < static_cast<std::ptrdiff_t>(NVAR_OFFSET_SIZE + 2) ||
      ReadU32(store.Free) != 0xFFFFFFFF || ReadU16(store.Free + NVAR_OFFSET_SIZE) != 0xFFFF) {
    return false;
  }
  const UINT8 *slot = GuidTableEntry(store, static_cast<UINT32>(store.GuidCount));
  return slot != nullptr && ReadU32(slot) == 0xFFFFFFFF;
}

EFI_STATUS CreateScratchStore(VariableStore *out, UINT64 length, UINT32 headerSize,
                              UINT8 storeFlags) {
  void *slice = AllocScratch(length);
  if (slice == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(slice, 0xFF, length);
  *out = VariableStore{};
  out->Begin = static_cast<UINT8 *>(slice);
  out->Length = length;
  out->StoreFlags = storeFlags;
  out->Ops = &MemoryStoreOps;
  out->HeaderSize = headerSize;
  OpenStoreView(out);
  return EFI_SUCCESS;
}

namespace {

// The walk of a pass: every live variable of the source in store order, its first record
// handed to `copy`(record, name size, GUID), the pass's name buffer holding its name. A later
// record of a variable already seen is a duplicate and is skipped, and so is a variable the
// plan's filter refuses. EFI_NOT_FOUND and EFI_ALREADY_STARTED from `copy` are passed over;
// any other error ends the walk with that error.
template <typename Copy>
EFI_STATUS WalkSource(ReclaimPass &pass, Copy copy) {
  const VariableStore &source = *pass.Source;
  const ReclaimPlan &plan = pass.Plan;
  EFI_STATUS status = EFI_SUCCESS;
  const UINT8 *guid = nullptr;
  EFI_GUID vendor;
  for (UINT8 *r = FirstLiveRecord(source); r != nullptr; r = NextLiveRecord(r, source)) {
    UINT64 nameSize = 0;
    if (!pass.ReadName(r, source, &guid, &status, &nameSize)) {
      if (EFI_ERROR(status)) {
        break;
      }
      continue;
    }
    std::memcpy(&vendor, guid, sizeof vendor);
    const UINT64 hash = VariableHash(pass.Name, &vendor);
    if (pass.Seen.Contains(pass.Name, &vendor, hash) ||
        (plan.Filter != nullptr && !plan.Filter(plan.FilterContext, pass.Name, &vendor))) {
      continue;
    }
    const EFI_STATUS copied = copy(r, nameSize, vendor);
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND && copied != EFI_ALREADY_STARTED) {
      status = copied;
      break;
    }
    pass.Seen.Insert(r, source, hash);
  }
  return status;
}

} // namespace

EFI_STATUS ReclaimInto(VariableStore *source, VariableStore *destination, const ReclaimPlan &plan) {
  auto *name = static_cast<CHAR16 *>(AllocScratch(source->Length));
  if (name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ReclaimPass pass{source, destination,    plan,
                   name,   source->Length, {source, destination, plan.Excluded}};
  pass.Seen.Open();
  const UINT8 *guid = nullptr;
  EFI_GUID vendor;
  // What the destination holds already is never copied again. (A destination name too long
  // for the buffer is not entered: the same name in the source would end the pass below.)
  for (UINT8 *r = FirstLiveRecord(*destination); r != nullptr;
       r = NextLiveRecord(r, *destination)) {
    EFI_STATUS tooLong = EFI_SUCCESS;
    if (pass.ReadName(r, *destination, &guid, &tooLong)) {
      std::memcpy(&vendor, guid, sizeof vendor);
      pass.Seen.Insert(r, *destination, VariableHash(name, &vendor));
    }
  }
  EFI_STATUS status = WalkSource(pass, [&](UINT8 *r, UINT64 nameSize, const EFI_GUID &g) {
    return CopyRecord(r, nameSize, *source, name, &g, destination);
  });
  if (!EFI_ERROR(status) && plan.PostStep != nullptr) {
    status = plan.PostStep(PostStepServices{&pass, ReadSource, CopyToTarget});
  }
  FreeScratch(name);
  return status;
}

EFI_STATUS MeasureReclaim(VariableStore *source, ReclaimedSize *size) {
  auto *name = static_cast<CHAR16 *>(AllocScratch(source->Length));
  if (name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The copy would go into an empty store modelled on the source: its first record at
  // HeaderSize, its GuidTable empty. What it would hold is tallied instead of written, with
  // the layout and the free-space rule of the writer; the GUIDs of its GuidTable are kept as
  // pointers into the source, in the order the copy would enter them.
  VariableStore empty;
  empty.Begin = empty.First = empty.Free = source->Begin;
  ReclaimPass pass{source, &empty, {}, name, source->Length, {source, &empty, nullptr}};
  pass.Seen.Open();
  const UINT8 *guids[256];
  UINT32 guidCount = 0;
  UINT64 used = source->HeaderSize;
  const EFI_STATUS status = WalkSource(pass, [&](UINT8 *r, UINT64 nameSize, const EFI_GUID &g) {
    // Without the table the copy finds a duplicate in its destination, where the first
    // record of the variable in the source went; this walk finds that record in the source.
    if (!pass.Seen.Tabled() && FindInStore(name, &g, *source) != r) {
      return EFI_ALREADY_STARTED;
    }
    // CopyRecord's reads, with its answers (the walk hands over well-formed records only).
    UINT32 attributes = 0;
    const EFI_STATUS read = RecordAttributes(r, source, &attributes);
    if (EFI_ERROR(read)) {
      return read;
    }
    UINT8 *data = nullptr;
    UINT64 dataSize = 0;
    if (!VariableData(r, nameSize, *source, &data, &dataSize)) {
      return EFI_ABORTED;
    }
    UINT32 index = 0;
    while (index < guidCount && !GuidEqual(guids[index], &g)) {
      ++index;
    }
    FullRecordLayout layout;
    if (!LayoutFullRecord({.Name = name,
                           .Guid = &g,
                           .Attributes = attributes,
                           .DataSize = dataSize,
                           .Data = data,
                           .Template = r},
                          guidCount, index, &layout) ||
        !RoomForRecord(source->Length, used, static_cast<INT16>(guidCount), layout.Size,
                       layout.NewGuid)) {
      return EFI_OUT_OF_RESOURCES;
    }
    used += layout.Size;
    if (layout.NewGuid && !layout.FullGuid) {
      guids[guidCount++] = RecordGuid(r, *source);
    }
    return EFI_SUCCESS;
  });
  FreeScratch(name);
  if (EFI_ERROR(status)) {
    return status;
  }
  size->Used = used;
  size->GuidCount = static_cast<INT16>(guidCount);
  return EFI_SUCCESS;
}

EFI_STATUS ReclaimToScratch(VariableStore *source, VariableStore *scratch,
                            const ReclaimPlan &plan) {
  EFI_STATUS status =
      CreateScratchStore(scratch, source->Length, source->HeaderSize, source->StoreFlags);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = ReclaimInto(source, scratch, plan);
  if (EFI_ERROR(status)) {
    FreeScratch(scratch->Begin);
  }
  return status;
}

namespace {

// The page a program operation of the flash part covers at most: records programmed from the
// memory image go down in runs that a part splits into whole pages.
constexpr UINT64 kProgramPage = 256;

// Programs what the memory image of a freshly formatted `store` holds after its records were
// written into memory only: the records in one write, then the GuidTable entries in another.
// With `signaturesLast` the records go down with their signatures erased, and the signatures
// follow the GuidTable, one write per page that holds any, so that a record carries its
// signature only once all of its bytes and its GUID are down (with one area the format has
// already erased the only other copy). After a failure the caller reads the image back
// from the device: a failed write re-reads only its own range.
bool ProgramImage(VariableStore *store, StoreOps *ops, bool signaturesLast) {
  UINT8 *records = store->Begin + store->HeaderSize;
  const UINT64 recordBytes = static_cast<UINT64>(store->Free - records);
  const UINT64 guidBytes =
      UINT64{16} * static_cast<UINT64>(store->GuidCount > 0 ? store->GuidCount : 0);
  UINT8 *guids = store->Begin + store->Length - guidBytes;
  if (!ops->BeginUpdate(ops, store->Begin, store->Length)) {
    return false;
  }
  const auto walk = [&](auto &&visit) {
    for (UINT8 *r = records; r < store->Free && RecordSize(r) >= NVAR_MIN_SIZE;
         r += RecordSize(r)) {
      visit(r);
    }
  };
  if (signaturesLast) {
    walk([](UINT8 *r) { WriteU32(r, 0xFFFFFFFF); });
  }
  bool ok = ops->WriteRange(ops, records, recordBytes, records) != 0 &&
            ops->WriteRange(ops, guids, guidBytes, guids) != 0;
  if (signaturesLast) {
    // The signatures go back into memory and, after a good write, onto the device, the
    // signatures of one page in one write: bytes between them are programmed again with the
    // values they hold, which changes nothing.
    UINT8 *first = nullptr;
    UINT8 *last = nullptr;
    const auto flush = [&] {
      if (first != nullptr && ok) {
        ok = ops->WriteRange(ops, first, static_cast<UINT64>(last + 4 - first), first) != 0;
      }
      first = nullptr;
    };
    const auto page = [&](const UINT8 *p) {
      return static_cast<UINT64>(p - store->Begin) / kProgramPage;
    };
    walk([&](UINT8 *r) {
      WriteU32(r, NVAR_SIGNATURE);
      if (first != nullptr && page(r) != page(first)) {
        flush();
      }
      first = first == nullptr ? r : first;
      last = r;
    });
    flush();
  }
  ops->EndUpdate(ops, store->Begin, store->Length);
  return ok;
}

// Copies the scratch store's variables back into the formatted `store`. On the flash
// back-end the records are written into the memory image first and then programmed in
// runs, instead of record by record.
EFI_STATUS CopyBack(VariableStore *store, VariableStore *scratch, StoreOps *ops) {
  if (ops == &MemoryStoreOps) {
    return ReclaimInto(scratch, store);
  }
  store->Ops = &MemoryStoreOps;
  EFI_STATUS copied = ReclaimInto(scratch, store);
  store->Ops = ops;
  if (!EFI_ERROR(copied) && !ProgramImage(store, ops, !FormatCommittedLast(ops))) {
    copied = EFI_DEVICE_ERROR;
  }
  return copied;
}

// One format and copy-back of CommitReclaim. A copy-back or commit that fails leaves in
// memory records, GuidTable entries and signatures that the device may lack (a failed
// write re-reads only its own range), and, with a backup area, the image of the area just
// given up: the image is read back from the area the store now uses (the formatted one, or
// the previous one when the attempt was rolled back), so that memory holds only what the
// flash accepted and never a record whose GUID entry did not reach it.
EFI_STATUS FormatAndCopyBack(VariableStore *store, VariableStore *scratch, StoreOps *ops) {
  if (ops->FormatStore != nullptr) {
    const EFI_STATUS formatted = ops->FormatStore(ops, store->Begin, store->Length);
    if (EFI_ERROR(formatted)) {
      return formatted;
    }
  }
  OpenStoreView(store);
  EFI_STATUS status = CopyBack(store, scratch, ops);
  if (ops->CommitFormat != nullptr) {
    const EFI_STATUS committed = ops->CommitFormat(ops, EFI_ERROR(status), store->Begin);
    if (!EFI_ERROR(status)) {
      if (EFI_ERROR(committed)) {
        ops->CommitFormat(ops, true, store->Begin);
      }
      status = committed;
    }
  }
  if (EFI_ERROR(status) && ReadBackFromDevice(ops, store->Begin, store->Length)) {
    OpenStoreView(store);
    ScanStoreEnd(store);
  }
  return status;
}

} // namespace

EFI_STATUS CommitReclaim(VariableStore *store, VariableStore *scratch, StoreOps *ops) {
  // A failed attempt is made once more from the scratch copy, which still holds every
  // variable: with a single area the format has erased the only other copy, so giving up
  // after one failed flash call would lose the whole store. (With a backup area the failed
  // attempt has returned to the previous image, and the second one formats the other area
  // again.)
  EFI_STATUS status = FormatAndCopyBack(store, scratch, ops);
  if (EFI_ERROR(status)) {
    status = FormatAndCopyBack(store, scratch, ops);
  }
  // The store's bytes were rewritten whatever the result (formatted, copied back, or read
  // back from the device after a failure), and memory may now equal the device, so that
  // recovery has nothing to re-synchronise: the index and the defaults views follow here.
  AfterRebuild(store);
  return status;
}

EFI_STATUS RecoverStore(VariableStore *store) {
  if (store == nullptr || store->Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  StoreOps *ops = store->Ops;
  const EFI_STATUS verified = ops->VerifyStore(ops, store->Begin);
  if (verified == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  bool mediaChanged = verified == EFI_MEDIA_CHANGED;

  // Keep the memory image, then reload the store from its device and merge back what only
  // memory had.
  VariableStore copy;
  EFI_STATUS status =
      CreateScratchStore(&copy, store->Length, store->HeaderSize, store->StoreFlags);
  if (EFI_ERROR(status)) {
    return status;
  }
  std::memcpy(copy.Begin, store->Begin, store->Length);
  OpenStoreView(&copy);
  ScanStoreEnd(&copy);

  const EFI_STATUS reloaded =
      ops->ReloadStore(ops, store->Begin, store->Length, false, &store->HeaderSize);
  if (EFI_ERROR(reloaded)) {
    FreeScratch(copy.Begin);
    return reloaded;
  }
  mediaChanged = mediaChanged && reloaded != EFI_WARN_WRITE_FAILURE;
  OpenStoreView(store);
  ScanStoreEnd(store);

  status = mediaChanged ? ReclaimInto(&copy, store,
                                      {.Filter = AnyFilter,
                                       .FilterContext = RecoveryKeepList,
                                       .PostStep = RunRecoveryPostSteps})
                        : ReclaimInto(&copy, store);
  if (EFI_ERROR(status)) {
    status = CommitReclaim(store, &copy, ops); // rebuild from the memory image
  }
  FreeScratch(copy.Begin);
  if (EFI_ERROR(status)) {
    return status;
  }
  AfterRebuild(store);
  return mediaChanged ? EFI_WARN_STALE_DATA : EFI_WARN_WRITE_FAILURE;
}

EFI_STATUS ResetToDefaults(VariableStore *store, bool fromFirmwareVolume, UINT32 policy) {
  ReportStatusCode(EFI_PROGRESS_CODE, kResetProgressCode);
  // The defaults volume is read first: a platform without one (the usual start-up of a store
  // that holds no defaults image of its own) has nothing to reset from, and the scratch copy,
  // as long as the store and erased whole, is not made for nothing.
  EFI_STATUS status = EFI_SUCCESS;
  VariableStore volumeStore;
  VariableStore *source = store;
  void *section = nullptr;
  if (fromFirmwareVolume) {
    UINTN sectionSize = 0;
    status = ReadDefaultsSection(&section, &sectionSize);
    if (section == nullptr) {
      return status;
    }
    volumeStore.Begin = static_cast<UINT8 *>(section);
    volumeStore.Length = sectionSize;
    volumeStore.HeaderSize = 0;
    volumeStore.StoreFlags = STORE_NV | STORE_DEFAULTS | STORE_SHADOWED;
    volumeStore.Ops = nullptr;
    OpenStoreView(&volumeStore);
    source = &volumeStore;
  }
  auto freeSection = [section] {
    if (section != nullptr && Environment().BootServices != nullptr) {
      Environment().BootServices->FreePool(section);
    }
  };

  VariableStore copy;
  status = CreateScratchStore(&copy, store->Length, store->HeaderSize, store->StoreFlags);
  if (EFI_ERROR(status)) {
    freeSection();
    return status;
  }
  std::memcpy(copy.Begin, store->Begin, store->HeaderSize <= store->Length ? store->HeaderSize : 0);

  status = EFI_SUCCESS;
  for (const CHAR16 *name : {STD_DEFAULTS_NAME, MFG_DEFAULTS_NAME}) {
    const EFI_STATUS copied = CopyVariable(name, &DefaultsImageGuid, *source, &copy);
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND) {
      status = copied;
      break;
    }
  }
  VariableStore defaultsView;
  if (!EFI_ERROR(status)) {
    DefaultsRestoreContext context;
    context.Defaults = OpenNestedStore(STD_DEFAULTS_NAME, *source, &defaultsView);
    context.Options = static_cast<UINT8>(policy);
    status = ReclaimInto(store, &copy,
                         {.Filter = DefaultsRestoreFilter,
                          .FilterContext = &context,
                          .PostStep = (policy & KEEP_PROTECTED) ? RunRecoveryPostSteps : nullptr});
  }
  freeSection();
  const bool empty = copy.Free == copy.First;
  const bool unchanged =
      source == store && (copy.Free - copy.Begin) == (store->Free - store->Begin);
  if (!EFI_ERROR(status) && !empty && !unchanged) {
    status = store->Ops == nullptr ? EFI_UNSUPPORTED : CommitReclaim(store, &copy, store->Ops);
  }
  FreeScratch(copy.Begin);
  return status;
}
