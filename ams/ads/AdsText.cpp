// Text tables of ADS states, transmission modes and error codes.
#include "ams/ads/AdsText.h"

// The index is the state number, so the order of the entries must not change: 5 gives "RUN" and 15
// gives "CONFIG". The three null slots at the end are written out to fill the array to its 20
// entries.
const char* const ADSSTATE_TEXTA[ADSSTATE_MAXSTATES] = {
    "INVALID", "IDLE",    "RESET",        "INIT",      "START", "RUN",      "STOP",
    "SAVECFG", "LOADCFG", "POWERFAILURE", "POWERGOOD", "ERROR", "SHUTDOWN", "SUSPEND",
    "RESUME",  "CONFIG",  "RECONFIG",     nullptr,     nullptr, nullptr};

// The wide texts repeat the narrow table slot by slot. A state added to one has to go into the
// same slot of the other, or the two getters would disagree.
const wchar_t* const ADSSTATE_TEXTW[ADSSTATE_MAXSTATES] = {
    L"INVALID", L"IDLE",    L"RESET",        L"INIT",      L"START", L"RUN",      L"STOP",
    L"SAVECFG", L"LOADCFG", L"POWERFAILURE", L"POWERGOOD", L"ERROR", L"SHUTDOWN", L"SUSPEND",
    L"RESUME",  L"CONFIG",  L"RECONFIG",     nullptr,      nullptr,  nullptr};

// Slots 5 to 9 hold empty texts so that "CLIENT1REQ" lands on index 10. The slots behind it have
// no initializer and are therefore null, so a reader of this table meets both kinds of missing
// text.
const char* const ADSTRANSMODE_TEXTA[ADSTRANS_MAXMODES] = {
    "NOTRANS", "CLIENTCYCLE", "CLIENTONCHANGE", "SERVERCYCLE", "SERVERONCHANGE", "", "", "", "",
    "",        "CLIENT1REQ"};

// Same slots as the narrow table, including the five empty ones before index 10.
const wchar_t* const ADSTRANSMODE_TEXTW[ADSTRANS_MAXMODES] = {L"NOTRANS",
                                                              L"CLIENTCYCLE",
                                                              L"CLIENTONCHANGE",
                                                              L"SERVERCYCLE",
                                                              L"SERVERONCHANGE",
                                                              L"",
                                                              L"",
                                                              L"",
                                                              L"",
                                                              L"",
                                                              L"CLIENT1REQ"};

