// The sender: answers each file request of the generator with the file's
// delta against the basis signature and its whole-file digest.
#pragma once

// Runs the sender's loop until the last phase's end marker.
void send_files(int f_in, int f_out);
// A file was delivered: the source is removed under --remove-source-files.
void successful_send(int ndx);
