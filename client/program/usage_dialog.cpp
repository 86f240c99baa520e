/*
 * Lays a usage text out as a dialog. The constructor takes the first line as the heading and makes
 * each later one a table row, counting the rows so that the control ids run on from their two
 * bases. The pieces are views into the caller's text, which must stay alive until the constructor
 * has copied them into controls.
 */
#include "client/program/usage_dialog.h"

#include <wx/artprov.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

namespace Norvane {
namespace {

wxString Utf8(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

// "a\nb\n" gives two lines, as a final newline adds no empty one, while "a\n\nb" keeps the empty
// line in the middle.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The tabs only lined the columns up in a fixed-width font; the table does
// that now.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

UsageDialog::UsageDialog(wxWindow* owner, std::string_view caption, std::string_view text)
    : wxDialog(owner, wxID_ANY, Utf8(caption)) {
  std::vector<std::string_view> lines = Lines(text);
  auto* content = new wxBoxSizer(wxVERTICAL);
  if (!lines.empty()) content->Add(new wxStaticText(this, kHeading, Utf8(lines.front())), 0, wxBOTTOM, FromDIP(8));
  auto* table = new wxFlexGridSizer(2, FromDIP(3), FromDIP(16));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t tab = line.find('\t');
    std::string_view option = Trimmed(line.substr(0, tab));
    // The rest still starts with the tab, and trimming takes off the whole run: "/A\t\tLock" gives
    // "/A" and "Lock". A line without a tab becomes a switch with an empty meaning.
    std::string_view meaning = tab == std::string_view::npos ? std::string_view() : Trimmed(line.substr(tab));
    // The id bases lie 100 apart, so more than 100 rows would give switches the ids of meanings.
    table->Add(new wxStaticText(this, kFirstSwitch + rows_, Utf8(option)));
    table->Add(new wxStaticText(this, kFirstMeaning + rows_, Utf8(meaning)));
    ++rows_;
  }
  content->Add(table);

  auto* body = new wxBoxSizer(wxHORIZONTAL);
  body->Add(new wxStaticBitmap(this, kIcon, wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX)), 0,
            wxRIGHT, FromDIP(12));
  body->Add(content, 1);

  auto* all = new wxBoxSizer(wxVERTICAL);
  all->Add(body, 1, wxALL, FromDIP(16));
  all->Add(CreateStdDialogButtonSizer(wxOK), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(12));
  SetSizerAndFit(all);
  if (wxWindow* ok = FindWindow(wxID_OK)) ok->SetFocus();
  CentreOnScreen();
}

}  // namespace Norvane
