// Only Win32 code: listings, probes, erase and the current directory through
// the wide-character file calls, every path in its long form (\\?\).
#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dir_access.h"
#include "platform/file_layer.h"
#include "platform/files.h"
#include "platform/io_numbers.h"
#include "platform/reparse_win32.h"
#include "platform/text_win32.h"

namespace platform {

const char SEPARATOR = '\\';

namespace {

// The number stored as the pending I/O error for a system error.
std::uint16_t io_error_number(DWORD error) {
  if (error >= ERROR_WRITE_PROTECT && error <= ERROR_GEN_FAILURE) {
    return static_cast<std::uint16_t>(error + 131);
  }
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_DIR_NOT_EMPTY ||
      error == ERROR_ALREADY_EXISTS) {
    return ACCESS_DENIED;
  }
  return static_cast<std::uint16_t>(error);
}

// A missing directory is a missing path.
std::uint16_t directory_change_error(DWORD error) {
  const std::uint16_t number = io_error_number(error);
  return number == FILE_NOT_FOUND ? PATH_NOT_FOUND : number;
}

// A listing's status: an empty listing is an exhausted one; any other
// failure is its I/O error number (Wine's 31 for a path too long for the
// host reads 162).
std::int16_t listing_status(DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND) return NO_MORE_FILES;
  if (error == ERROR_INVALID_PARAMETER) return INVALID_DATA;
  return static_cast<std::int16_t>(io_error_number(error));
}

// A directory that could not be opened for one of these reasons is not
// there to walk: gone since it was listed, refused, or no directory. Any
// other failure (a device's, a path the system cannot take) leaves a
// directory that is there and cannot be walked.
bool is_not_there(std::uint16_t number) {
  return number == FILE_NOT_FOUND || number == PATH_NOT_FOUND || number == ACCESS_DENIED ||
         number == NOT_A_DIRECTORY;
}

std::wstring child_path(const std::wstring& directory, const std::wstring& name) {
  return directory.back() == L'\\' ? directory + name : directory + L'\\' + name;
}

// Where an open file or directory lies: its volume's serial number and its
// path on that volume, from the volume's root folder.
struct Place {
  DWORD volume = 0;
  std::wstring path;
};

// Closes the handle it was given when it goes.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace

// An entered directory, held open while it is walked. The handle does not
// share deletion, so neither the directory nor (by the system's own rule)
// any directory above it can be renamed or replaced meanwhile: its long path
// keeps naming the directory that was entered.
struct DirState {
  std::wstring path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Why a directory that is there cannot be listed (it could not be
  // opened); 0 when it can be.
  std::uint16_t listing_error = 0;
  // Where the directory lies, read at the first erase in it.
  Place place;

  ~DirState() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// One open listing and its current entry.
struct ListingState {
  std::unique_ptr<DirState> dir;
  HANDLE find = INVALID_HANDLE_VALUE;
  // The current entry's own name; NAME is its form for the screen.
  std::wstring entry;
  DWORD entry_attributes = 0;
  DWORD entry_reparse_tag = 0;
  // False when NAME names nothing (the listing could not be begun): such a
  // record is never probed or erased on disk.
  bool has_entry = false;

  ~ListingState() {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
};

Dir::Dir() = default;
Dir::~Dir() = default;
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
bool Dir::valid() const {
  return state_ != nullptr;
}
// Whether an entered directory may be listed shows only when its listing is
// begun, unless it could not even be opened.
std::uint16_t Dir::error() const {
  return state_ ? state_->listing_error : refusal_;
}

Searchrec::Searchrec() = default;
Searchrec::~Searchrec() = default;

namespace {

// Enters a directory as a directory change would (the right to traverse
// it), with the right to read the attributes it is told by. Below a root
// the entry is opened as itself: a junction or symbolic link is refused, so
// no walk leaves its tree or runs in a loop. Returns the I/O error number in
// error on failure.
Dir enter(const std::wstring& path, bool is_root, std::uint16_t& error) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (is_root ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = directory_change_error(GetLastError());
    return {};
  }
  auto state = std::make_unique<DirState>();
  state->path = path;
  state->handle = handle;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    error = io_error_number(GetLastError());
    return {};
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = NOT_A_DIRECTORY;
    return {};
  }
  if (!is_root && is_name_surrogate(info.FileAttributes, info.ReparseTag)) {
    error = ACCESS_DENIED;
    return {};
  }
  return DirAccess::make(std::move(state));
}

// A directory that is there but could not be opened: it counts as entered,
// and its listing fails with the number why, so the walk does not pass it
// by without a word.
Dir unlistable(const std::wstring& path, std::uint16_t error) {
  auto state = std::make_unique<DirState>();
  state->path = path;
  state->listing_error = error;
  return DirAccess::make(std::move(state));
}

// A root of a walk, followed through junctions and links; a drive
// designator alone means the drive's root. A root that names a file names
// no directory: 3, as a missing one.
Dir open_root_directory(const std::string& path) {
  if (path.empty()) return DirAccess::refused(PATH_NOT_FOUND);
  std::uint16_t error = 0;
  Dir root = enter(long_path(full_path(path)), true, error);
  if (root.valid()) return root;
  return DirAccess::refused(error == NOT_A_DIRECTORY ? PATH_NOT_FOUND : error);
}

// The basic information leaves out the short 8.3 names, which the system
// would otherwise look up for every entry; the large fetch asks the file
// system for many entries a call.
HANDLE begin_listing(const std::wstring& pattern, WIN32_FIND_DATAW& found) {
  return FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                          FIND_FIRST_EX_LARGE_FETCH);
}

void take_entry(ListingState& listing, Searchrec& F, const WIN32_FIND_DATAW& found) {
  listing.entry = found.cFileName;
  listing.entry_attributes = found.dwFileAttributes;
  // The listing's reparse tag, where it marks the entry as a reparse point.
  listing.entry_reparse_tag = found.dwReserved0;
  listing.has_entry = true;
  F.NAME = screen_text(listing.entry);
}

// Where an open handle lies, as the system resolved its path (links
// followed on the way): its volume and its path on that volume. Empty when
// it cannot be read.
Place place_of(HANDLE handle) {
  Place place;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return place;
  // Room for the longest path the system takes.
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR));
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                    static_cast<DWORD>(buffer.size()))) {
    return place;
  }
  const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  place.volume = info.dwVolumeSerialNumber;
  place.path.assign(name->FileName, name->FileNameLength / sizeof(WCHAR));
  return place;
}

