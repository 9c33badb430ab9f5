// Deletion on the receiving side: extraneous destination items (those
// with no counterpart in the file list) under --delete and its timing
// variants, and items of another type that stand where an incoming item
// must go (making room).
//
// Every destination name is reached through generate/dest_path.h: a
// directory is listed from a descriptor opened without following a
// symlink, so a deletion never leaves the destination through a link
// that the list or a third party put where a directory stood.
//
// Delete-delay spool (--delete-delay): records packed back to back in a
// 20480-byte buffer that spills to an anonymous temporary file.  A record
// is an optional "!" (DEL_NO_UID_WRITE), the item's mode in lowercase
// hexadecimal, one space, the item's path and a NUL byte:
//	"!41ed dir/sub\0" "81a4 dir/file\0"
#pragma once

#include <cstdint>
#include <sys/types.h>

struct file_entry;

// Delete flags.
constexpr uint16_t DEL_NO_UID_WRITE = 1 << 0; // ours, lacks owner-write
constexpr uint16_t DEL_RECURSE = 1 << 1;      // a directory's contents too
constexpr uint16_t DEL_DIR_IS_EMPTY = 1 << 2; // contents already handled
constexpr uint16_t DEL_FOR_FILE = 1 << 3;     // making room for ...
constexpr uint16_t DEL_FOR_DIR = 1 << 4;
constexpr uint16_t DEL_FOR_SYMLINK = 1 << 5;
constexpr uint16_t DEL_FOR_DEVICE = 1 << 6;
constexpr uint16_t DEL_FOR_SPECIAL = 1 << 7;
constexpr uint16_t DEL_FOR_BACKUP = 1 << 8;   // part of making a backup
constexpr uint16_t DEL_MAKE_ROOM = DEL_FOR_FILE | DEL_FOR_DIR
    | DEL_FOR_SYMLINK | DEL_FOR_DEVICE | DEL_FOR_SPECIAL;

enum class delret : uint8_t {
	DR_SUCCESS = 0,
	DR_FAILURE = 1,
	DR_AT_LIMIT = 2,  // --max-delete reached
	DR_NOT_EMPTY = 3,
};

constexpr int DELETE_DELAY_BUF_SIZE = 20480;

// Deletions refused because --max-delete was reached.
extern int skipped_deletes;

// The DEL_FOR_ flag that makes room for an item of this type; any other
// type ends the program with RERR_UNSUPPORTED.
uint16_t get_del_for_flag(mode_t mode);

// Deletes the item at fbuf (a MAXPATHLEN buffer, used for the recursion
// and returned unchanged) of the given mode; a directory's contents go
// first with DEL_RECURSE.  A real deletion (not making room) is logged
// and counted in the deletion statistics.  Every failure is reported;
// making room reports "could not make way for ..." too.
delret delete_item(char *fbuf, uint16_t mode, uint16_t flags);

// Deletes the items of directory fbuf (a MAXPATHLEN buffer) that have no
// same-named entry in cur_flist; file is the directory's entry, fs_dev
// its device (used with --one-file-system).  Under --delete-delay the
// deletions are spooled.  A null fbuf resets the per-directory rules.
void delete_in_dir(char *fbuf, struct file_entry *file, dev_t fs_dev);

// delete_in_dir over every content directory of cur_flist (the
// --delete-before and --delete-after pass).
void do_delete_pass(void);

// Allocates the delete-delay buffer (out of memory ends the program).
void delete_delay_init(void);
// Spools the deletion of file at path; false when the spool failed (the
// run has then switched away from --delete-delay).
bool remember_delete(struct file_entry *file, const char *path,
    uint16_t flags);
// Replays the spooled deletions in order and releases the spool.
void do_delayed_deletions(void);

// After every deletion: warns about the deletions --max-delete refused
// and sets IOERR_DEL_LIMIT in io_error.
void report_delete_limit(void);
