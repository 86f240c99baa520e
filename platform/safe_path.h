// Whether files of trusted values (settings, the registry store) may be
// believed: nobody but root and the running user can have put them there.
#pragma once
#include <cstdint>
#include <string>

namespace Norvane {

// `folder` and every folder above it (after resolving links): each owned by
// root or the running user and writable by no one else, unless its sticky
// bit keeps others from replacing what is in it (as /tmp). ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND when it does not exist, else ERROR_ACCESS_DENIED.
uint32_t CheckFolderChain(const std::string& folder);

// An open file (by its descriptor) that may be believed: a regular file,
// owned by root or the running user, writable by no one else.
// ERROR_SUCCESS, ERROR_INVALID_DATA when it is no regular file, else
// ERROR_ACCESS_DENIED.
uint32_t CheckTrustedFile(int fd);

}  // namespace Norvane
