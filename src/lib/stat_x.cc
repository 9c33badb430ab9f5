// The stat result of one item with its ACLs.
#include "lib/stat_x.h"

#include <cstring>

#include "lib/base.h"

void
init_stat_x(struct stat_x *sx_p)
{
	memset(&sx_p->st, 0, sizeof sx_p->st);
	sx_p->acc_acl = sx_p->def_acl = nullptr;
}
