// COM result codes (HRESULT) that the Windows-shaped adapters answer, by
// their Windows names.
#pragma once
#include <cstdint>

namespace Norvane {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005u);
inline constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
inline constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
inline constexpr HRESULT E_ABORT = HRESULT(0x80004004u);
inline constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);
inline constexpr HRESULT DV_E_FORMATETC = HRESULT(0x80040064u);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = HRESULT(0x80040003u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = HRESULT(0x80030009u);
inline constexpr HRESULT STG_E_ACCESSDENIED = HRESULT(0x80030005u);
// "Pending": the answer comes later.
inline constexpr HRESULT MK_S_ASYNCHRONOUS = HRESULT(0x000401E8u);

// A Win32 code as an HRESULT (0 stays S_OK).
inline constexpr HRESULT HresultFromWin32(uint32_t code) {
  return code == 0 ? S_OK : HRESULT(0x80070000u | (code & 0xFFFFu));
}

// MAKE_HRESULT(SEVERITY_SUCCESS, 0, code): a success that carries a number.
inline constexpr HRESULT SuccessWithCode(uint16_t code) { return HRESULT(code); }

}  // namespace Norvane
