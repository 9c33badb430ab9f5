// The long-listing form of a mode: type letter and three rwx triplets.
#pragma once

#include <sys/types.h>

constexpr int PERMSTRING_SIZE = 11; // ten letters and the NUL

// Writes e.g. "drwxr-sr-t" into perms (PERMSTRING_SIZE bytes).
void permstring(char *perms, mode_t mode);
