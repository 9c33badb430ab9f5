// The long-listing mode string used by --list-only output.
#include "lib/permstring.h"

#include <sys/stat.h>

void
permstring(char *perms, mode_t mode)
{
	static constexpr char rwx[] = "rwxrwxrwx";
	static constexpr mode_t bits[] = {
		S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP,
		S_IROTH, S_IWOTH, S_IXOTH,
	};
	for (int i = 0; i < 9; i++)
		perms[i + 1] = (mode & bits[i]) ? rwx[i] : '-';
	// Set-id and sticky bits show in the execute column: lower case when
	// the execute bit is also set.
	if (mode & S_ISUID)
		perms[3] = (mode & S_IXUSR) ? 's' : 'S';
	if (mode & S_ISGID)
		perms[6] = (mode & S_IXGRP) ? 's' : 'S';
	if (mode & S_ISVTX)
		perms[9] = (mode & S_IXOTH) ? 't' : 'T';

	switch (mode & S_IFMT) {
	case S_IFIFO:
		perms[0] = 'p';
		break;
	case S_IFCHR:
		perms[0] = 'c';
		break;
	case S_IFDIR:
		perms[0] = 'd';
		break;
	case S_IFBLK:
		perms[0] = 'b';
		break;
	case S_IFLNK:
		perms[0] = 'l';
		break;
	case S_IFSOCK:
		perms[0] = 's';
		break;
	default:
		perms[0] = '-';
		break;
	}
	perms[10] = '\0';
}
