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

// MAKE_HRESULT(SEVERITY_SUCCESS, 0, code): a success that carries a number.
inline constexpr HRESULT SuccessWithCode(uint16_t code) { return HRESULT(code); }

}  // namespace Norvane
