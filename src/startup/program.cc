// The program's entry point; everything else lives in the library.
#include "startup/main.h"

int
main(int argc, char *argv[])
{
	return dulvo_main(argc, argv);
}
