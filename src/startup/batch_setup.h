// Opening a batch file at start-up: the replay script and the header when
// writing, the header when reading.
#pragma once

// Writes NAME.sh from the command line (argc words of argv, of which the
// last path_argc are paths) and opens the batch file (standard input for
// "-" when reading), then writes or reads its stream flags.  A script that
// cannot be created ends the program with code 3, a script write failure
// or a batch file that cannot be opened with code 11.
void open_batch_files(int argc, char **argv, int path_argc);
// The replay script alone (same arguments and failures).
void write_batch_shell_file(int argc, char **argv, int path_argc);
