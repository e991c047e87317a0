// The efivarfs operations over an OS view.
#include "osview/efivarfs_tree.h"

#include <linux/fs.h>

#include <cerrno>

#include "efi/le.h"

bool EfivarfsTree::Exists(const EfivarfsId &id, std::uint64_t *size) {
  UINT32 attributes = 0;
  UINT64 dataSize = 0;
  if (view_.Size(id, &attributes, &dataSize) != EFI_SUCCESS) {
    return false;
  }
  if (size != nullptr) {
    *size = EFIVARFS_ATTRIBUTES_SIZE + dataSize;
  }
  return true;
}

bool EfivarfsTree::Immutable(const std::string &fileName, const EfivarfsId &id) const {
  const auto changed = immutable_.find(fileName);
  return changed != immutable_.end() ? changed->second : !EfivarfsRemovable(id);
}

bool EfivarfsTree::Save() {
  return !options_.save || options_.save();
}

int EfivarfsTree::List(std::vector<std::string> *names) {
  for (const EfivarfsId &id : view_.Names()) {
    if (std::optional<std::string> name = EfivarfsFileName(id)) {
      names->push_back(std::move(*name));
    }
  }
  for (const std::string &name : created_) {
    names->push_back(name);
  }
  return 0;
}

int EfivarfsTree::Stat(const std::string &fileName, std::uint64_t *size) {
  if (removed_.count(fileName) != 0) {
    *size = 0;
    return 0;
  }
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(fileName);
  if (!id || EfivarfsFileName(*id) != fileName) {
    return -ENOENT;
  }
  if (Exists(*id, size)) {
    return 0;
  }
  if (created_.count(fileName) != 0) {
    *size = 0;
    return 0;
  }
  return -ENOENT;
}

int EfivarfsTree::Read(const std::string &fileName, std::vector<UINT8> *contents) {
  contents->clear();
  if (removed_.count(fileName) != 0) {
    return 0;
  }
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(fileName);
  if (!id || EfivarfsFileName(*id) != fileName) {
    return -ENOENT;
  }
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  const EFI_STATUS status = view_.Read(*id, &attributes, &data);
  if (status == EFI_NOT_FOUND && created_.count(fileName) != 0) {
    return 0;
  }
  if (EFI_ERROR(status)) {
    return -EfivarfsErrno(status);
  }
  *contents = EfivarfsContents(attributes, data);
  return 0;
}

int EfivarfsTree::Open(const std::string &fileName, bool forWriting) {
  std::uint64_t size = 0;
  if (const int result = Stat(fileName, &size); result != 0) {
    return result;
  }
  if (!forWriting) {
    return 0;
  }
  if (options_.readOnly) {
    return -EROFS;
  }
  if (const auto removed = removed_.find(fileName); removed != removed_.end()) {
    return removed->second ? -EPERM : 0;
  }
  return Immutable(fileName, *ParseEfivarfsFileName(fileName)) && created_.count(fileName) == 0
             ? -EPERM
             : 0;
}

int EfivarfsTree::Create(const std::string &fileName) {
  if (options_.readOnly) {
    return -EROFS;
  }
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(fileName);
  if (!id || EfivarfsFileName(*id) != fileName) {
    return -EINVAL;
  }
  if (Exists(*id) || created_.count(fileName) != 0) {
    return -EEXIST;
  }
  created_.insert(fileName);
  immutable_.erase(fileName);
  return 0;
}

long EfivarfsTree::Write(const std::string &fileName, std::span<const UINT8> bytes, bool append) {
  if (options_.readOnly) {
    return -EROFS;
  }
  if (removed_.count(fileName) != 0) {
    return -EIO; // its variable is gone
  }
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(fileName);
  if (!id) {
    return -ENOENT;
  }
  if (bytes.size() < EFIVARFS_ATTRIBUTES_SIZE) {
    return -EINVAL;
  }
  UINT32 attributes = ReadU32(bytes.data());
  if ((attributes & ~EFIVARFS_ATTRIBUTE_MASK) != 0) {
    return -EINVAL;
  }
  if (append) {
    attributes |= EFI_VARIABLE_APPEND_WRITE;
  }
  const EFI_STATUS status = view_.Write(*id, attributes, bytes.subspan(EFIVARFS_ATTRIBUTES_SIZE));
  if (EFI_ERROR(status) && options_.refused) {
    options_.refused(*id, attributes, bytes.subspan(EFIVARFS_ATTRIBUTES_SIZE), status);
  }
  if (!Save()) {
    return -EIO;
  }
  if (EFI_ERROR(status)) {
    return -EfivarfsErrno(status);
  }
  created_.erase(fileName);
  if (!Exists(*id)) {
    immutable_.erase(fileName);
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
  if (removed_.erase(fileName) != 0) {
    return 0; // the last program that held it open closed it
  }
  const EfivarfsId id = *ParseEfivarfsFileName(fileName);
  if (created_.erase(fileName) != 0 && !Exists(id)) {
    immutable_.erase(fileName);
    return 0;
  }
  if (Immutable(fileName, id)) {
    return -EPERM;
  }
  const EFI_STATUS status = view_.Write(id, 0, {});
  if (EFI_ERROR(status) && options_.refused) {
    options_.refused(id, 0, {}, status);
  }
  if (!Save()) {
    return -EIO;
  }
  if (EFI_ERROR(status)) {
    return -EINVAL;
  }
  immutable_.erase(fileName);
  return 0;
}

int EfivarfsTree::GetFlags(const std::string &fileName, UINT32 *flags) {
  std::uint64_t size = 0;
  if (const int result = Stat(fileName, &size); result != 0) {
    return result;
  }
  const auto removed = removed_.find(fileName);
  const bool immutable = removed != removed_.end()
                             ? removed->second
                             : Immutable(fileName, *ParseEfivarfsFileName(fileName));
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
  const bool immutable = (flags & FS_IMMUTABLE_FL) != 0;
  if (const auto removed = removed_.find(fileName); removed != removed_.end()) {
    removed->second = immutable;
  } else {
    immutable_[fileName] = immutable;
  }
  return 0;
}

int EfivarfsTree::UnlinkOpen(const std::string &fileName, const std::string &removedName) {
  UINT32 flags = 0;
  if (const int result = GetFlags(fileName, &flags); result != 0) {
    return result;
  }
  if (const int result = Unlink(fileName); result != 0) {
    return result;
  }
  removed_[removedName] = flags != 0;
  return 0;
}