namespace {

// One row of the error lookup. The key is the full 32-bit HRESULT, so generic and ADS codes share
// one table without colliding.
struct ErrorText {
  uint32_t hresult;
  const char* text;
};

// Added to an ADS code to form its key: 1808 is 0x710, which gives 0x98110710. The low 16 bits are
// zero, so adding a code below 65536 never carries into the upper half.
constexpr uint32_t kAdsHResult = 0x98110000u;

// Rows are found by comparing keys, so gaps are allowed: 1828 to 1835 and 1837 to 1842 have no row
// and give "". If a key appeared twice, the first row would win.
const ErrorText kErrorTexts[] = {
    {0x80004001u, "E_NOTIMPL: Not implemented"},
    {0x80004002u, "E_NOINTERFACE: No such interface supported"},
    {0x80004003u, "E_POINTER: Invalid pointer"},
    {0x80004004u, "E_ABORT: Operation aborted"},
    {0x80004005u, "E_FAIL: Unspecified error"},
    {0x8000FFFFu, "E_UNEXPECTED: Catastrophic failure"},
    {0x80070005u, "E_ACCESSDENIED: General access denied error"},
    {0x80070006u, "E_HANDLE: Invalid handle"},
    {0x8007000Eu, "E_OUTOFMEMORY: Ran out of memory"},
    {0x80070057u, "E_INVALIDARG: One or more arguments are invalid"},
    {kAdsHResult + 1792, "generic error"},
    {kAdsHResult + 1793, "service is not supported by server"},
    {kAdsHResult + 1794, "invalid indexGroup"},
    {kAdsHResult + 1795, "invalid indexOffset"},
    {kAdsHResult + 1796, "reading/writing not permitted"},
    {kAdsHResult + 1797, "parameter size not correct"},
    {kAdsHResult + 1798, "invalid/corrupt data"},
    {kAdsHResult + 1799, "device is not in a ready state"},
    {kAdsHResult + 1800, "device is busy"},
    {kAdsHResult + 1801, "invalid context (must be InWindows)"},
    {kAdsHResult + 1802, "out of memory"},
    {kAdsHResult + 1803, "invalid parameter value(s)"},
    {kAdsHResult + 1804, "not found (files, ...)"},
    {kAdsHResult + 1805, "syntax error in command or file"},
    {kAdsHResult + 1806, "objects do not match"},
    {kAdsHResult + 1807, "object already exists"},
    {kAdsHResult + 1808, "symbol not found"},
    {kAdsHResult + 1809, "symbol version invalid"},
    {kAdsHResult + 1810, "server is in invalid state"},
    {kAdsHResult + 1811, "AdsTransMode not supported"},
    {kAdsHResult + 1812, "Notification handle is invalid"},
    {kAdsHResult + 1813, "Notification client not registered"},
    {kAdsHResult + 1814, "no more notification handles"},
    {kAdsHResult + 1815, "size for watch too big"},
    {kAdsHResult + 1816, "device not initialized"},
    {kAdsHResult + 1817, "device has a timeout"},
    {kAdsHResult + 1818, "query interface failed"},
    {kAdsHResult + 1819, "wrong interface required"},
    {kAdsHResult + 1820, "class ID is invalid"},
    {kAdsHResult + 1821, "object ID is invalid"},
    {kAdsHResult + 1822, "request is pending"},
    {kAdsHResult + 1823, "request is aborted"},
    {kAdsHResult + 1824, "signal warning"},
    {kAdsHResult + 1825, "invalid array index"},
    {kAdsHResult + 1826, "symbol not active -> release handle and try again"},
    {kAdsHResult + 1827, "access denied"},
    {kAdsHResult + 1836, "exception in device specific code"},
    {kAdsHResult + 1843, "function ID is invalid"},
    {kAdsHResult + 1844, "out of range"},
    {kAdsHResult + 1845, "invalid alignment"},
    {kAdsHResult + 1846, "wrong platform level"},
    {kAdsHResult + 1847, "wrong context - forward to passive level (port 12)"},
    {kAdsHResult + 1848, "wrong context - forward to dispatch level (port 10)"},
    {kAdsHResult + 1849, "wrong context - forward to real time (port 11)"},
};

}  // namespace

// The range check comes before the table access, so a negative or too large state reads slot 0
// instead of memory outside the table. A state inside the range whose slot is null still returns
// null.
const char* AdsGetStateTextA(int state) {
  return state >= 0 && state < ADSSTATE_MAXSTATES ? ADSSTATE_TEXTA[state] : ADSSTATE_TEXTA[0];
}

const wchar_t* AdsGetStateTextW(int state) {
  return state >= 0 && state < ADSSTATE_MAXSTATES ? ADSSTATE_TEXTW[state] : ADSSTATE_TEXTW[0];
}

// Modes 5 to 9 return "", while an unnamed mode from 11 upwards returns null; a mode outside the
// table falls back to slot 0.
const char* AdsGetTransmodeTextA(int mode) {
  return mode >= 0 && mode < ADSTRANS_MAXMODES ? ADSTRANSMODE_TEXTA[mode] : ADSTRANSMODE_TEXTA[0];
}

const wchar_t* AdsGetTransmodeTextW(int mode) {
  return mode >= 0 && mode < ADSTRANS_MAXMODES ? ADSTRANSMODE_TEXTW[mode] : ADSTRANSMODE_TEXTW[0];
}

const char* AdsGetHResultText(int hresult) {
  // HRESULTs of failures are negative as int. The cast keeps the bits, so they compare equal to
  // the unsigned keys.
  uint32_t hr = static_cast<uint32_t>(hresult);
  // A linear scan over a few dozen rows; no sorting of the table is required.
  for (const ErrorText& e : kErrorTexts)
    if (e.hresult == hr) return e.text;
  return "";
}

// Turns the plain code into its HRESULT key and leaves the search to AdsGetHResultText.
const char* AdsGetErrorText(int code) {
  // Zero means no error. Without this exit it would be looked up as 0x98110000, which has no row
  // either.
  if (code == 0) return "";
  // The mask clears bits 16, 20, 27 and 28, which the XOR then sets, whatever the code held there.
  // For 1793 (0x701) the result is 0x98110701. Since those bits end up set, the generic rows such
  // as 0x80004005 are not reachable from here.
  uint32_t hr = (static_cast<uint32_t>(code) & 0xE7EEFFFFu) ^ kAdsHResult;
  return AdsGetHResultText(static_cast<int>(hr));
}
