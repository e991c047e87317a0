// The efivarfs operations over an OS view.
#include "osview/efivarfs_tree.h"

#include <linux/fs.h>

#include <cerrno>

#include "efi/le.h"

// Turns file requests into variable requests on the view and adds the files that exist only in
// this object. File names are reduced to a key first, and the sets and maps are looked up by that
// key. A lookup tries removed_, then the variable through the cached Fetch, then created_ and
// deleted_, which show an empty file. Write and Unlink move a file between these states, and
// opens_ decides whether a file outlives its deleted variable until Release.
std::string EfivarfsTree::Key(const std::string &fileName) {
  std::optional<std::string> canonical = CanonicalEfivarfsFileName(fileName);
  return canonical ? std::move(*canonical) : fileName;
}

void EfivarfsTree::Refresh() {
  // Both caches share one change count, so they are dropped together; keeping either would serve
  // answers from before the change.
  if (view_.Changes() != readAt_) {
    fetched_.clear();
    listed_.reset();
    readAt_ = view_.Changes();
  }
}

// The reference stays good while other files are fetched, since map entries do not move, but a
// Refresh after a change destroys it. Use it before sending a write.
const EfivarfsTree::Fetched &EfivarfsTree::Fetch(const std::string &key, const EfivarfsId &id) {
  Refresh();
  auto found = fetched_.find(key);
  if (found == fetched_.end()) {
    Fetched fetched;
    // A failed answer is kept too, so repeated lookups of a missing variable send no further
    // requests.
    fetched.status = view_.Read(id, &fetched.attributes, &fetched.data);
    found = fetched_.emplace(key, std::move(fetched)).first;
  }
  return found->second;
}

bool EfivarfsTree::Exists(const std::string &key, const EfivarfsId &id, std::uint64_t *size) {
  const Fetched &fetched = Fetch(key, id);
  if (fetched.status != EFI_SUCCESS) {
    return false;
  }
  if (size != nullptr) {
    *size = EFIVARFS_ATTRIBUTES_SIZE + fetched.data.size();
  }
  return true;
}

bool EfivarfsTree::ShownEmpty(const std::string &key) const {
  return created_.count(key) != 0 || deleted_.count(key) != 0;
}

bool EfivarfsTree::Immutable(const std::string &fileName, const EfivarfsId &id) const {
  const auto changed = immutable_.find(fileName);
  // An entry in immutable_ wins even when it is false; only a file without one takes the default
  // for its id.
  return changed != immutable_.end() ? changed->second : !EfivarfsRemovable(id);
}

bool EfivarfsTree::Save() {
  return !options_.save || options_.save();
}

int EfivarfsTree::List(std::vector<std::string> *names) {
  Refresh();
  if (!listed_) {
    listed_.emplace();
    for (const EfivarfsId &id : view_.Names()) {
      if (std::optional<std::string> name = EfivarfsFileName(id)) {
        listed_->push_back(std::move(*name));
      }
    }
  }
  // Names are appended, so entries the caller already put in the vector stay. Files in removed_
  // are not listed.
  names->insert(names->end(), listed_->begin(), listed_->end());
  for (const std::set<std::string> *shown : {&created_, &deleted_}) {
    for (const std::string &name : *shown) {
      names->push_back(name);
    }
  }
  return 0;
}

int EfivarfsTree::Stat(const std::string &fileName, std::uint64_t *size) {
  const std::string key = Key(fileName);
  // Has to precede the parsing: a hidden name such as .fuse_hidden0000000200000001 is not
  // Name-GUID and would end in ENOENT below.
  if (removed_.count(key) != 0) {
    *size = 0;
    return 0;
  }
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(key);
  if (!id) {
    return -ENOENT;
  }
  if (Exists(key, *id, size)) {
    return 0;
  }
  if (ShownEmpty(key)) {
    *size = 0;
    return 0;
  }
  return -ENOENT;
}

