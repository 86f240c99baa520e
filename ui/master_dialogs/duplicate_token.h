// Token duplication: the holder of a Master makes a blank user token into a
// duplicate of one registered to it, the holder of a GrandMaster does the
// same for Masters. Source and target are picked in two lists of the
// connected tokens; each duplication is one programming request from the
// operator's session, and the dialog stays for the next pair.
#pragma once
#include <wx/choice.h>
#include <wx/datetime.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "ui/admin_frame/master_dialog.h"
#include "ui/admin_frame/token_presence.h"
#include "ui/master_dialogs/registration_layout.h"

class wxButton;

namespace Norvane {

class BusyCursorScope;

class DuplicateToken : public RegistrationLayout {
 public:
  DuplicateToken(wxWindow* parent, const wxString& title);

  // The controls of its own; the shared ones are the base's.
  wxChoice* sourceList_;
  wxStaticText* sourceStatus_;
  wxChoice* targetList_;
  wxStaticText* targetStatus_;
  wxStaticLine* offlineSeparator_;
  wxStaticText* groupsNote_;

 protected:
  virtual void OnSourceChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnTargetChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnDuplicate(wxCommandEvent& event) { SkipEvent(event); }
};

// The offline deadline written for a date picker's date: its Unix seconds,
// or the far deadline for a date before 1970 or past 32 bits of seconds.
uint64_t OfflineDeadlineOfDate(const wxDateTime& date);

// The last shown security settings of a target: the chosen level (1 when
// none is chosen) with its offline flag.
int ChosenSecurityLevel(const wxChoice& choice);

class wxDuplicateToken : public DuplicateToken, public MasterDlg {
 public:
  // masterSession: the operator's verified session, not owned.
  wxDuplicateToken(wxWindow* parent, NrUsbToken* masterSession);
  ~wxDuplicateToken() override;

  void RefreshTokenList();
  void UpdateTokenStatus(const wxString& text, bool source);
  bool CheckPersonalizationFields();

  const TokenId& SourceId() const { return sourceId_; }
  const TokenId& TargetId() const { return targetId_; }

 private:
  void OnInitDialog(wxInitDialogEvent& event) override;
  void OnSourceChoice(wxCommandEvent& event) override;
  void OnTargetChoice(wxCommandEvent& event) override;
  void OnPersonalizationChoice(wxCommandEvent& event) override;
  void OnSecurityLevel(wxCommandEvent& event) override;
  void OnMenuButton(wxCommandEvent& event) override;
  void OnDuplicate(wxCommandEvent& event) override;

  // OnDuplicate after the busy cursor is on; every message ends it first.
  void Duplicate(std::optional<BusyCursorScope>& busy);

  TokenPresencePoll poll_;
  TokenId sourceId_{};
  TokenId targetId_{};
  std::vector<TokenInfo> records_;  // one per listed token, in list order
};

}  // namespace Norvane
