// The generator: walks the file lists on the destination side, decides
// what each entry needs and asks the sender for file data.
#pragma once

// Runs every phase of the walk; f_out is the connection to the sender.
void generate_files(int f_out, const char *local_name);
