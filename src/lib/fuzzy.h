// Fuzzy basis scoring: how alike two names are, for --fuzzy.
#pragma once

#include <cstdint>

// The name's significant suffix (see fuzzy.cc), "" if none; *len_ptr its
// length.
const char *find_filename_suffix(const char *fn, int fn_len, int *len_ptr);
constexpr uint32_t FUZZY_UNIT = 0x10000;
uint32_t fuzzy_distance(const char *s1, unsigned len1, const char *s2,
    unsigned len2);
