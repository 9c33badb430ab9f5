// The receiver: rebuilds each file from its basis and the sender's tokens
// into a temporary file, verifies it and moves it into place.
#pragma once

// Runs the receiver's loop; returns its exit code.
int recv_files(int f_in, int f_out, char *local_name);
