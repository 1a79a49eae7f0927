// Only Linux code: the records of a batch that getdents64 returned, read
// as the walk and its I/O threads both read them.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace platform {

struct DirentRecord {
  const char* name;
  unsigned char type;
  // The listing position just after this record: lseek to it, and the
  // listing goes on with the next.
  std::int64_t next_position;
  std::size_t length;
};

// Records are packed: their fields are copied out, never read in place.
template <typename Field>
Field dirent_field(const char* record, std::size_t offset) {
  Field value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

inline DirentRecord read_dirent(const char* record) {
  return {record + offsetof(struct dirent64, d_name),
          dirent_field<unsigned char>(record, offsetof(struct dirent64, d_type)),
          dirent_field<std::int64_t>(record, offsetof(struct dirent64, d_off)),
          dirent_field<unsigned short>(record, offsetof(struct dirent64, d_reclen))};
}

// Whether a batch of records ends its listing: the position after its last
// record is the largest there is, which file systems that order entries by
// hash (ext4, btrfs) give the end of a listing. Elsewhere the listing is
// read until a call returns nothing, as ever.
inline bool ends_listing(const char* batch, std::size_t size) {
  std::int64_t position = 0;
  for (std::size_t offset = 0; offset < size;) {
    const DirentRecord record = read_dirent(batch + offset);
    position = record.next_position;
    offset += record.length;
  }
  return size > 0 && position == std::numeric_limits<std::int64_t>::max();
}

// What the listing says is a directory, or does not say what it is.
inline bool may_be_directory(unsigned char type) {
  return type == DT_DIR || type == DT_UNKNOWN;
}

inline bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace platform
