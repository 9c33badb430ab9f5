// Character-class tests on unsigned bytes (a signed char would index the
// C library's tables out of range).
#pragma once

int is_digit(const char *ptr);
int is_print(const char *ptr);
int is_space(const char *ptr);
int is_lower(const char *ptr);
int is_upper(const char *ptr);
int to_lower(const char *ptr);
int to_upper(const char *ptr);
