// Opening the conversions from the option variables.
#include "wire/charset.h"

#include "lib/base.h"
#include "opts/options.h"

void
setup_iconv(void)
{
	struct iconv_setup s = {};
	s.iconv_opt = iconv_opt;
	s.am_server = am_server != 0;
	s.allow_8bit = allow_8bit_chars != 0;
	s.debug_iconv = debug_levels[DEBUG_ICONV];
	s.role = who_am_i();
	setup_iconv_with(&s);
}