int EfivarfsTree::Read(const std::string &fileName, std::vector<UINT8> *contents) {
  contents->clear();
  const std::string key = Key(fileName);
  if (removed_.count(key) != 0) {
    return 0;
  }
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(key);
  if (!id) {
    return -ENOENT;
  }
  const Fetched &fetched = Fetch(key, *id);
  // Only Not Found is hidden behind an empty file; another failure, such as a device error, still
  // reaches the reader as its errno.
  if (fetched.status == EFI_NOT_FOUND && ShownEmpty(key)) {
    return 0;
  }
  if (EFI_ERROR(fetched.status)) {
    return -EfivarfsErrno(fetched.status);
  }
  *contents = EfivarfsContents(fetched.attributes, fetched.data);
  return 0;
}

int EfivarfsTree::Open(const std::string &fileName, bool forWriting) {
  std::uint64_t size = 0;
  if (const int result = Stat(fileName, &size); result != 0) {
    return result;
  }
  const std::string key = Key(fileName);
  const auto removed = removed_.find(key);
  if (forWriting) {
    if (options_.readOnly) {
      return -EROFS;
    }
    if (removed != removed_.end()) {
      return removed->second ? -EPERM : 0;
    }
    // The parse can be dereferenced because Stat succeeded and the file is not in removed_, so its
    // key is Name-GUID. A created file may be opened for writing despite an immutable default, or
    // its first write could not follow a close.
    if (Immutable(key, *ParseEfivarfsFileName(key)) && created_.count(key) == 0) {
      return -EPERM;
    }
  }
  if (removed == removed_.end()) {
    ++opens_[key];
  }
  return 0;
}

int EfivarfsTree::Release(const std::string &fileName) {
  const std::string key = Key(fileName);
  const auto open = opens_.find(key);
  if (open == opens_.end()) {
    return 0; // a removed file, or one whose opens an unlink ended
  }
  if (--open->second > 0) {
    return 0;
  }
  opens_.erase(open);
  // The last close of a file whose variable a write deleted: the file goes.
  if (deleted_.erase(key) != 0) {
    immutable_.erase(key);
  }
  return 0;
}

int EfivarfsTree::Create(const std::string &fileName) {
  if (options_.readOnly) {
    return -EROFS;
  }
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(fileName);
  if (!id) {
    return -EINVAL;
  }
  const std::string key = Key(fileName);
  if (Exists(key, *id) || ShownEmpty(key)) {
    return -EEXIST;
  }
  created_.insert(key);
  // A flag set on an earlier file of this name must not carry over to the new one.
  immutable_.erase(key);
  ++opens_[key];
  return 0;
}

long EfivarfsTree::Write(const std::string &fileName, std::span<const UINT8> bytes, bool append) {
  if (options_.readOnly) {
    return -EROFS;
  }
  const std::string key = Key(fileName);
  if (removed_.count(key) != 0) {
    return -EIO; // its variable is gone
  }
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(key);
  if (!id) {
    return -ENOENT;
  }
  // ReadU32 takes four bytes, so the length is checked before the attribute word is read.
  if (bytes.size() < EFIVARFS_ATTRIBUTES_SIZE) {
    return -EINVAL;
  }
  UINT32 attributes = ReadU32(bytes.data());
  if ((attributes & ~EFIVARFS_ATTRIBUTE_MASK) != 0) {
    return -EINVAL;
  }
  const std::span<const UINT8> data = bytes.subspan(EFIVARFS_ATTRIBUTES_SIZE);
  if (!EfivarfsValidContents(*id, data)) {
    return -EINVAL;
  }
  if (append) {
    attributes |= EFI_VARIABLE_APPEND_WRITE;
  }
  const EFI_STATUS status = view_.Write(*id, attributes, data);
  if (EFI_ERROR(status) && options_.refused) {
    options_.refused(*id, attributes, data, status);
  }
  // Saving also follows a refused request, and a failed save hides the driver's status behind EIO.
  if (!Save()) {
    return -EIO;
  }
  if (EFI_ERROR(status)) {
    return -EfivarfsWriteErrno(status);
  }
  created_.erase(key);
  // The write changed the view, so this asks the driver again. Four bytes written to an open
  // BootOrder carry no data and delete it: Exists is then false, opens_ holds the key, and the
  // file moves to deleted_.
  if (Exists(key, *id)) {
    deleted_.erase(key);
  } else if (opens_.count(key) != 0) {
    deleted_.insert(key); // shown, empty, until the last close
  } else {
    immutable_.erase(key);
  }
  return static_cast<long>(bytes.size());
}

