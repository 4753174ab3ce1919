// Widening of UTF-8 text to wide characters (one code point per wchar_t) for the XML reader of
// the event-message files.
#pragma once

// Decodes up to `count` bytes of `text` (-1: up to its NUL) into `out`, which holds `capacity`
// wide characters. Returns the number of code points (counting on past the capacity), -1 for a
// null output with a capacity above 0, -2 for a surrogate or a value above 0x10FFFF, -3 when
// the count reaches 2^31. Malformed or cut-short sequences give U+FFFD for one byte. A non-empty
// output is always terminated: at the end of the text, or in its last place when the text did
// not fit. A null output with capacity 0 only measures.
int utf_8_to_wide(const char* text, int count, wchar_t* out, int capacity);
