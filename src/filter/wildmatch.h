// The shell-style pattern matcher that every name comparison uses: filter
// rules, refused options, daemon "auth users" and host lists, id mapping,
// the skip-compress suffixes and argument globbing.
//
// It differs from a plain glob in what the filter rules rely on: "*" and
// "?" and a class never match "/", while "**" does; and the text may be
// given as several pieces matched as if they were concatenated, so that a
// directory prefix, a "/" and a name need not be copied into one string.
// Bytes compare as unsigned 8-bit values.  Nothing here allocates.
#pragma once

// Results of the internal matcher, exposed for the tests.
constexpr int WM_MATCH = 1;
constexpr int WM_NO_MATCH = 0;
constexpr int WM_GIVE_UP = -1; // no later text position can match either
constexpr int WM_BACK_TO_DOUBLE_STAR = -2; // a "*" met a "/"

// Whole-text match of text against pattern.
[[nodiscard]] bool wildmatch(const char *pattern, const char *text);

// As wildmatch, but upper-case text bytes are lowered first; pattern bytes
// are used as given, so a pattern for this use is written in lower case.
[[nodiscard]] bool iwildmatch(const char *pattern, const char *text);

// texts is a null-terminated array of pieces.  where < 1: the pattern must
// match the whole concatenation; where < 0 also lets it match the part
// after any "/" (an unanchored match).  where > 0: the pattern must match
// the last `where` slash-separated elements of the concatenation.
[[nodiscard]] bool wildmatch_array(const char *pattern,
    const char *const *texts, int where);

// Exact byte comparison of string with the concatenation of texts (whole
// for where < 1, else its last `where` elements); no wildcards.
[[nodiscard]] bool litmatch_array(const char *string,
    const char *const *texts, int where);

// Returns the start of the last count slash-separated elements of the
// pieces at *a_ptr and moves *a_ptr to the pieces following the one that
// start lies in; returns nullptr (and leaves *a_ptr alone) when the text
// has fewer elements.
[[nodiscard]] const char *trailing_N_elements(const char *const **a_ptr,
    int count);
