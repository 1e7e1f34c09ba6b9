// DOS error texts and the one mapping between DOS errors and errno values.
// Where several DOS errors share an errno, the first row with it is the
// DOS error that errno maps back to.
#include "host/dos_errors.h"

#include <cerrno>

#include "platform/dos.h"

namespace host {

namespace {

// Three lookups share one constant table, each scanning it from the top. A DOS error is matched on
// its number to give a text or an errno, and an errno is matched on the errno column to give a DOS
// error. Both number conversions pass 0 through before they search, so success stays success, and
// both end in a fixed fallback, so a caller gets an answer for every input.
struct ErrorRow {
    LONG dos;
    int err;
    const char* text;
};

// Row order decides the way back: ERROR_READ_PROTECTED becomes EACCES, which returns as
// ERROR_WRITE_PROTECTED because that row comes first. A new row that shares an errno goes below
// the existing ones unless it is meant to take over the reverse mapping.
constexpr ErrorRow kErrors[] = {
    {ERROR_NO_FREE_STORE, ENOMEM, "not enough memory"},
    {ERROR_OBJECT_NOT_FOUND, ENOENT, "object not found"},
    {ERROR_INVALID_COMPONENT_NAME, EINVAL, "invalid name component"},
    {ERROR_REQUIRED_ARG_MISSING, EINVAL, "required argument missing"},
    {ERROR_BAD_NUMBER, EINVAL, "bad number"},
    {ERROR_OBJECT_IN_USE, EBUSY, "object in use"},
    {ERROR_OBJECT_EXISTS, EEXIST, "object already exists"},
    {ERROR_DIR_NOT_FOUND, ENOENT, "directory not found"},
    {ERROR_BAD_STREAM_NAME, EINVAL, "invalid stream name"},
    {ERROR_OBJECT_TOO_LARGE, EFBIG, "object too large"},
    {ERROR_ACTION_NOT_KNOWN, ENOSYS, "action not known"},
    {ERROR_INVALID_LOCK, EBADF, "invalid lock"},
    {ERROR_OBJECT_WRONG_TYPE, ENOTDIR, "object is not of the required type"},
    {ERROR_DISK_WRITE_PROTECTED, EROFS, "disk is write-protected"},
    {ERROR_DISK_NOT_VALIDATED, EROFS, "disk is not validated"},
    {ERROR_RENAME_ACROSS_DEVICES, EXDEV, "rename across devices"},
    {ERROR_DIRECTORY_NOT_EMPTY, ENOTEMPTY, "directory not empty"},
    {ERROR_DEVICE_NOT_MOUNTED, ENXIO, "device (or volume) is not mounted"},
    {ERROR_SEEK_ERROR, EINVAL, "seek error"},
    {ERROR_COMMENT_TOO_BIG, ENAMETOOLONG, "comment too long"},
    {ERROR_DISK_FULL, ENOSPC, "disk full"},
    {ERROR_DELETE_PROTECTED, EPERM, "object is protected from deletion"},
    {ERROR_WRITE_PROTECTED, EACCES, "object is protected from writing"},
    {ERROR_READ_PROTECTED, EACCES, "object is protected from reading"},
    {ERROR_NOT_A_DOS_DISK, EMEDIUMTYPE, "not a DOS disk"},
    {ERROR_NO_DISK, ENOMEDIUM, "no disk in drive"},
    {ERROR_NO_MORE_ENTRIES, ENOENT, "no more entries in directory"},
    {ERROR_BLOCK_UNAVAILABLE, EIO, "block could not be read or written"},
};

// The result points into the constant table, so it stays valid and nobody frees it. Null means no
// row, and each caller picks its own fallback.
const ErrorRow* RowForDos(LONG error) {
    for (const ErrorRow& row : kErrors) {
        if (row.dos == error) return &row;
    }
    return nullptr;
}

}  // namespace

std::string DosErrorText(LONG error) {
    if (const ErrorRow* row = RowForDos(error)) return row->text;
    return "error " + std::to_string(error);
}

int ErrnoForDosError(LONG error) {
    if (error == 0) return 0;
    const ErrorRow* row = RowForDos(error);
    // An unlisted number does not survive a round trip: it becomes EIO, which DosErrorForErrno
    // turns into ERROR_BLOCK_UNAVAILABLE.
    return row ? row->err : EIO;
}

LONG DosErrorForErrno(int err) {
    if (err == 0) return 0;
    for (const ErrorRow& row : kErrors) {
        if (row.err == err) return row.dos;
    }
    // A host failure with no DOS counterpart: the block could not be had.
    return ERROR_BLOCK_UNAVAILABLE;
}

}  // namespace host
