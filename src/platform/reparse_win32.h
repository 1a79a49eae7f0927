// Only Win32 conventions: which reparse points the walk takes for links.
#pragma once

#include <windows.h>

namespace platform {

// A symbolic link, a junction or a mount point: the name stands for
// something elsewhere, and the walk never goes through it. Folders that are
// reparse points for other reasons (cloud files, deduplicated folders) are
// ordinary folders to the user and are walked. A reparse point whose tag is
// not known (a listing may leave it 0, as Wine's does) is taken for a link.
// Without the reparse-point attribute the tag means nothing.
inline bool is_name_surrogate(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
}

}  // namespace platform