int EfivarfsTree::Unlink(const std::string &fileName) {
  std::uint64_t size = 0;
  if (const int result = Stat(fileName, &size); result != 0) {
    return result;
  }
  if (options_.readOnly) {
    return -EROFS;
  }
  const std::string key = Key(fileName);
  if (removed_.erase(key) != 0) {
    return 0; // the last program that held it open closed it
  }
  const EfivarfsId id = *ParseEfivarfsFileName(key);
  // The erase runs first, so the name leaves created_ even if a variable turns out to exist; in
  // that case the ordinary deletion below goes on.
  if (created_.erase(key) != 0 && !Exists(key, id)) {
    immutable_.erase(key);
    return 0;
  }
  if (Immutable(key, id)) {
    return -EPERM;
  }
  if (deleted_.erase(key) != 0 && !Exists(key, id)) {
    immutable_.erase(key);
    return 0; // its variable is already gone
  }
  const EFI_STATUS status = view_.Write(id, 0, {});
  if (EFI_ERROR(status) && options_.refused) {
    options_.refused(id, 0, {}, status);
  }
  if (!Save()) {
    return -EIO;
  }
  // Not Found counts as success, since the variable is absent either way.
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) {
    return -EINVAL;
  }
  immutable_.erase(key);
  return 0;
}

int EfivarfsTree::GetFlags(const std::string &fileName, UINT32 *flags) {
  std::uint64_t size = 0;
  if (const int result = Stat(fileName, &size); result != 0) {
    return result;
  }
  const std::string key = Key(fileName);
  const auto removed = removed_.find(key);
  const bool immutable =
      removed != removed_.end() ? removed->second : Immutable(key, *ParseEfivarfsFileName(key));
  *flags = immutable ? FS_IMMUTABLE_FL : 0;
  return 0;
}

int EfivarfsTree::SetFlags(const std::string &fileName, UINT32 flags) {
  std::uint64_t size = 0;
  if (const int result = Stat(fileName, &size); result != 0) {
    return result;
  }
  if ((flags & ~static_cast<UINT32>(FS_IMMUTABLE_FL)) != 0) {
    return -EOPNOTSUPP;
  }
  if (options_.readOnly) {
    return -EROFS;
  }
  const std::string key = Key(fileName);
  const bool immutable = (flags & FS_IMMUTABLE_FL) != 0;
  if (const auto removed = removed_.find(key); removed != removed_.end()) {
    removed->second = immutable;
  } else {
    immutable_[key] = immutable;
  }
  return 0;
}

int EfivarfsTree::UnlinkOpen(const std::string &fileName, const std::string &removedName) {
  UINT32 flags = 0;
  // Read before Unlink, which erases the file's entry in immutable_. The flag can be set even
  // though Unlink succeeds, because a created file is removed without the immutable check.
  if (const int result = GetFlags(fileName, &flags); result != 0) {
    return result;
  }
  if (const int result = Unlink(fileName); result != 0) {
    return result;
  }
  // Its closes come under the hidden name, which the removed file answers to.
  opens_.erase(Key(fileName));
  removed_[removedName] = flags != 0;
  return 0;
}

int EfivarfsTree::Statfs(Space *space) {
  constexpr UINT32 kNvBsRt =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  UINT64 maximum = 0;
  UINT64 remaining = 0;
  UINT64 largest = 0;
  if (EFI_ERROR(view_.QueryInfo(kNvBsRt, &maximum, &remaining, &largest))) {
    maximum = remaining = 0;
  }
  *space = Space{};
  space->blocks = maximum;
  space->free = remaining;
  // The comparison keeps the unsigned subtraction from wrapping to a huge number when less than
  // the reserve remains.
  space->available = remaining > EFIVARFS_RESERVED_SPACE ? remaining - EFIVARFS_RESERVED_SPACE : 0;
  space->nameMax = EFIVARFS_NAME_MAX;
  return 0;
}