// Paths are compared as the file system compares names: letter case aside.
bool same_place(const Place& a, const Place& b) {
  return a.volume == b.volume &&
         CompareStringOrdinal(a.path.data(), static_cast<int>(a.path.size()), b.path.data(),
                              static_cast<int>(b.path.size()), TRUE) == CSTR_EQUAL;
}

// Whether the opened entry is the one the listing gave: it lies in the
// directory's own place under the listed name. What a link the system
// followed (Wine opens a Unix symbolic link's target even when asked for
// the link itself) leads to lies elsewhere: on another volume, or under
// another path.
bool is_listed_entry(HANDLE entry, DirState& dir, const std::wstring& name) {
  if (dir.place.path.empty()) dir.place = place_of(dir.handle);
  if (dir.place.path.empty()) return false;
  const Place opened = place_of(entry);
  return !opened.path.empty() &&
         same_place(opened, Place{dir.place.volume, child_path(dir.place.path, name)});
}

// FileDispositionInfoEx: mingw-w64's header hides it behind a version test
// that never holds.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// A system or file system that does not know the extended disposition
// says so with one of these (Wine: 87).
bool is_unknown_request(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Marks the opened entry for deletion; it goes when the handle is closed.
// The name goes at once, as the system's own deletion does, where the file
// system can (POSIX semantics). A read-only file is refused. Returns 0 or
// the system's error.
DWORD mark_for_deletion(HANDLE entry) {
  FILE_DISPOSITION_INFO_EX extended{FILE_DISPOSITION_FLAG_DELETE |
                                    FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (SetFileInformationByHandle(entry, DISPOSITION_INFO_EX, &extended, sizeof extended)) return 0;
  const DWORD error = GetLastError();
  if (!is_unknown_request(error)) return error;
  FILE_DISPOSITION_INFO plain{TRUE};
  if (SetFileInformationByHandle(entry, FileDispositionInfo, &plain, sizeof plain)) return 0;
  return GetLastError();
}

// A directory is refused with access denied, which for a plain directory
// reads as "not found" (2).
std::uint16_t refused_erase_number(const std::wstring& path, DWORD error) {
  if (error == ERROR_ACCESS_DENIED &&
      GetFileAttributesW(path.c_str()) == FILE_ATTRIBUTE_DIRECTORY) {
    error = ERROR_FILE_NOT_FOUND;
  }
  return io_error_number(error);
}

}  // namespace

Dir OPEN_ROOT(const std::string& path, std::source_location) {
  return open_root_directory(path);
}

std::string FULL_ROOT(const std::string& path) {
  if (path.empty()) return path;
  return screen_text(full_path(path));
}

std::vector<std::string> DRIVE_ROOTS() {
  std::vector<std::string> roots;
  for (char letter = 'C'; letter <= 'Z'; ++letter) roots.push_back(std::string{letter, ':', '\\'});
  return roots;
}

// The system's error mode is left alone: its own handling of a drive
// without a medium applies.
Dir OPEN_DRIVE_ROOT(const std::string& root, std::source_location) {
  return open_root_directory(root);
}

void FINDFIRST(Dir dir, Searchrec& F, std::source_location) {
  DOSERROR = 0;
  F.listing = std::make_unique<ListingState>();
  ListingState& listing = *F.listing;
  listing.dir = DirAccess::take(dir);
  WIN32_FIND_DATAW found{};
  const std::uint16_t refused = listing.dir ? listing.dir->listing_error : PATH_NOT_FOUND;
  if (refused == 0) listing.find = begin_listing(child_path(listing.dir->path, L"*"), found);
  if (listing.find == INVALID_HANDLE_VALUE) {
    DOSERROR = refused != 0 ? static_cast<std::int16_t>(refused) : listing_status(GetLastError());
    F.NAME = NO_ENTRY_NAME;
    return;
  }
  take_entry(listing, F, found);
}

// On failure only DOSERROR changes; a listing that could not be begun, or
// is exhausted, fails again on every further call.
void FINDNEXT(Searchrec& F, std::source_location) {
  DOSERROR = 0;
  ListingState* listing = F.listing.get();
  WIN32_FIND_DATAW found{};
  if (listing == nullptr || listing->find == INVALID_HANDLE_VALUE) {
    DOSERROR = NO_MORE_FILES;
  } else if (!FindNextFileW(listing->find, &found)) {
    DOSERROR = listing_status(GetLastError());
  } else {
    take_entry(*listing, F, found);
  }
}

Dir PROBE(const Searchrec& F, std::source_location) {
  if (INOUTRES != 0) return {};
  const ListingState* listing = F.listing.get();
  if (listing == nullptr || !listing->has_entry) {
    INOUTRES = PATH_NOT_FOUND;
    return {};
  }
  // The listing's attributes are conclusive and spare an open per entry
  // (costly, and it wakes virus scanners): a link is never entered (Wine
  // would open a symbolic link's target even when asked for the link
  // itself), and an entry without the directory attribute is a file.
  if (is_name_surrogate(listing->entry_attributes, listing->entry_reparse_tag)) {
    INOUTRES = ACCESS_DENIED;
    return {};
  }
  if ((listing->entry_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    INOUTRES = NOT_A_DIRECTORY;
    return {};
  }
  const std::wstring path = child_path(listing->dir->path, listing->entry);
  std::uint16_t error = 0;
  Dir entered = enter(path, false, error);
  if (error != 0 && !is_not_there(error)) return unlistable(path, error);
  INOUTRES = error;
  return entered;
}

bool has_entry(const ListingState& listing) {
  return listing.has_entry;
}

// The entry itself is erased, never what a link leads to: it is opened as
// itself, proven to be the listed entry, and deleted through that handle.
// An entry that proves to be something else, or whose proof cannot be
// read, is refused (5). Hidden and system files go; a read-only one is
// refused (5).
std::uint16_t erase_entry(const ListingState& listing, const std::string&) {
  DirState& dir = *listing.dir;
  const std::wstring path = child_path(dir.path, listing.entry);
  const OwnedHandle entry(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  if (!entry.valid()) return refused_erase_number(path, GetLastError());
  if (!is_listed_entry(entry.get(), dir, listing.entry)) return ACCESS_DENIED;
  const DWORD error = mark_for_deletion(entry.get());
  return error == 0 ? 0 : io_error_number(error);
}

std::string GETDIR() {
  return current_directory();
}

// Nothing looks ahead of the walk here.
void LOOK_AHEAD_FOR(Dir&, NameRule) {}

void CHDIR(const std::string& path) {
  if (path.empty() || INOUTRES != 0) return;
  if (!SetCurrentDirectoryW(wide_path(path).c_str())) {
    INOUTRES = directory_change_error(GetLastError());
  }
}

}  // namespace platform
