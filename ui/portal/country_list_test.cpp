/*
 * Checks the country items first as plain strings, then as they land in a real combo box. The
 * first test pins the order, the shortened names and the names that occur more than once; the
 * second fills a box and reads it back through wxWidgets.
 */
#include "ui/portal/country_list.h"

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/frame.h>

#include "ui/frame/wx_text.h"

namespace Norvane {
namespace {

TEST(CountryList, ItemsInTableOrder) {
  const auto items = CountryChoices();
  // The 242 table entries plus the prompt and the leading United States.
  ASSERT_EQ(items.size(), 244u);
  EXPECT_EQ(items[0], u"Select a Country (for phone number)");
  EXPECT_EQ(items[1], u"United States  +1");
  EXPECT_EQ(items[2], u"Afghanistan  +93");
  EXPECT_EQ(items[3], u"Albania  +355");  // the native name is not shown
  EXPECT_EQ(items.back(), u"\u00C5land Islands  +358");
  auto count = [&](std::u16string_view item) { return std::count(items.begin(), items.end(), item); };
  EXPECT_EQ(count(u"Cocos  +61"), 1);
  // Two items read "Congo", so the code alone tells them apart.
  EXPECT_EQ(count(u"Congo  +243"), 1);
  EXPECT_EQ(count(u"Congo  +242"), 1);
  EXPECT_EQ(count(u"United States  +1"), 2);  // again in its place
  EXPECT_EQ(count(u"Canada  +1"), 1);
  EXPECT_EQ(count(u"Germany  +49"), 1);
  EXPECT_EQ(count(u"C\u00F4te d\u2019Ivoire  +225"), 1);
  EXPECT_EQ(ShownCountryName(u"Cocos (Keeling) Islands"), u"Cocos");
  EXPECT_EQ(ShownCountryName(u"Chad"), u"Chad");
}

TEST(CountryList, FillsAComboBox) {
  FillCountryList(nullptr);  // nothing to do
  auto* frame = new wxFrame(nullptr, wxID_ANY, "countries");
  auto* box = new wxComboBox(frame, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
  // Were the box not emptied, the count below would be 245 and this item would come first.
  box->Append("left over");
  FillCountryList(box);
  EXPECT_EQ(box->GetCount(), 244u);
  EXPECT_EQ(box->GetSelection(), 0);
  EXPECT_EQ(FromWx(box->GetString(0)), u"Select a Country (for phone number)");
  EXPECT_EQ(FromWx(box->GetString(243)), u"\u00C5land Islands  +358");
  frame->Destroy();
}

}  // namespace
}  // namespace Norvane
