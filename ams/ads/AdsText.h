// Fixed English texts of ADS states, notification transmission modes and error codes, for
// messages and user interfaces. The returned texts are constants that live as long as the
// library. Some table slots have no text at all: states 17 to 19 and transmission modes 11 to 31
// return a null pointer, which callers must check before using the text.
#pragma once

#include <cstdint>

#include "ams/defs/AdsDef.h"

extern const char* const ADSSTATE_TEXTA[ADSSTATE_MAXSTATES];
extern const wchar_t* const ADSSTATE_TEXTW[ADSSTATE_MAXSTATES];
extern const char* const ADSTRANSMODE_TEXTA[ADSTRANS_MAXMODES];
extern const wchar_t* const ADSTRANSMODE_TEXTW[ADSTRANS_MAXMODES];

// Values outside 0..19 give "INVALID".
const char* AdsGetStateTextA(int state);
const wchar_t* AdsGetStateTextW(int state);
// Values outside 0..31 give "NOTRANS".
const char* AdsGetTransmodeTextA(int mode);
const wchar_t* AdsGetTransmodeTextW(int mode);
// The text of an ADS error code (looked up as the HRESULT 0x98110000 + code); "" for 0 and for
// codes without a text.
const char* AdsGetErrorText(int code);
// The text of a generic HRESULT or of an ADS error in its HRESULT form; "" when there is none.
const char* AdsGetHResultText(int hresult);
