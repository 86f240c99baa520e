// The country choices of the account forms: a first item asking for a
// choice, the United States, then every country of the table in table
// order as "Name  +code". The forms read the code after the '+'.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class wxComboBox;

namespace Norvane {

struct CountryEntry {
  std::u16string_view name;  // may carry a bracketed native name
  uint32_t code;             // dialling code
};

// The 242 entries in table order.
std::span<const CountryEntry> CountryTable();
// The name shown: cut before the blank that precedes the first '('.
std::u16string_view ShownCountryName(std::u16string_view name);
// The items in the order they are added.
std::vector<std::u16string> CountryChoices();
// Empties the box, adds the items and selects the first; a null box is
// left alone.
void FillCountryList(wxComboBox* comboBox);

}  // namespace Norvane
